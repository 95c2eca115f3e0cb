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
// 160 unless it is its packet's last; others are dropped. A neighbour may send a frame of its own
// for an index before the real one arrives, so each index keeps a few distinct copies and a packet
// is handed on only when some choice of copies joins into bytes of the frames' hash; a choice that
// does not keeps the packet waiting for other copies. Memory stays within maxPending assemblies of
// maxFrames + maxExtraCopies frames of 160 bytes.
class BleFrameReassembler {
public:
    static constexpr std::size_t maxPending = 32;
    static constexpr int maxFrames = 256;
    // Distinct copies kept for one index, and copies beyond the first kept for one packet; together
    // they cap the choices tried at a join at 2^maxExtraCopies.
    static constexpr int maxCopiesPerIndex = 3;
    static constexpr int maxExtraCopies = 8;

    // A complete packet, or nothing yet. Values too short for a frame or without the magic are
    // taken as whole unframed packets.
    std::optional<QByteArray> add(QByteArrayView value);

    std::size_t pendingCount() const { return m_order.size(); }

private:
    struct Assembly {
        int count = 0;
        int filled = 0;  // indexes with at least one copy
        int extra = 0;   // copies beyond the first of their index
        std::vector<std::vector<QByteArray>> copies;
    };
    using Key = std::uint64_t;  // hash, then count
    using Order = std::list<std::pair<Key, Assembly>>;

    static std::optional<QByteArray> join(const Assembly& assembly, std::uint32_t hash, int pinnedIndex);

    Order m_order;  // least recently advanced first
    std::unordered_map<Key, Order::iterator> m_byKey;
};

}  // namespace velmor
