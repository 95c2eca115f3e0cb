#pragma once

#include "channels/messenger.h"
#include "velmor/mesh/ble_frame.h"
#include "velmor/mesh/mesh_engine.h"
#include "velmor/mesh/mesh_link_layer.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QCoroTask>

#include <functional>
#include <memory>

namespace velmor {

inline constexpr char kBleMeshMethodChannel[] = "app.velmor/ble_mesh";
inline constexpr char kBleMeshEventChannel[] = "app.velmor/ble_mesh_events";

// The mesh link over the host's radio plugin: commands become method calls, packets are cut into
// frames (one "send" per frame, each answered before the next), received frames are joined back
// into packets, and radio sightings go to the peer callback. An identity beacon that the host says
// came through a given link goes to the beacon-link callback (link id, user id) before it is passed on.
class PlatformGattMeshLinkLayer final : public MeshLinkLayer {
    Q_OBJECT
public:
    using PeerCallback = std::function<void(const NearbyPeer&)>;
    using BeaconLinkCallback = std::function<void(const QString& linkId, const QString& userId)>;

    // The messenger may be none (no host): every call then fails like a call without a handler.
    PlatformGattMeshLinkLayer(Messenger* messenger, PeerCallback onPeer = {}, BeaconLinkCallback onBeaconLink = {},
                              QObject* parent = nullptr);
    ~PlatformGattMeshLinkLayer() override;

    QCoro::Task<void> handle(MeshLinkCommand command) override;
    // "stop" (failures ignored), stop listening, no more events.
    QCoro::Task<void> dispose() override;

    bool isUp() const { return m_up; }
    bool isListening() const { return m_listening; }

    // One event as the host sends it (CBOR bytes); public for tests of hostile input.
    void onHostEvent(const QByteArray& bytes);

private:
    QCoro::Task<void> ensureListening();
    void emitEvent(MeshLinkEventKind kind, std::optional<QByteArray> bytes = std::nullopt);
    void noteBeaconLink(const QString& linkId, const QByteArray& packet);

    Messenger* m_messenger;
    PeerCallback m_onPeer;
    BeaconLinkCallback m_onBeaconLink;
    BleFrameReassembler m_reassembler;
    bool m_listening = false;
    bool m_up = false;
    bool m_closed = false;
};

enum class NearbyLinkMode { windowsGatt };

// The engine over the platform link, as the providers build it.
class NearbyMeshBundle {
public:
    // When the discovery is a MutableNearbyDiscovery, its upsertPeer receives the radio sightings
    // and its noteBeaconLink the links that beacons came through.
    static std::unique_ptr<NearbyMeshBundle> create(Messenger* messenger, NearbyDiscovery* discovery);

    const std::shared_ptr<MeshEngine>& engine() const { return m_engine; }
    NearbyLinkMode mode() const { return NearbyLinkMode::windowsGatt; }

    QCoro::Task<void> start();
    QCoro::Task<void> stop();
    // The engine stays alive until its disposal has finished.
    QCoro::Task<void> dispose();

private:
    explicit NearbyMeshBundle(std::shared_ptr<MeshEngine> engine) : m_engine(std::move(engine)) {}
    std::shared_ptr<MeshEngine> m_engine;
};

}  // namespace velmor
