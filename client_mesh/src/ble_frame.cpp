#include "velmor/mesh/ble_frame.h"

namespace velmor {

namespace {
constexpr char magic0 = 0x56;  // 'V'
constexpr char magic1 = 0x4C;  // 'L'

void putU32(QByteArray& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((v >> shift) & 0xFF));
}
void putU16(QByteArray& out, std::uint32_t v) {
    out.append(static_cast<char>((v >> 8) & 0xFF));
    out.append(static_cast<char>(v & 0xFF));
}
std::uint32_t u8(QByteArrayView b, qsizetype i) { return static_cast<std::uint8_t>(b[i]); }
}  // namespace

std::uint32_t fnv1a32(QByteArrayView bytes) {
    std::uint32_t h = 0x811C9DC5u;
    for (char c : bytes) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}

QList<QByteArray> BleFrameCodec::chunk(QByteArrayView packet) {
    QList<QByteArray> frames;
    if (packet.isEmpty()) return frames;
    const std::uint32_t hash = fnv1a32(packet);
    const qsizetype count = (packet.size() + maxDataBytes - 1) / maxDataBytes;
    frames.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const qsizetype from = i * maxDataBytes;
        const qsizetype n = std::min<qsizetype>(maxDataBytes, packet.size() - from);
        QByteArray frame;
        frame.reserve(headerSize + n);
        frame.append(magic0);
        frame.append(magic1);
        putU32(frame, hash);
        // The packet codec caps a packet near 66 KB, so index and count always fit 16 bits.
        putU16(frame, static_cast<std::uint32_t>(i));
        putU16(frame, static_cast<std::uint32_t>(count));
        frame.append(packet.sliced(from, n));
        frames.append(std::move(frame));
    }
    return frames;
}

std::optional<QByteArray> BleFrameReassembler::add(QByteArrayView value) {
    if (value.size() < BleFrameCodec::headerSize || value[0] != magic0 || value[1] != magic1)
        return value.toByteArray();

    const std::uint32_t hash = (u8(value, 2) << 24) | (u8(value, 3) << 16) | (u8(value, 4) << 8) | u8(value, 5);
    const int index = static_cast<int>((u8(value, 6) << 8) | u8(value, 7));
    const int count = static_cast<int>((u8(value, 8) << 8) | u8(value, 9));
    if (count == 0 || count > maxFrames || index >= count) return std::nullopt;
    // The cutter fills every frame but the last; anything else is not one of its frames.
    const qsizetype dataSize = value.size() - BleFrameCodec::headerSize;
    const bool last = index == count - 1;
    if (dataSize < 1 || dataSize > BleFrameCodec::maxDataBytes || (!last && dataSize != BleFrameCodec::maxDataBytes))
        return std::nullopt;

    // Keyed by count too, so a stray frame that shares the hash cannot end a pending packet.
    const Key key = (Key(hash) << 16) | Key(count);
    auto found = m_byKey.find(key);
    if (found == m_byKey.end()) {
        Assembly fresh;
        fresh.count = count;
        fresh.parts.resize(static_cast<std::size_t>(count));
        m_order.emplace_back(key, std::move(fresh));
        found = m_byKey.emplace(key, std::prev(m_order.end())).first;
    }
    auto node = found->second;

    Assembly* assembly = &node->second;
    auto& slot = assembly->parts[static_cast<std::size_t>(index)];
    // A later copy of an index never replaces the first.
    if (slot) return std::nullopt;
    slot = value.sliced(BleFrameCodec::headerSize).toByteArray();
    ++assembly->received;

    // Evict the oldest beyond the bound; the assembly being filled stays usable for this call.
    std::optional<Assembly> evictedCurrent;
    while (m_order.size() > maxPending) {
        auto oldest = m_order.begin();
        if (oldest == node) {
            evictedCurrent = std::move(oldest->second);
            assembly = &*evictedCurrent;
        }
        m_byKey.erase(oldest->first);
        m_order.erase(oldest);
    }

    if (assembly->received < assembly->count) return std::nullopt;
    QByteArray joined;
    qsizetype total = 0;
    for (const auto& part : assembly->parts) total += part->size();
    joined.reserve(total);
    for (const auto& part : assembly->parts) joined.append(*part);
    if (!evictedCurrent) {
        m_byKey.erase(key);
        m_order.erase(node);
    }
    // Frames of two packets that share a hash and count, or a forged frame, join into bytes that
    // are neither packet.
    if (fnv1a32(joined) != hash) return std::nullopt;
    return joined;
}

}  // namespace velmor
