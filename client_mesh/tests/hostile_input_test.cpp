#include "mesh_node.h"
#include "recording_link.h"
#include "velmor/domain/errors.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

#include <random>

using namespace velmor;
using namespace velmor::test;

namespace {

QByteArray randomBytes(std::mt19937& rng, int n) {
    QByteArray b(n, Qt::Uninitialized);
    for (auto& c : b) c = static_cast<char>(rng() & 0xFF);
    return b;
}

MeshPacket floodPacket(const QString& id, int ttl) {
    MeshPacket p;
    p.id = id;
    p.ttl = ttl;
    p.destUserId = "victim";
    p.senderUserId = "spoofed";
    p.payload = "junk";
    return p;
}

}  // namespace

TEST(HostileInput, RandomAndTruncatedInputNeverBreaksTheCodecs) {
    std::mt19937 rng(1234);
    BleFrameReassembler reassembler;
    for (int i = 0; i < 20000; ++i) {
        QByteArray value = randomBytes(rng, static_cast<int>(rng() % 200));
        if (i % 2 && value.size() >= 2) value[0] = 0x56, value[1] = 0x4C;
        if (auto packet = reassembler.add(value)) {
            try {
                MeshPacketCodec::decode(*packet);
            } catch (const FormatError&) {
            }
        }
        ASSERT_LE(reassembler.pendingCount(), BleFrameReassembler::maxPending);
    }

    // Every prefix of a real packet and of its frames is either read or refused with a format error.
    MeshPacket p = floodPacket("prefix", 3);
    p.conversationId = "conv";
    p.senderDeviceId = "dev";
    p.payload = randomBytes(rng, 400);
    const QByteArray whole = MeshPacketCodec::encode(p);
    for (qsizetype n = 0; n < whole.size(); ++n) {
        EXPECT_THROW(MeshPacketCodec::decode(whole.left(n)), FormatError) << n;
    }
    for (const QByteArray& frame : BleFrameCodec::chunk(whole)) {
        for (qsizetype n = 0; n <= frame.size(); ++n) {
            BleFrameReassembler r;
            (void)r.add(frame.left(n));
            EXPECT_LE(r.pendingCount(), 1u);
        }
    }
}

TEST(HostileInput, MagicWithAbsurdLengthsHoldsNothing) {
    BleFrameReassembler r;
    std::mt19937 rng(99);
    for (int i = 0; i < 5000; ++i) {
        QByteArray f = QByteArray::fromHex("564c") + randomBytes(rng, 4);
        const int count = 257 + static_cast<int>(rng() % (65536 - 257));
        const int index = static_cast<int>(rng() % 65536);
        f.append(static_cast<char>(index >> 8)).append(static_cast<char>(index));
        f.append(static_cast<char>(count >> 8)).append(static_cast<char>(count));
        f.append(randomBytes(rng, 160));
        EXPECT_FALSE(r.add(f));
    }
    EXPECT_EQ(r.pendingCount(), 0u);
    // Frames that claim 256 parts and never finish: at most 32 are held, each with its own data only.
    for (int i = 0; i < 5000; ++i) {
        QByteArray f = QByteArray::fromHex("564c") + randomBytes(rng, 4) + QByteArray::fromHex("00000100");
        f.append(randomBytes(rng, 160));
        EXPECT_FALSE(r.add(f));
    }
    EXPECT_EQ(r.pendingCount(), BleFrameReassembler::maxPending);
}

TEST(HostileInput, DistinctIdFloodKeepsMemoryAndRelaysBounded) {
    auto owned = std::make_unique<RecordingLink>();
    RecordingLink* link = owned.get();
    MeshEngine engine(std::move(owned));
    int published = 0;
    QObject::connect(&engine, &MeshEngine::incomingPackets, [&](const MeshPacket&) { ++published; });
    runTask(engine.start());
    for (int i = 0; i < 20000; ++i) {
        const QByteArray bytes = withRawTtl(floodPacket(QString("flood-%1").arg(i), 1), 255);
        link->hear(bytes);
        if (i % 3 == 0) link->hear(bytes);  // repeats
    }
    EXPECT_EQ(published, 20000);
    EXPECT_EQ(engine.seenCount(), MeshEngine::maxSeen);
    // One relay per new packet, none for repeats, written with the largest hop limit the wire allows.
    EXPECT_EQ(link->count(MeshLinkCommandKind::send), 20000);
    EXPECT_EQ(MeshPacketCodec::decode(*link->commands.back().bytes).ttl, 8);
}

TEST(HostileInput, HopLimitsZeroAndTwoFiftyFiveFromANeighbour) {
    SimulatedAirspace air(Clock::system());
    air.setAutoDeliver(false);
    auto clock = Clock::system();
    const auto attacker = air.addDevice("attacker");
    std::vector<std::unique_ptr<MeshNode>> chain;
    for (int i = 0; i < 11; ++i) chain.push_back(std::make_unique<MeshNode>(air, QString("n%1").arg(i), clock));
    air.connect(attacker, chain[0]->device);
    for (int i = 0; i + 1 < 11; ++i) air.connect(chain[i]->device, chain[i + 1]->device);
    air.setListening(attacker, true);
    for (auto& n : chain) runTask(n->transport->start());
    air.runUntilIdle();

    auto inject = [&](const QByteArray& bytes) {
        for (const auto& f : BleFrameCodec::chunk(bytes)) air.transmit(attacker, f);
        air.runUntilIdle();
    };
    inject(withRawTtl(floodPacket("zero", 1), 0));
    EXPECT_EQ(chain[0]->count("zero"), 1);
    EXPECT_EQ(chain[0]->received.back().ttl, 0);
    EXPECT_EQ(chain[1]->count("zero"), 0);

    // 255 is taken as heard and relayed with the wire's cap of 8: nine devices in all, not 255.
    inject(withRawTtl(floodPacket("max", 1), 255));
    EXPECT_EQ(chain[0]->received.back().ttl, 255);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(chain[i]->count("max"), 1) << i;
    EXPECT_EQ(chain[9]->count("max"), 0);
}

TEST(HostileInput, FloodThroughAnAirspaceEndsAndStaysBounded) {
    SimulatedAirspace air(Clock::system(), 5);
    air.setAutoDeliver(false);
    auto clock = Clock::system();
    const auto attacker = air.addDevice("attacker");
    std::vector<std::unique_ptr<MeshNode>> mesh;
    for (int i = 0; i < 5; ++i) mesh.push_back(std::make_unique<MeshNode>(air, QString("h%1").arg(i), clock));
    for (int i = 0; i < 5; ++i) {
        air.connect(attacker, mesh[i]->device);
        air.connect(mesh[i]->device, mesh[(i + 1) % 5]->device);
    }
    air.setListening(attacker, true);
    for (auto& n : mesh) runTask(n->transport->start());
    air.runUntilIdle();

    // Batches that fit the duplicate memory: every device publishes each packet once, relays it once.
    int sentBefore[5], publishedBefore[5];
    for (int i = 0; i < 5; ++i) {
        sentBefore[i] = mesh[i]->link->packetsSent();
        publishedBefore[i] = mesh[i]->published;  // the neighbours' start beacons
    }
    for (int i = 0; i < 900; ++i)
        for (const auto& f : BleFrameCodec::chunk(MeshPacketCodec::encode(floodPacket(QString("b%1").arg(i), 8))))
            air.transmit(attacker, f);
    air.runUntilIdle();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(mesh[i]->published - publishedBefore[i], 900) << i;
        EXPECT_EQ(mesh[i]->link->packetsSent() - sentBefore[i], 900) << i;
    }

    // A burst far beyond that memory: ids are forgotten before their copies return, so some are
    // handled again, but the hop limit ends the flood and memory stays at its bounds.
    for (int i = 0; i < 5000; ++i)
        for (const auto& f : BleFrameCodec::chunk(MeshPacketCodec::encode(floodPacket(QString("x%1").arg(i), 8))))
            air.transmit(attacker, f);
    air.runUntilIdle();
    EXPECT_EQ(air.framesQueued(), 0u);
    for (auto& n : mesh) {
        EXPECT_LE(n->engine->seenCount(), MeshEngine::maxSeen);
        EXPECT_LE(n->link->reassembler().pendingCount(), BleFrameReassembler::maxPending);
        // Each of the 5,000 packets can come back at most once per hop of its limit.
        EXPECT_LE(n->published, 2 + 900 + 5000 * 8);
        EXPECT_GE(n->published, 2 + 900 + 5000);
    }
}
