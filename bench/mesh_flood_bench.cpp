// A 20-device airspace (a 4 x 5 grid) floods 1,000 packets: relays per delivered packet, wall time.
#include "velmor/mesh/ble_mesh_transport.h"
#include "velmor/mesh/testing/airspace.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace velmor;

namespace {

constexpr int kRows = 4;
constexpr int kCols = 5;
constexpr int kPackets = 1000;

// Runs a task that never waits (the airspace link completes every command at once).
void runNow(QCoro::Task<void> task) {
    if (!task.isReady()) throw std::logic_error("simulated link command did not complete at once");
}

struct Node {
    Node(SimulatedAirspace& air, int i, const std::shared_ptr<Clock>& clock) : device(air.addDevice()) {
        auto link = std::make_unique<SimulatedMeshLink>(air, device);
        this->link = link.get();
        engine = std::make_shared<MeshEngine>(std::move(link));
        transport = std::make_unique<BleMeshTransport>(engine, clock);
        QObject::connect(transport.get(), &MessageTransport::incoming, [this](const IncomingEnvelope&) { ++delivered; });
        userId = QString("user-%1").arg(i);
    }
    SimulatedAirspace::DeviceId device;
    SimulatedMeshLink* link = nullptr;
    std::shared_ptr<MeshEngine> engine;
    std::unique_ptr<BleMeshTransport> transport;
    QString userId;
    std::int64_t delivered = 0;
};

void flood(benchmark::State& state, const FrameFaults& faults) {
    auto clock = Clock::system();
    std::int64_t delivered = 0, relays = 0, frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SimulatedAirspace air(clock, 7);
        air.setAutoDeliver(false);
        air.setFaults(faults);
        std::vector<std::unique_ptr<Node>> nodes;
        for (int i = 0; i < kRows * kCols; ++i) nodes.push_back(std::make_unique<Node>(air, i, clock));
        for (int r = 0; r < kRows; ++r)
            for (int c = 0; c < kCols; ++c) {
                const int i = r * kCols + c;
                if (c + 1 < kCols) air.connect(nodes[i]->device, nodes[i + 1]->device);
                if (r + 1 < kRows) air.connect(nodes[i]->device, nodes[i + kCols]->device);
            }
        for (auto& n : nodes) runNow(n->transport->start());
        air.runUntilIdle();
        state.ResumeTiming();

        for (int k = 0; k < kPackets; ++k) {
            Node& from = *nodes[static_cast<std::size_t>(k % nodes.size())];
            Envelope e;
            e.id = QString("packet-%1").arg(k);
            e.senderDeviceId = "bench";
            e.recipientUserIds = {nodes[(k * 7 + 3) % nodes.size()]->userId};
            e.conversationId = "c";
            e.ciphertext = QByteArray(300 + k % 200, 'x');  // 3 to 4 frames
            runNow(from.transport->send({e}));
            air.runUntilIdle();
        }

        state.PauseTiming();
        for (auto& n : nodes) {
            delivered += n->delivered;
            relays += n->link->packetsSent();
        }
        relays -= kPackets;
        frames += static_cast<std::int64_t>(air.stats().framesDelivered);
        nodes.clear();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["delivered_per_run"] = static_cast<double>(delivered) / runs;
    state.counters["relays_per_delivered"] = delivered ? static_cast<double>(relays) / static_cast<double>(delivered) : 0;
    state.counters["frames_per_run"] = static_cast<double>(frames) / runs;
}

void BM_Flood20Devices(benchmark::State& state) { flood(state, FrameFaults{}); }
BENCHMARK(BM_Flood20Devices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Flood20DevicesLossyDuplicating(benchmark::State& state) {
    flood(state, FrameFaults{0.02, 0.2, true, std::chrono::milliseconds(0)});
}
BENCHMARK(BM_Flood20DevicesLossyDuplicating)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
