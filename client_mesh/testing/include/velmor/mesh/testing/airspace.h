#pragma once

#include "velmor/domain/clock.h"
#include "velmor/mesh/ble_frame.h"
#include "velmor/mesh/mesh_link_layer.h"
#include "velmor/mesh/nearby_discovery.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace velmor {

// What can go wrong with frames on a link; rates are probabilities from 0 to 1.
struct FrameFaults {
    double dropRate = 0;
    double duplicateRate = 0;
    // Frames of a link are queued at random places instead of in order.
    bool reorder = false;
    // Each frame waits this long on the airspace clock before it is delivered.
    std::chrono::milliseconds delay{0};
};

// A radio advertisement as a scanner sees it.
struct RadioSighting {
    QString address;
    QString name;
    int rssi = 0;
};

// An in-memory radio world for tests: devices, who is in range of whom, and frames in flight.
// Frames go from a device to every neighbour in range whose link is up and whose radio listens.
// Delivery is queued, never inline, so floods do not recurse; it is drained on the event loop
// (auto delivery, the default) or by runUntilIdle.
class SimulatedAirspace {
public:
    using DeviceId = int;

    struct Stats {
        std::size_t framesSent = 0;       // transmissions, once per receiving neighbour
        std::size_t framesDelivered = 0;  // handed to a listening receiver
        std::size_t framesDropped = 0;    // by faults, filters, links down or deaf receivers
        std::size_t framesDuplicated = 0;
    };

    // The clock times delayed frames; the seed makes fault decisions repeatable.
    explicit SimulatedAirspace(std::shared_ptr<Clock> clock = Clock::system(), std::uint32_t seed = 1);
    ~SimulatedAirspace();
    SimulatedAirspace(const SimulatedAirspace&) = delete;
    SimulatedAirspace& operator=(const SimulatedAirspace&) = delete;

    // A device with its own radio address; the name is what its advertisement shows.
    DeviceId addDevice(const QString& radioName = {});
    QString radioAddress(DeviceId device) const;
    QString radioName(DeviceId device) const;
    std::size_t deviceCount() const { return m_devices.size(); }

    // Neighbour graph (symmetric). A link in range can be taken down and brought up again.
    void connect(DeviceId a, DeviceId b, int rssi = -60);
    void disconnect(DeviceId a, DeviceId b);
    void setLinkUp(DeviceId a, DeviceId b, bool up);
    bool hears(DeviceId a, DeviceId b) const;

    // Faults for every link, or for one link in both directions (takes precedence).
    void setFaults(const FrameFaults& faults) { m_defaultFaults = faults; }
    void setLinkFaults(DeviceId a, DeviceId b, const FrameFaults& faults);
    // Returns false to drop a frame; consulted at transmission.
    using FrameFilter = std::function<bool(DeviceId from, DeviceId to, const QByteArray& frame)>;
    void setFrameFilter(FrameFilter filter) { m_filter = std::move(filter); }

    // The radio side of one device, used by SimulatedMeshLink and by simulated radio backends.
    void setListening(DeviceId device, bool listening);
    bool isListening(DeviceId device) const;
    void setFrameHandler(DeviceId device, std::function<void(const QByteArray& frame)> handler);
    void setSightingHandler(DeviceId device, std::function<void(const RadioSighting&)> handler);
    void transmit(DeviceId from, const QByteArray& frame);

    void setAutoDeliver(bool on) { m_autoDeliver = on; }
    // Delivers every queued frame, also those that deliveries cause; returns how many were delivered.
    std::size_t runUntilIdle();
    std::size_t framesQueued() const { return m_ready.size(); }
    std::size_t framesDelayed() const { return m_delayed; }
    const Stats& stats() const { return m_stats; }

private:
    struct Link {
        bool up = true;
        int rssi = -60;
        std::optional<FrameFaults> faults;
    };
    struct Device {
        QString address;
        QString name;
        bool listening = false;
        std::function<void(const QByteArray&)> onFrame;
        std::function<void(const RadioSighting&)> onSighting;
    };
    struct InFlight {
        DeviceId to;
        QByteArray frame;
    };

    static std::pair<DeviceId, DeviceId> key(DeviceId a, DeviceId b) { return {std::min(a, b), std::max(a, b)}; }
    Device& device(DeviceId id);
    const Device& device(DeviceId id) const;
    const Link* link(DeviceId a, DeviceId b) const;
    void sightBoth(DeviceId a, DeviceId b);
    void enqueue(InFlight item, bool reorder);
    void scheduleDrain();
    bool chance(double rate);

    std::shared_ptr<Clock> m_clock;
    std::mt19937 m_rng;
    std::vector<Device> m_devices;
    std::map<std::pair<DeviceId, DeviceId>, Link> m_links;
    FrameFaults m_defaultFaults;
    FrameFilter m_filter;
    std::deque<InFlight> m_ready;
    std::size_t m_delayed = 0;
    Stats m_stats;
    bool m_autoDeliver = true;
    bool m_drainPosted = false;
    bool m_draining = false;
    std::unique_ptr<QObject> m_context;
    std::shared_ptr<bool> m_alive;
};

// A MeshLinkLayer over the airspace that behaves like the radio link over the host: it cuts packets
// into frames, joins received frames, reports linkUp/linkDown on startScan/stopScan, drops sends
// while down, and turns advertisements it hears into discovery sightings.
class SimulatedMeshLink final : public MeshLinkLayer {
    Q_OBJECT
public:
    SimulatedMeshLink(SimulatedAirspace& airspace, SimulatedAirspace::DeviceId device,
                      std::function<void(const NearbyPeer&)> peerCallback = {}, QObject* parent = nullptr);
    ~SimulatedMeshLink() override;

    QCoro::Task<void> handle(MeshLinkCommand command) override;
    QCoro::Task<void> dispose() override;

    // Makes every later command of this kind fail with the message, until cleared with none.
    void setFailure(MeshLinkCommandKind kind, std::optional<QString> message);
    int commandCount(MeshLinkCommandKind kind) const;
    // Packets handed to `send` while up.
    int packetsSent() const { return m_packetsSent; }
    bool isUp() const { return m_up; }
    SimulatedAirspace::DeviceId device() const { return m_device; }
    const BleFrameReassembler& reassembler() const { return m_reassembler; }

private:
    void onFrame(const QByteArray& frame);

    SimulatedAirspace& m_airspace;
    SimulatedAirspace::DeviceId m_device;
    std::function<void(const NearbyPeer&)> m_peerCallback;
    BleFrameReassembler m_reassembler;
    std::map<MeshLinkCommandKind, QString> m_failures;
    std::map<MeshLinkCommandKind, int> m_counts;
    int m_packetsSent = 0;
    bool m_up = false;
    bool m_closed = false;
};

}  // namespace velmor
