#include "velmor/mesh/testing/airspace.h"

#include "velmor/domain/errors.h"

#include <QTimer>

#include <stdexcept>

namespace velmor {

SimulatedAirspace::SimulatedAirspace(std::shared_ptr<Clock> clock, std::uint32_t seed)
    : m_clock(std::move(clock)), m_rng(seed), m_context(std::make_unique<QObject>()),
      m_alive(std::make_shared<bool>(true)) {}

SimulatedAirspace::~SimulatedAirspace() { *m_alive = false; }

SimulatedAirspace::DeviceId SimulatedAirspace::addDevice(const QString& radioName) {
    const auto id = static_cast<DeviceId>(m_devices.size());
    Device d;
    d.address = QStringLiteral("02:00:00:00:%1:%2")
                    .arg((id >> 8) & 0xFF, 2, 16, QLatin1Char('0'))
                    .arg(id & 0xFF, 2, 16, QLatin1Char('0'))
                    .toUpper();
    d.name = radioName;
    m_devices.push_back(std::move(d));
    return id;
}

SimulatedAirspace::Device& SimulatedAirspace::device(DeviceId id) {
    if (id < 0 || static_cast<std::size_t>(id) >= m_devices.size()) throw std::out_of_range("no such device");
    return m_devices[static_cast<std::size_t>(id)];
}

const SimulatedAirspace::Device& SimulatedAirspace::device(DeviceId id) const {
    return const_cast<SimulatedAirspace*>(this)->device(id);
}

QString SimulatedAirspace::radioAddress(DeviceId d) const { return device(d).address; }
QString SimulatedAirspace::radioName(DeviceId d) const { return device(d).name; }

void SimulatedAirspace::connect(DeviceId a, DeviceId b, int rssi) {
    (void)device(a);
    (void)device(b);
    if (a == b) return;
    Link& l = m_links[key(a, b)];
    l.rssi = rssi;
    l.up = true;
    sightBoth(a, b);
}

void SimulatedAirspace::disconnect(DeviceId a, DeviceId b) { m_links.erase(key(a, b)); }

void SimulatedAirspace::setLinkUp(DeviceId a, DeviceId b, bool up) {
    auto it = m_links.find(key(a, b));
    if (it == m_links.end()) return;
    const bool wasUp = it->second.up;
    it->second.up = up;
    if (up && !wasUp) sightBoth(a, b);
}

const SimulatedAirspace::Link* SimulatedAirspace::link(DeviceId a, DeviceId b) const {
    auto it = m_links.find(key(a, b));
    return it == m_links.end() ? nullptr : &it->second;
}

bool SimulatedAirspace::hears(DeviceId a, DeviceId b) const {
    const Link* l = link(a, b);
    return l && l->up;
}

void SimulatedAirspace::setLinkFaults(DeviceId a, DeviceId b, const FrameFaults& faults) {
    auto it = m_links.find(key(a, b));
    if (it != m_links.end()) it->second.faults = faults;
}

void SimulatedAirspace::setListening(DeviceId d, bool listening) {
    Device& dev = device(d);
    if (dev.listening == listening) return;
    dev.listening = listening;
    if (!listening) return;
    for (const auto& [k, l] : m_links) {
        if (!l.up) continue;
        if (k.first == d) sightBoth(d, k.second);
        else if (k.second == d) sightBoth(d, k.first);
    }
}

bool SimulatedAirspace::isListening(DeviceId d) const { return device(d).listening; }

void SimulatedAirspace::setFrameHandler(DeviceId d, std::function<void(const QByteArray&)> handler) {
    device(d).onFrame = std::move(handler);
}

void SimulatedAirspace::setSightingHandler(DeviceId d, std::function<void(const RadioSighting&)> handler) {
    device(d).onSighting = std::move(handler);
}

void SimulatedAirspace::sightBoth(DeviceId a, DeviceId b) {
    const Link* l = link(a, b);
    if (!l || !l->up || !device(a).listening || !device(b).listening) return;
    const int rssi = l->rssi;
    // Copies: a handler may change the device table.
    const RadioSighting seenByA{device(b).address, device(b).name, rssi};
    const RadioSighting seenByB{device(a).address, device(a).name, rssi};
    if (auto h = device(a).onSighting) h(seenByA);
    if (auto h = device(b).onSighting) h(seenByB);
}

bool SimulatedAirspace::chance(double rate) {
    if (rate <= 0) return false;
    if (rate >= 1) return true;
    return std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < rate;
}

void SimulatedAirspace::transmit(DeviceId from, const QByteArray& frame) {
    (void)device(from);
    for (const auto& [k, l] : m_links) {
        if (!l.up || (k.first != from && k.second != from)) continue;
        const DeviceId to = k.first == from ? k.second : k.first;
        ++m_stats.framesSent;
        const FrameFaults& f = l.faults ? *l.faults : m_defaultFaults;
        if ((m_filter && !m_filter(from, to, frame)) || chance(f.dropRate)) {
            ++m_stats.framesDropped;
            continue;
        }
        const int copies = chance(f.duplicateRate) ? 2 : 1;
        if (copies == 2) ++m_stats.framesDuplicated;
        for (int i = 0; i < copies; ++i) {
            if (f.delay.count() > 0) {
                ++m_delayed;
                std::weak_ptr<bool> alive = m_alive;
                m_clock->schedule(f.delay, [this, alive, to, frame, reorder = f.reorder] {
                    auto a = alive.lock();
                    if (!a || !*a) return;
                    --m_delayed;
                    enqueue({to, frame}, reorder);
                });
            } else {
                enqueue({to, frame}, f.reorder);
            }
        }
    }
}

void SimulatedAirspace::enqueue(InFlight item, bool reorder) {
    if (reorder && !m_ready.empty()) {
        const auto at = std::uniform_int_distribution<std::size_t>(0, m_ready.size())(m_rng);
        m_ready.insert(m_ready.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    } else {
        m_ready.push_back(std::move(item));
    }
    scheduleDrain();
}

void SimulatedAirspace::scheduleDrain() {
    if (!m_autoDeliver || m_drainPosted) return;
    m_drainPosted = true;
    QTimer::singleShot(0, m_context.get(), [this] {
        m_drainPosted = false;
        runUntilIdle();
    });
}

std::size_t SimulatedAirspace::runUntilIdle() {
    // Receivers that send in turn only queue; they never deliver inline.
    if (m_draining) return 0;
    m_draining = true;
    std::size_t delivered = 0;
    while (!m_ready.empty()) {
        InFlight item = std::move(m_ready.front());
        m_ready.pop_front();
        Device& to = device(item.to);
        if (!to.listening || !to.onFrame) {
            ++m_stats.framesDropped;
            continue;
        }
        ++m_stats.framesDelivered;
        ++delivered;
        auto handler = to.onFrame;
        handler(item.frame);
    }
    m_draining = false;
    return delivered;
}

SimulatedMeshLink::SimulatedMeshLink(SimulatedAirspace& airspace, SimulatedAirspace::DeviceId device,
                                     std::function<void(const NearbyPeer&)> peerCallback, QObject* parent)
    : MeshLinkLayer(parent), m_airspace(airspace), m_device(device), m_peerCallback(std::move(peerCallback)) {
    m_airspace.setFrameHandler(m_device, [this](const QByteArray& frame) { onFrame(frame); });
    m_airspace.setSightingHandler(m_device, [this](const RadioSighting& s) {
        if (m_closed || !m_peerCallback || s.address.isEmpty()) return;
        NearbyPeer peer;
        peer.id = s.address;
        const QString name = s.name.trimmed();
        peer.displayName = name.isEmpty() ? s.address : name;
        peer.rssi = s.rssi;
        m_peerCallback(peer);
    });
}

SimulatedMeshLink::~SimulatedMeshLink() {
    m_airspace.setListening(m_device, false);
    m_airspace.setFrameHandler(m_device, {});
    m_airspace.setSightingHandler(m_device, {});
}

void SimulatedMeshLink::setFailure(MeshLinkCommandKind kind, std::optional<QString> message) {
    if (message)
        m_failures[kind] = *message;
    else
        m_failures.erase(kind);
}

int SimulatedMeshLink::commandCount(MeshLinkCommandKind kind) const {
    auto it = m_counts.find(kind);
    return it == m_counts.end() ? 0 : it->second;
}

QCoro::Task<void> SimulatedMeshLink::handle(MeshLinkCommand command) {
    ++m_counts[command.kind];
    if (auto it = m_failures.find(command.kind); it != m_failures.end()) throw StateError(it->second);
    switch (command.kind) {
    case MeshLinkCommandKind::startScan:
        m_airspace.setListening(m_device, true);
        m_up = true;
        if (!m_closed) emit events(MeshLinkEvent{MeshLinkEventKind::linkUp, std::nullopt});
        break;
    case MeshLinkCommandKind::stopScan:
        m_airspace.setListening(m_device, false);
        m_up = false;
        if (!m_closed) emit events(MeshLinkEvent{MeshLinkEventKind::linkDown, std::nullopt});
        break;
    case MeshLinkCommandKind::send:
        if (!m_up || !command.bytes || command.bytes->isEmpty()) break;
        ++m_packetsSent;
        for (const QByteArray& frame : BleFrameCodec::chunk(*command.bytes)) m_airspace.transmit(m_device, frame);
        break;
    }
    co_return;
}

QCoro::Task<void> SimulatedMeshLink::dispose() {
    m_airspace.setListening(m_device, false);
    m_up = false;
    m_closed = true;
    co_return;
}

void SimulatedMeshLink::onFrame(const QByteArray& frame) {
    if (m_closed) return;
    if (auto packet = m_reassembler.add(frame)) emit events(MeshLinkEvent{MeshLinkEventKind::bytesIn, *packet});
}

}  // namespace velmor
