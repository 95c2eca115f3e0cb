// Frames per second through cutting a packet into radio frames and joining them again.
#include "velmor/mesh/ble_frame.h"
#include "velmor/mesh/mesh_packet.h"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace velmor;

namespace {

QByteArray packetOf(int payloadBytes) {
    MeshPacket p;
    p.id = "3f2b8c1e-7d4a-4e2b-9c5f-0a1b2c3d4e5f";
    p.conversationId = "nearby:alice:bob";
    p.senderUserId = "alice";
    p.senderDeviceId = "device-1";
    p.destUserId = "bob";
    p.payload = QByteArray(payloadBytes, 'c');
    return MeshPacketCodec::encode(p);
}

void BM_ChunkAndReassemble(benchmark::State& state) {
    const QByteArray packet = packetOf(static_cast<int>(state.range(0)));
    BleFrameReassembler reassembler;
    std::int64_t frames = 0;
    for (auto _ : state) {
        const auto cut = BleFrameCodec::chunk(packet);
        std::optional<QByteArray> joined;
        for (const auto& f : cut) joined = reassembler.add(f);
        benchmark::DoNotOptimize(joined);
        frames += cut.size();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * packet.size());
}
BENCHMARK(BM_ChunkAndReassemble)->Arg(64)->Arg(1000)->Arg(10000)->Arg(40000);

// Frames of many packets arriving interleaved, as from several neighbours at once.
void BM_ReassembleInterleaved(benchmark::State& state) {
    const int packets = static_cast<int>(state.range(0));
    std::vector<QList<QByteArray>> cut;
    qsizetype longest = 0;
    for (int i = 0; i < packets; ++i) {
        cut.push_back(BleFrameCodec::chunk(packetOf(1200 + 40 * i)));
        longest = std::max(longest, cut.back().size());
    }
    std::int64_t total = 0;
    for (auto _ : state) {
        BleFrameReassembler reassembler;
        int done = 0;
        for (qsizetype k = 0; k < longest; ++k)
            for (const auto& frames : cut)
                if (k < frames.size() && reassembler.add(frames[k])) ++done;
        benchmark::DoNotOptimize(done);
        for (const auto& c : cut) total += c.size();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReassembleInterleaved)->Arg(8)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
