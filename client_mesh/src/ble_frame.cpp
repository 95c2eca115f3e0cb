#include "velmor/mesh/ble_frame.h"

#include <algorithm>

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

std::uint32_t fnv1a32Continue(std::uint32_t h, QByteArrayView bytes) {
    for (char c : bytes) {
        h ^= static_cast<std::uint8_t>(c);
        h *= 16777619u;
    }
    return h;
}
}  // namespace

std::uint32_t fnv1a32(QByteArrayView bytes) { return fnv1a32Continue(0x811C9DC5u, bytes); }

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
    const QByteArrayView data = value.sliced(BleFrameCodec::headerSize);
    const bool last = index == count - 1;
    if (data.size() < 1 || data.size() > BleFrameCodec::maxDataBytes || (!last && data.size() != BleFrameCodec::maxDataBytes))
        return std::nullopt;

    // Keyed by count too, so a stray frame that shares the hash cannot end a pending packet.
    const Key key = (Key(hash) << 16) | Key(count);
    auto found = m_byKey.find(key);
    if (found == m_byKey.end()) {
        Assembly fresh;
        fresh.count = count;
        fresh.copies.resize(static_cast<std::size_t>(count));
        m_order.emplace_back(key, std::move(fresh));
        found = m_byKey.emplace(key, std::prev(m_order.end())).first;
    }
    const auto node = found->second;
    Assembly& assembly = node->second;

    auto& copies = assembly.copies[static_cast<std::size_t>(index)];
    if (std::find(copies.begin(), copies.end(), data) != copies.end()) return std::nullopt;
    if (!copies.empty()) {
        // Past its bounds a further copy is dropped; the ones kept still get their join.
        if (static_cast<int>(copies.size()) >= maxCopiesPerIndex || assembly.extra >= maxExtraCopies)
            return std::nullopt;
        ++assembly.extra;
    } else {
        ++assembly.filled;
    }
    copies.push_back(data.toByteArray());

    // The packet that advanced least recently goes first, so a burst of fresh hashes cannot push out
    // one whose frames are still coming. The one just advanced is the newest and stays.
    m_order.splice(m_order.end(), m_order, node);
    while (m_order.size() > maxPending) {
        m_byKey.erase(m_order.front().first);
        m_order.pop_front();
    }

    if (assembly.filled < assembly.count) return std::nullopt;
    auto joined = join(assembly, hash, index);
    if (joined) {
        m_byKey.erase(key);
        m_order.erase(node);
    }
    return joined;
}

std::optional<QByteArray> BleFrameReassembler::join(const Assembly& assembly, std::uint32_t hash, int pinnedIndex) {
    // Each choice of copies is tried once, when its newest copy arrives: only the choices holding the
    // copy just added at its index are new. Depth first, so a shared prefix is hashed once.
    const auto n = static_cast<std::size_t>(assembly.count);
    const auto pinned = static_cast<std::size_t>(pinnedIndex);
    std::vector<std::size_t> choice(n, 0);
    std::vector<std::uint32_t> state(n + 1, 0x811C9DC5u);
    choice[pinned] = assembly.copies[pinned].size() - 1;
    std::size_t i = 0;
    for (;;) {
        if (i == n) {
            if (state[n] == hash) break;
            // Back up to the nearest index with another copy left to try.
            do {
                if (i == 0) return std::nullopt;
                --i;
            } while (i == pinned || choice[i] + 1 >= assembly.copies[i].size());
            ++choice[i];
        }
        state[i + 1] = fnv1a32Continue(state[i], assembly.copies[i][choice[i]]);
        ++i;
        if (i < n && i != pinned) choice[i] = 0;
    }
    QByteArray joined;
    qsizetype total = 0;
    for (std::size_t k = 0; k < n; ++k) total += assembly.copies[k][choice[k]].size();
    joined.reserve(total);
    for (std::size_t k = 0; k < n; ++k) joined.append(assembly.copies[k][choice[k]]);
    return joined;
}

}  // namespace velmor
