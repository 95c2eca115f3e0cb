// Backup seal and open: Argon2id key derivation (19,456 KiB, 2 passes) dominates both.

#include "crypto_bench_loop.h"

#include "velmor/crypto/backup_vault.h"

namespace {

using namespace velmor;
using namespace velmor::crypto;

OrderedJson document(int messages) {
    OrderedJson doc = {{"version", 3}, {"messages", OrderedJson::array()}};
    for (int i = 0; i < messages; ++i) doc["messages"].push_back({{"id", i}, {"b", std::string(120, 'm')}});
    return doc;
}

void BM_BackupSeal(benchmark::State& state) {
    const OrderedJson doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        BackupVaultBlob blob = runOnLoop(BackupVault().seal(doc, QStringLiteral("bench passphrase")));
        benchmark::DoNotOptimize(blob);
    }
}

void BM_BackupOpen(benchmark::State& state) {
    const BackupVaultBlob blob =
        runOnLoop(BackupVault().seal(document(static_cast<int>(state.range(0))), QStringLiteral("bench passphrase")));
    for (auto _ : state) {
        OrderedJson doc = runOnLoop(BackupVault().open(blob, QStringLiteral("bench passphrase")));
        benchmark::DoNotOptimize(doc);
    }
}

}  // namespace

// Argument: messages in the document (0 shows the key derivation alone).
BENCHMARK(BM_BackupSeal)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BackupOpen)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

VELMOR_BENCH_MAIN_WITH_LOOP()
