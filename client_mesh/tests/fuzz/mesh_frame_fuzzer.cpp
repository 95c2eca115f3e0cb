// Radio values from a hostile neighbour: split the input into values, feed the reassembler, decode
// whatever completes. Nothing may crash, and pending memory stays bounded.
#include "velmor/domain/errors.h"
#include "velmor/mesh/ble_frame.h"
#include "velmor/mesh/identity_beacon.h"
#include "velmor/mesh/mesh_packet.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void decodeAndRoundTrip(const QByteArray& bytes) {
    velmor::MeshPacket packet;
    try {
        packet = velmor::MeshPacketCodec::decode(bytes);
    } catch (const velmor::FormatError&) {
        return;
    }
    // Whatever decodes is written again without error and reads back the same, ttl clamped.
    const QByteArray again = velmor::MeshPacketCodec::encode(packet);
    velmor::MeshPacket back = velmor::MeshPacketCodec::decode(again);
    packet.ttl = std::clamp(packet.ttl, 1, 8);
    packet.kind &= 0xFF;
    check(back == packet);
    if (packet.kind == 3) (void)velmor::IdentityBeacon::tryParse(packet.payload);
}

}  // namespace

static velmor::BleFrameReassembler reassembler;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray all = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    decodeAndRoundTrip(QByteArray(all.constData(), all.size()));

    // Values are length-prefixed by one byte; the reassembler lives across inputs like a long run.
    qsizetype pos = 0;
    while (pos < all.size()) {
        const qsizetype n = std::min<qsizetype>(static_cast<std::uint8_t>(all[pos]), all.size() - pos - 1);
        const QByteArray value(all.constData() + pos + 1, n);
        pos += 1 + n;
        if (auto packet = reassembler.add(value)) decodeAndRoundTrip(*packet);
        check(reassembler.pendingCount() <= velmor::BleFrameReassembler::maxPending);
    }
    // Cutting and joining any input gives it back.
    velmor::BleFrameReassembler fresh;
    const auto frames = velmor::BleFrameCodec::chunk(all);
    std::optional<QByteArray> joined;
    for (const auto& f : frames) joined = fresh.add(f);
    if (!frames.isEmpty() && frames.size() <= velmor::BleFrameReassembler::maxFrames) check(joined && *joined == all);
    return 0;
}
