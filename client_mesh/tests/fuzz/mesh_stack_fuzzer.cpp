// The whole nearby stack of three devices in a simulated airspace, driven by a hostile fourth:
// raw radio values and well-framed packets of its own making, fuzzed sightings, own sends with
// arbitrary ids, beacon rounds, restarts and the passing of time. State lives for one input.
// Nothing may crash, memory stays within its bounds, and no device takes its own packet back.
#include "../mesh_node.h"
#include "velmor/domain/errors.h"
#include "velmor/mesh/ble_frame.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/mesh_packet.h"

#include <QHash>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace velmor;
using namespace velmor::test;

namespace {

// Names the broken rule before stopping, so a crash report says which one.
#define check(ok)                                                       \
    do {                                                                \
        if (!(ok)) {                                                    \
            std::fprintf(stderr, "broken: %s (line %d)\n", #ok, __LINE__); \
            std::abort();                                               \
        }                                                               \
    } while (false)

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_pos >= m_size; }
    std::uint8_t byte() { return done() ? 0 : m_data[m_pos++]; }
    QByteArray bytes(std::size_t n) {
        n = std::min(n, m_size - std::min(m_pos, m_size));
        QByteArray out(reinterpret_cast<const char*>(m_data + m_pos), static_cast<qsizetype>(n));
        m_pos += n;
        return out;
    }
    // One length byte (or two when the first is 255), then that many bytes.
    QByteArray chunk() {
        std::size_t n = byte();
        if (n == 255) n = (std::size_t(byte()) << 8) | byte();
        return bytes(n);
    }
    std::optional<QString> text() {
        const std::uint8_t n = byte();
        if (n == 0) return std::nullopt;
        const QByteArray raw = bytes(n % 64);
        // Half the time as UTF-16 units, so ids with characters that the header cannot keep occur.
        if (n & 0x80) return QString(reinterpret_cast<const QChar*>(raw.constData()), raw.size() / 2);
        return QString::fromUtf8(raw);
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

struct Device {
    std::unique_ptr<MeshNode> node;
    // Own packet ids as they read back from the header, with how many envelopes had arrived then.
    QHash<QString, std::size_t> ownSince;
    bool running = true;
};

void drive(QCoro::Task<void>&& task) {
    // The simulated link never waits, so every task has finished by now; failures are expected.
    const QCoro::Task<void> finished = std::move(task);
    check(finished.isReady());
}

void checkInvariants(std::vector<Device>& devices) {
    for (Device& d : devices) {
        const auto peers = d.node->discovery->peers();
        check(peers.size() <= MutableNearbyDiscovery::maxPeers);
        for (const NearbyPeer& p : peers) {
            check(!p.id.isEmpty() && p.id.size() <= MutableNearbyDiscovery::maxIdLength);
            check(p.displayName.size() <= MutableNearbyDiscovery::maxNameLength);
        }
        check(d.node->link->reassembler().pendingCount() <= BleFrameReassembler::maxPending);
        check(d.node->engine->seenCount() <= MeshEngine::maxSeen);
        // Until the duplicate memory first fills up, a device never takes its own packets back.
        if (d.node->engine->seenCount() < MeshEngine::maxSeen)
            for (std::size_t i = 0; i < d.node->received.size(); ++i) {
                auto own = d.ownSince.constFind(d.node->received[i].id);
                check(own == d.ownSince.constEnd() || i < *own);
            }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    auto clock = std::make_shared<ManualClock>();
    SimulatedAirspace air(clock, in.byte());
    air.setAutoDeliver(false);
    const auto attacker = air.addDevice(QStringLiteral("attacker"));
    std::vector<Device> devices;
    for (const char* user : {"a", "b", "c"}) devices.push_back({std::make_unique<MeshNode>(air, user, clock), {}, true});
    // a - b - c in a line, the attacker next to all three.
    air.connect(devices[0].node->device, devices[1].node->device, -40);
    air.connect(devices[1].node->device, devices[2].node->device, -70);
    for (Device& d : devices) {
        air.connect(attacker, d.node->device, -50);
        d.node->discovery->start();
        drive(d.node->transport->start());
    }
    air.runUntilIdle();

    int steps = 0;
    while (!in.done() && steps++ < 400) {
        const std::uint8_t op = in.byte();
        Device& target = devices[(op >> 4) % devices.size()];
        switch (op % 8) {
        case 0:  // a raw radio value
            air.transmit(attacker, in.chunk());
            break;
        case 1: {  // a packet of the attacker's making, framed as a real sender would
            MeshPacket p;
            p.version = (in.byte() & 1) ? 2 : 1;
            p.kind = in.byte();
            p.ttl = in.byte();
            p.id = in.text().value_or(QStringLiteral("x"));
            p.destUserId = in.text();
            if (p.version == 2) {
                p.conversationId = in.text();
                p.senderUserId = in.text();
                p.senderDeviceId = in.text();
            }
            p.payload = in.chunk();
            QByteArray bytes;
            try {
                bytes = MeshPacketCodec::encode(p);
            } catch (const ArgumentError&) {
                break;
            }
            if (in.byte() & 1) bytes[2] = static_cast<char>(in.byte());  // a hop limit never written
            const auto frames = BleFrameCodec::chunk(bytes);
            const std::uint8_t skip = in.byte();
            for (qsizetype i = 0; i < frames.size(); ++i)
                if (skip == 0 || i % skip != 0) air.transmit(attacker, frames[i]);
            break;
        }
        case 2: {  // a beacon packet with fuzzed fields
            IdentityBeacon b{in.text().value_or(QString()), in.text().value_or(QString()),
                             in.text().value_or(QString()), in.text().value_or(QString()), in.text()};
            MeshPacket p;
            p.id = QStringLiteral("beacon-") + QString::number(steps);
            p.kind = MeshPacketCodec::kindMeshControl;
            p.ttl = 1;
            p.payload = (in.byte() & 1) ? in.chunk() : b.encode();
            try {
                for (const QByteArray& f : BleFrameCodec::chunk(MeshPacketCodec::encode(p))) air.transmit(attacker, f);
            } catch (const ArgumentError&) {
            }
            break;
        }
        case 3: {  // an own send with an arbitrary id
            if (!target.running) break;
            Envelope e = envelopeTo(in.text().value_or(QStringLiteral("own")), QStringLiteral("b"), in.chunk());
            e.ttl = in.byte() % 10;
            drive(target.node->transport->send(OutgoingEnvelope{e}));
            // Refused sends (a hop limit of 0) never reach the engine, which remembers every other.
            const QString id = MeshPacketCodec::asReadBack(e.id);
            if (target.node->engine->hasSeen(id) && !target.ownSince.contains(id))
                target.ownSince.insert(id, target.node->received.size());
            break;
        }
        case 4: {  // a radio sighting as the host would report it
            NearbyPeer p;
            p.id = in.text().value_or(QString());
            p.displayName = in.text().value_or(QString());
            if (in.byte() & 1) p.rssi = -static_cast<int>(in.byte());
            if (in.byte() & 1) {
                p.userId = in.text();
                p.username = in.text();
            }
            target.node->discovery->upsertPeer(p);
            break;
        }
        case 5:  // a beacon round
            for (Device& d : devices) drive(d.node->transport->announceIdentity());
            break;
        case 6:  // time passes: discovery entries expire
            clock->advance(std::chrono::milliseconds(in.byte()) * 1000);
            break;
        case 7:  // the Nearby switch
            if (target.running) {
                drive(target.node->transport->stop());
                target.node->discovery->stop();
            } else {
                target.node->discovery->start();
                drive(target.node->transport->start());
            }
            target.running = !target.running;
            break;
        }
        air.runUntilIdle();
        checkInvariants(devices);
    }
    return 0;
}
