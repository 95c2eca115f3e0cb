// Group seal and open per message, with the sender-key document read and written through a store
// that answers at once (the vault's own file cost is measured with the vault).

#include "crypto_bench_loop.h"

#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/domain/secret_store.h"

#include <map>

namespace {

using namespace velmor;
using namespace velmor::crypto;

const QString kGroup = QStringLiteral("bench-group");

// `groups` other groups' keys in the document make it the size a long-used device carries.
struct Setup {
    InstantSecretStore secrets;
    DurableSenderKeyStore store{secrets, QString::fromLatin1(kSenderKeysStorageKey)};
    GroupMessageService service{store};
    explicit Setup(int groups) {
        for (int g = 0; g < groups; ++g)
            for (int m = 0; m < 5; ++m)
                runOnLoop(service.installPeerKey(QStringLiteral("g%1").arg(g), QByteArray(36, char(m)),
                                                 QStringLiteral("d%1").arg(m), QStringLiteral("u%1").arg(m)));
    }
};

void BM_GroupSeal(benchmark::State& state) {
    Setup s(static_cast<int>(state.range(0)));
    const QByteArray plaintext(static_cast<qsizetype>(state.range(1)), 'p');
    for (auto _ : state) {
        Envelope e = runOnLoop(s.service.sealGroup(kGroup, QStringLiteral("e"), plaintext, "d-me", "u-me"));
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GroupOpen(benchmark::State& state) {
    Setup sender(0);
    Setup receiver(static_cast<int>(state.range(0)));
    const QByteArray plaintext(static_cast<qsizetype>(state.range(1)), 'p');
    const SenderKeyRecord own = runOnLoop(sender.service.ensureOutgoingKey(kGroup, "d-me", "u-me"));
    runOnLoop(receiver.service.installPeerKey(kGroup, SenderKeyDistribution::blobForPeers(own), "d-me", "u-me"));
    const Envelope e = runOnLoop(sender.service.sealGroup(kGroup, QStringLiteral("e"), plaintext, "d-me", "u-me"));
    for (auto _ : state) {
        QByteArray p = runOnLoop(receiver.service.openGroup(e, "d-me", "u-me"));
        benchmark::DoNotOptimize(p);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Arguments: other groups in the document, plaintext bytes.
BENCHMARK(BM_GroupSeal)->Args({0, 200})->Args({50, 200})->Args({50, 4096});
BENCHMARK(BM_GroupOpen)->Args({0, 200})->Args({50, 200})->Args({50, 4096});

VELMOR_BENCH_MAIN_WITH_LOOP()
