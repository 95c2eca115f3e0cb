#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmor {

// FNV-1a, 32 bits.
std::uint32_t fnv1a32(QByteArrayView bytes);

// Cuts an encoded packet into radio frames: "VL", packet hash, index, count, up to 160 data bytes.
class BleFrameCodec {
public:
    BleFrameCodec() = delete;

    static constexpr int headerSize = 10;
    static constexpr int maxDataBytes = 160;
    static constexpr int maxFrameSize = headerSize + maxDataBytes;
    // The longest packet a receiver reassembles (256 frames); longer ones are cut but never arrive.
    static constexpr int maxPacketSize = 256 * maxDataBytes;

    static QList<QByteArray> chunk(QByteArrayView packet);
};

// Joins frames back into packets, keyed by packet hash and frame count; frames may come in any
// order, repeated and interleaved with other packets. A frame carries 1 to 160 data bytes, exactly
// 160 unless it is its packet's last; others are dropped, so memory stays within maxPending
// assemblies of maxFrames × 160 bytes. The first copy of a frame index is kept, and a joined
// packet whose hash differs from its frames' is dropped.
class BleFrameReassembler {
public:
    static constexpr std::size_t maxPending = 32;
    static constexpr int maxFrames = 256;

    // A complete packet, or nothing yet. Values too short for a frame or without the magic are
    // taken as whole unframed packets.
    std::optional<QByteArray> add(QByteArrayView value);

    std::size_t pendingCount() const { return m_order.size(); }

private:
    struct Assembly {
        int count = 0;
        int received = 0;
        std::vector<std::optional<QByteArray>> parts;
    };
    using Key = std::uint64_t;  // hash, then count
    using Order = std::list<std::pair<Key, Assembly>>;
    Order m_order;  // oldest first
    std::unordered_map<Key, Order::iterator> m_byKey;
};

}  // namespace velmor
