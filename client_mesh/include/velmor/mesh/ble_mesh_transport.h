#pragma once

#include "velmor/domain/clock.h"
#include "velmor/domain/message_transport.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/mesh_engine.h"

#include <QCoroTask>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>

namespace velmor {

// The nearby transport: envelopes to and from mesh packets, plus the device's identity beacon.
class BleMeshTransport : public MessageTransport {
    Q_OBJECT
public:
    // How often the owner of the transport announces the beacon while the mesh is attached.
    static constexpr std::chrono::milliseconds beaconInterval{8000};

    // The engine is shared with whoever built it; the clock gives beacon ids and receipt times.
    explicit BleMeshTransport(std::shared_ptr<MeshEngine> engine, std::shared_ptr<Clock> clock = Clock::system(),
                              QObject* parent = nullptr);
    ~BleMeshTransport() override;

    TransportKind kind() const override { return TransportKind::nearby; }
    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    // Completes when the packet's frames have been handed to the radio.
    QCoro::Task<void> send(OutgoingEnvelope envelope) override;

    // Sends the local beacon once; nothing unless started and a beacon is set.
    QCoro::Task<void> announceIdentity();
    // Cancels the packet subscription and closes both streams; the engine keeps running.
    void dispose();

    // Set by the messaging engine when it attaches the mesh, cleared when it detaches.
    const std::optional<IdentityBeacon>& localBeacon() const { return m_localBeacon; }
    void setLocalBeacon(std::optional<IdentityBeacon> beacon) { m_localBeacon = std::move(beacon); }

    bool isStarted() const { return m_started; }
    int beaconCounter() const { return m_beaconCounter; }
    MeshEngine& engine() const { return *m_engine; }

signals:
    // Beacons received from direct neighbours.
    void identityBeacons(const velmor::IdentityBeacon& beacon);

private:
    void onPacket(const MeshPacket& packet);

    std::shared_ptr<MeshEngine> m_engine;
    std::shared_ptr<Clock> m_clock;
    std::optional<IdentityBeacon> m_localBeacon;
    QMetaObject::Connection m_packetSubscription;
    int m_beaconCounter = 0;
    bool m_started = false;
    bool m_closed = false;
};

// Announces a transport's beacon every beaconInterval for as long as it lives. The messaging engine
// holds one while the mesh is attached; ticks are not awaited and their failures are dropped.
class IdentityBeaconTimer {
public:
    IdentityBeaconTimer(std::shared_ptr<Clock> clock, BleMeshTransport& transport);

private:
    PeriodicTimer m_timer;
};

}  // namespace velmor
