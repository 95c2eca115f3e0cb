#include "velmor/mesh/ble_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace velmor;

namespace {

QByteArray patterned(int n) {
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return b;
}

QByteArray frame(std::uint32_t hash, int index, int count, const QByteArray& data) {
    QByteArray f = QByteArray::fromHex("564c");
    for (int s = 24; s >= 0; s -= 8) f.append(static_cast<char>((hash >> s) & 0xFF));
    f.append(static_cast<char>(index >> 8)).append(static_cast<char>(index & 0xFF));
    f.append(static_cast<char>(count >> 8)).append(static_cast<char>(count & 0xFF));
    return f + data;
}

}  // namespace

TEST(Fnv1a32, KnownValues) {
    EXPECT_EQ(fnv1a32("abc"), 0x1A47E90Bu);
    EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a32(QByteArray::fromHex("0201080001610000000000026869")), 0xCF337117u);
}

TEST(BleFrameCodec, GoldenSingleFrame) {
    const QByteArray packet = QByteArray::fromHex("0201080001610000000000026869");
    const auto frames = BleFrameCodec::chunk(packet);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].size(), 24);
    EXPECT_EQ(frames[0].toHex(), QByteArray("564ccf33711700000001") + packet.toHex());
}

TEST(BleFrameCodec, FrameCountsAndSizes) {
    struct Case { int length; int frames; int lastData; };
    for (const Case c : {Case{1, 1, 1}, Case{160, 1, 160}, Case{161, 2, 1}, Case{320, 2, 160}, Case{40960, 256, 160},
                         Case{40961, 257, 1}}) {
        const QByteArray packet = patterned(c.length);
        const auto frames = BleFrameCodec::chunk(packet);
        ASSERT_EQ(frames.size(), c.frames) << c.length;
        QByteArray joined;
        for (int i = 0; i < frames.size(); ++i) {
            const QByteArray& f = frames[i];
            ASSERT_LE(f.size(), BleFrameCodec::maxFrameSize);
            EXPECT_EQ(f.left(10), frame(fnv1a32(packet), i, c.frames, {})) << c.length << " frame " << i;
            EXPECT_EQ(f.size() - 10, i + 1 < frames.size() ? 160 : c.lastData);
            joined += f.mid(10);
        }
        EXPECT_EQ(joined, packet);
    }
    EXPECT_TRUE(BleFrameCodec::chunk(QByteArray()).isEmpty());
}

TEST(BleFrameReassembler, InAnyOrderAndInterleaved) {
    const QByteArray a = patterned(1000);  // 7 frames
    const QByteArray b = patterned(500) + "b";  // 4 frames
    auto fa = BleFrameCodec::chunk(a);
    auto fb = BleFrameCodec::chunk(b);
    std::reverse(fa.begin(), fa.end());
    std::mt19937 rng(7);
    std::shuffle(fb.begin(), fb.end(), rng);

    BleFrameReassembler r;
    std::vector<QByteArray> done;
    const auto n = std::max(fa.size(), fb.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (i < fa.size())
            if (auto p = r.add(fa[i])) done.push_back(*p);
        if (i < fb.size())
            if (auto p = r.add(fb[i])) done.push_back(*p);
    }
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0], b);  // b has fewer frames and completes first
    EXPECT_EQ(done[1], a);
    EXPECT_EQ(r.pendingCount(), 0u);
}

TEST(BleFrameReassembler, ReverseOrderCompletesOnLastAdded) {
    const QByteArray packet = patterned(700);
    auto frames = BleFrameCodec::chunk(packet);
    BleFrameReassembler r;
    for (qsizetype i = frames.size() - 1; i > 0; --i) EXPECT_FALSE(r.add(frames[i]));
    EXPECT_EQ(r.add(frames[0]), packet);
}

TEST(BleFrameReassembler, RepeatedFrameDoesNotCompleteAndNeverReplacesTheFirst) {
    const QByteArray packet = patterned(200);
    const auto frames = BleFrameCodec::chunk(packet);
    BleFrameReassembler r;
    EXPECT_FALSE(r.add(frames[0]));
    EXPECT_FALSE(r.add(frames[0]));
    EXPECT_EQ(r.pendingCount(), 1u);
    // A later frame with the same index and other data does not overwrite the slot.
    QByteArray altered = frames[0];
    altered[10] = 'X';
    EXPECT_FALSE(r.add(altered));
    EXPECT_EQ(r.add(frames[1]), packet);
}

TEST(BleFrameReassembler, UnframedValuesPassWhole) {
    BleFrameReassembler r;
    const QByteArray nine = QByteArray::fromHex("564c0000000000000100");
    EXPECT_EQ(r.add(nine.left(9)), nine.left(9));
    const QByteArray noMagic = QByteArray::fromHex("0201080001610000000000026869");
    EXPECT_EQ(r.add(noMagic), noMagic);
    const QByteArray halfMagic = QByteArray::fromHex("56") + QByteArray(300, 'x');
    EXPECT_EQ(r.add(halfMagic), halfMagic);
    EXPECT_EQ(r.add(QByteArray()), QByteArray());
    EXPECT_EQ(r.pendingCount(), 0u);
}

TEST(BleFrameReassembler, BadCountIndexOrDataLengthDropsWithoutAssembly) {
    BleFrameReassembler r;
    EXPECT_FALSE(r.add(frame(1, 0, 0, "x")));
    EXPECT_FALSE(r.add(frame(1, 0, 257, "x")));
    EXPECT_FALSE(r.add(frame(1, 3, 3, "x")));
    EXPECT_FALSE(r.add(frame(1, 0xFFFF, 0xFFFF, "x")));
    // Data of 1 to 160 bytes, all 160 but in the last frame.
    EXPECT_FALSE(r.add(frame(2, 255, 256, "")));
    EXPECT_FALSE(r.add(frame(2, 0, 1, "")));
    EXPECT_FALSE(r.add(frame(2, 0, 1, QByteArray(161, 'x'))));
    EXPECT_FALSE(r.add(frame(2, 0, 2, QByteArray(159, 'x'))));
    EXPECT_FALSE(r.add(frame(2, 0, 2, QByteArray(65536 - 10, 'x'))));
    EXPECT_EQ(r.pendingCount(), 0u);
    // 256 frames is the most accepted.
    EXPECT_FALSE(r.add(frame(2, 255, 256, "x")));
    EXPECT_FALSE(r.add(frame(2, 0, 256, QByteArray(160, 'x'))));
    EXPECT_EQ(r.pendingCount(), 1u);
    EXPECT_EQ(r.add(frame(fnv1a32("one"), 0, 1, "one")), QByteArray("one"));
}

TEST(BleFrameReassembler, HugeFramesFromAHostileRadioHoldNothing) {
    // 32 pending packets of 256 frames of 64 KiB each would hold half a gigabyte.
    BleFrameReassembler r;
    for (std::uint32_t h = 0; h < 32; ++h)
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(r.add(frame(h, i, 256, QByteArray(65535 - 10, 'x'))));
    EXPECT_EQ(r.pendingCount(), 0u);
}

TEST(BleFrameReassembler, StrayFrameWithAnotherCountLeavesThePendingPacket) {
    const QByteArray packet = patterned(400);  // 3 frames
    const auto frames = BleFrameCodec::chunk(packet);
    BleFrameReassembler r;
    EXPECT_FALSE(r.add(frames[0]));
    EXPECT_FALSE(r.add(frames[1]));
    EXPECT_FALSE(r.add(frame(fnv1a32(packet), 0, 2, QByteArray(160, 'z'))));
    EXPECT_EQ(r.add(frames[2]), packet);
}

TEST(BleFrameReassembler, JoinedBytesMustMatchTheFramesHash) {
    const QByteArray packet = patterned(300);
    auto frames = BleFrameCodec::chunk(packet);
    BleFrameReassembler r;
    QByteArray corrupted = frames[1];
    corrupted[12] = static_cast<char>(corrupted[12] ^ 0x01);
    EXPECT_FALSE(r.add(frames[0]));
    EXPECT_FALSE(r.add(corrupted));
    // The packet waits for another copy of the frame that broke its hash.
    EXPECT_EQ(r.pendingCount(), 1u);
    EXPECT_EQ(r.add(frames[1]), packet);
    EXPECT_EQ(r.pendingCount(), 0u);
}

TEST(BleFrameReassembler, ForgedFramesBeforeTheRealOnesDoNotLoseThePacket) {
    const QByteArray packet = patterned(1500);  // 10 frames, the last of 60 bytes
    const auto real = BleFrameCodec::chunk(packet);
    ASSERT_EQ(real.size(), 10);
    const std::uint32_t hash = fnv1a32(packet);
    auto forged = [&](int index, char fill) {
        return frame(hash, index, 10, QByteArray(index == 9 ? 60 : 160, fill));
    };
    struct Case {
        const char* name;
        std::vector<std::pair<int, char>> forgeries;  // sent before any real frame
        bool arrives;
    };
    const std::vector<Case> cases = {
        {"first index", {{0, 'f'}}, true},
        {"middle index", {{4, 'f'}}, true},
        {"last index", {{9, 'f'}}, true},
        {"two indexes", {{1, 'f'}, {7, 'g'}}, true},
        {"two forgeries of one index", {{3, 'f'}, {3, 'g'}}, true},
        {"one forgery at each of eight indexes",
         {{0, 'f'}, {1, 'f'}, {2, 'f'}, {3, 'f'}, {4, 'f'}, {5, 'f'}, {6, 'f'}, {7, 'f'}}, true},
        // Past the bounds the real copy is dropped as a further one would be: memory stays capped.
        {"three forgeries of one index", {{3, 'f'}, {3, 'g'}, {3, 'h'}}, false},
        {"forgeries at nine indexes",
         {{0, 'f'}, {1, 'f'}, {2, 'f'}, {3, 'f'}, {4, 'f'}, {5, 'f'}, {6, 'f'}, {7, 'f'}, {8, 'f'}}, false},
    };
    for (const Case& c : cases) {
        BleFrameReassembler r;
        for (const auto& [index, fill] : c.forgeries) EXPECT_FALSE(r.add(forged(index, fill))) << c.name;
        std::optional<QByteArray> joined;
        for (int i = 0; i < real.size(); ++i) {
            joined = r.add(real[i]);
            if (i + 1 < real.size()) {
                EXPECT_FALSE(joined) << c.name << " frame " << i;
            }
        }
        if (c.arrives) {
            EXPECT_EQ(joined, packet) << c.name;
            EXPECT_EQ(r.pendingCount(), 0u) << c.name;
        } else {
            EXPECT_FALSE(joined) << c.name;
            EXPECT_EQ(r.pendingCount(), 1u) << c.name;
        }
    }
}

TEST(BleFrameReassembler, ForgedCopyAfterACompletedJoinAttemptStillLetsTheRealOneIn) {
    // Every index filled, the join fails, and only then does the real copy arrive: the choice
    // holding it is tried then, with the forged copies of other indexes left aside.
    const QByteArray packet = patterned(700);  // 5 frames
    const auto real = BleFrameCodec::chunk(packet);
    const std::uint32_t hash = fnv1a32(packet);
    BleFrameReassembler r;
    EXPECT_FALSE(r.add(frame(hash, 2, 5, QByteArray(160, 'f'))));
    for (int i : {0, 1, 3, 4}) EXPECT_FALSE(r.add(real[i]));
    EXPECT_FALSE(r.add(frame(hash, 0, 5, QByteArray(160, 'g'))));
    EXPECT_EQ(r.pendingCount(), 1u);
    EXPECT_EQ(r.add(real[2]), packet);
}

TEST(BleFrameReassembler, FreshHashesEvictThePacketThatAdvancedLeastRecently) {
    const QByteArray packet = patterned(400);  // 3 frames
    const auto real = BleFrameCodec::chunk(packet);
    BleFrameReassembler r;
    std::uint32_t junk = 1;
    auto flood = [&](int n) {
        for (int i = 0; i < n; ++i) EXPECT_FALSE(r.add(frame(junk++, 0, 2, QByteArray(160, 'j'))));
    };
    EXPECT_FALSE(r.add(real[0]));
    flood(31);
    EXPECT_FALSE(r.add(real[1]));  // the packet moves to the back
    flood(31);
    EXPECT_EQ(r.pendingCount(), BleFrameReassembler::maxPending);
    EXPECT_EQ(r.add(real[2]), packet);
    // 32 fresh hashes with no frame of the packet in between do push it out.
    EXPECT_FALSE(r.add(real[0]));
    flood(32);
    EXPECT_FALSE(r.add(real[1]));
    EXPECT_FALSE(r.add(real[2]));
}

TEST(BleFrameReassembler, KeepsAtMost32PendingOldestFirstOut) {
    std::vector<QList<QByteArray>> packets;
    for (int p = 0; p < 33; ++p) packets.push_back(BleFrameCodec::chunk(patterned(200) + QByteArray::number(p)));
    BleFrameReassembler r;
    for (const auto& f : packets) EXPECT_FALSE(r.add(f[0]));
    EXPECT_EQ(r.pendingCount(), BleFrameReassembler::maxPending);
    // The first packet's assembly is gone: its second frame starts a new one.
    EXPECT_FALSE(r.add(packets[0][1]));
    EXPECT_EQ(r.add(packets[0][0]), patterned(200) + "0");
    // Packet 1 was evicted by packet 0's new assembly; packet 2 is still there.
    EXPECT_FALSE(r.add(packets[1][1]));
    EXPECT_EQ(r.add(packets[2][1]), patterned(200) + "2");
}

TEST(BleFrameReassembler, SingleFrameArrivingWhenFullStillCompletes) {
    BleFrameReassembler r;
    for (int p = 0; p < 32; ++p) r.add(BleFrameCodec::chunk(patterned(200) + QByteArray::number(p))[0]);
    EXPECT_EQ(r.add(BleFrameCodec::chunk("one")[0]), QByteArray("one"));
    EXPECT_LE(r.pendingCount(), BleFrameReassembler::maxPending);
}
