// One hostile message payload, read and shown: a peer's "txt" payload whose object carries tens of
// thousands of junk keys besides its body. Target: under 50 ms for 1 MB on the UI thread, and
// linear in size (the "BigO" line should read N, not N^2).
#include "conversations/message_payload.h"
#include "velmor/domain/text.h"

#include <benchmark/benchmark.h>

using namespace velmor;

namespace {

// About `bytes` long: 16 bytes per junk key.
QByteArray hostilePayload(std::int64_t bytes) {
    QByteArray p = R"({"t":"txt","v":1,"b":"hello","exp":4102444800)";
    for (std::int64_t i = 0; p.size() < bytes; ++i) p += ",\"j" + QByteArray::number(i) + "\":\"xxxx\"";
    return p + "}";
}

// What a bubble does with a payload it has not seen: read it once, then every question of it.
void BM_ShowHostilePayload(benchmark::State& state) {
    const QByteArray payload = hostilePayload(state.range(0));
    for (auto _ : state) {
        const PayloadView view(payload);
        benchmark::DoNotOptimize(messageBubbleText(view, false));
        benchmark::DoNotOptimize(MessageActions::isControl(view));
        benchmark::DoNotOptimize(MessageActions::isEdited(view));
        benchmark::DoNotOptimize(DisappearingPayload::expireUnixSeconds(view));
        benchmark::DoNotOptimize(MessageQuote::tryParse(view));
    }
    state.SetComplexityN(payload.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * payload.size());
}
BENCHMARK(BM_ShowHostilePayload)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 2 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The JSON reader alone on a service answer or WebSocket frame of the same shape.
void BM_ReadHostileJson(benchmark::State& state) {
    const QByteArray text = hostilePayload(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(parseJsonObject(text));
    state.SetComplexityN(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_ReadHostileJson)->RangeMultiplier(2)->Range(128 << 10, 2 << 20)->Unit(benchmark::kMillisecond)->Complexity();

// A repeated expiry sweep over a conversation of 2,000 stored messages, one of them hostile.
void BM_RepeatedExpirySweep(benchmark::State& state) {
    QList<QPair<QString, QByteArray>> rows;
    for (int i = 0; i < 2000; ++i)
        rows.append({QString::number(i), DisappearingPayload::encodeText(QStringLiteral("message %1").arg(i), 4102444800, {})});
    rows.append({QStringLiteral("hostile"), hostilePayload(1 << 20)});
    PayloadExpiryMemo memo;
    auto sweep = [&] {
        memo.begin(QStringLiteral("c"));
        for (const auto& [id, payload] : rows) benchmark::DoNotOptimize(memo.expiry(id, payload));
        memo.end();
    };
    sweep();  // the first sweep reads everything once
    for (auto _ : state) sweep();
}
BENCHMARK(BM_RepeatedExpirySweep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
