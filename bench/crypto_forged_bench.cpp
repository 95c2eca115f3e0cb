// A burst of forged 44-byte one-to-one messages (a fresh ratchet key, the counter at the forward
// limit) opened one after another, as the incoming chain does, against a session with 40 archived
// states. Reports the longest gap between ticks of a 1 ms timer on the caller's (UI) thread while
// the burst is worked off; the target is under 50 ms throughout. Every state may walk to the forward
// limit, so one forged message costs its worker about 41 walks of 25,000 steps: `worker_ms_per_message`
// is that cost (the burst is opened one message after another), against a goal of about 100 ms.

#include "crypto_bench_loop.h"

#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/text.h"
#include "velmor/signal/signal_protocol.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <vector>
#include <map>

namespace {

using namespace velmor;
using namespace velmor::crypto;

class InstantSessionStore final : public SessionStore {
public:
    QCoro::Task<std::optional<QByteArray>> loadSessionBlob(QString peer) override {
        auto it = m_blobs.find(peer);
        co_return it == m_blobs.end() ? std::nullopt : std::optional<QByteArray>(it->second);
    }
    QCoro::Task<void> saveSessionBlob(QString peer, QByteArray blob) override {
        m_blobs[peer] = blob;
        co_return;
    }
    QCoro::Task<std::optional<QByteArray>> loadPeerIdentity(QString peer) override {
        auto it = m_identities.find(peer);
        co_return it == m_identities.end() ? std::nullopt : std::optional<QByteArray>(it->second);
    }
    QCoro::Task<void> saveSession(QString peer, QByteArray blob, QByteArray identity) override {
        m_blobs[peer] = blob;
        m_identities[peer] = identity;
        co_return;
    }
    QCoro::Task<std::optional<PeerPrekeyBundle>> loadPeerBundle(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<PeerPrekeyBundle>> loadPeerBundleByUsername(QString) override { co_return std::nullopt; }
    QCoro::Task<void> savePeerBundle(PeerPrekeyBundle) override { co_return; }

private:
    std::map<QString, QByteArray> m_blobs, m_identities;
};

QByteArray formBytes(const OrderedJson& form, const char* key) {
    return *decodeBase64Strict(QByteArray::fromStdString(form.at(key).get<std::string>()));
}

struct Party {
    QString user;
    GeneratedSignalPrekeySet material = SignalMaterial::generate();
    InstantSessionStore sessions;
    std::unique_ptr<SignalProtocolEngine> engine;

    explicit Party(QString u) : user(std::move(u)) {
        engine = std::make_unique<SignalProtocolEngine>(material.identityKeyPair, user, sessions, material.registrationId);
        engine->loadLocalPrekeys(material.kyberPrekeyRecord, material.oneTimePrekeyRecords, material.signedPrekeyRecord);
    }
    PeerPrekeyBundle bundle() const {
        PeerPrekeyBundle b;
        b.userId = user;
        b.username = user;
        b.identityKey = material.identityPublicKey;
        b.registrationId = material.registrationId;
        b.signedPrekeyId = 1;
        b.signedPrekeyPublicKey = formBytes(material.signedPrekeyUploadForm, "public_key");
        b.signedPrekeySignature = formBytes(material.signedPrekeyUploadForm, "signature");
        b.kyberPrekeyId = 1;
        b.kyberPrekeyPublicKey = formBytes(material.kyberPrekeyUploadForm, "public_key");
        b.kyberPrekeySignature = formBytes(material.kyberPrekeyUploadForm, "signature");
        return b;
    }
};

QByteArray forgedMessage() {
    const signal::Bytes key = signal::KeyPair::generate().publicKey.serialize();
    QByteArray m(1, char(2));
    m.append(char(0x44));
    m.append(char(0x0A));
    m.append(char(key.size()));
    m.append(reinterpret_cast<const char*>(key.data()), static_cast<qsizetype>(key.size()));
    for (unsigned char b : {0x10, 0xA8, 0xC3, 0x01, 0x18, 0x00, 0x22, 0x10}) m.append(char(b));  // 25000, 0
    m.append(QByteArray(16 + 8, char(0x5A)));
    return m;
}

QCoro::Task<int> openAll(SignalProtocolEngine& engine, QList<QByteArray> messages, QString peer) {
    int refused = 0;
    for (const QByteArray& m : messages) {
        Envelope e;
        e.ciphertext = m;
        try {
            auto opening = engine.decryptDm(e, peer);
            co_await opening;
        } catch (...) {
            ++refused;
        }
    }
    co_return refused;
}

void BM_ForgedBurstKeepsTheLoopResponsive(benchmark::State& state) {
    initSignalProtocol();
    Party alice(QStringLiteral("alice")), bob(QStringLiteral("bob"));
    // Bob's record: 40 archived states and a current one, each with a receiving chain.
    for (int i = 0; i <= 40; ++i) {
        runOnLoop(alice.engine->ensureSessionFromBundle(bob.bundle()));
        Envelope e;
        e.ciphertext = runOnLoop(alice.engine->encryptDm("state", bob.user));
        runOnLoop(bob.engine->decryptDm(e, alice.user));
    }
    const int burst = static_cast<int>(state.range(0));
    double worstTickMs = 0;
    std::vector<double> perMessageMs;
    for (auto _ : state) {
        QList<QByteArray> messages;
        for (int i = 0; i < burst; ++i) messages.append(forgedMessage());
        QElapsedTimer sinceTick;
        double longest = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
            sinceTick.restart();
        });
        QElapsedTimer burstTime;
        burstTime.start();
        sinceTick.start();
        tick.start();
        const int refused = runOnLoop(openAll(*bob.engine, messages, alice.user));
        tick.stop();
        perMessageMs.push_back(static_cast<double>(burstTime.nsecsElapsed()) / 1e6 / burst);
        longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
        worstTickMs = std::max(worstTickMs, longest);
        if (refused != burst) state.SkipWithError("a forged message opened");
    }
    state.counters["longest_tick_ms"] = worstTickMs;
    std::sort(perMessageMs.begin(), perMessageMs.end());
    state.counters["worker_ms_per_message"] = perMessageMs[perMessageMs.size() / 2];
    state.counters["worker_ms_goal"] = 100;
    state.counters["chain_steps_per_message"] = static_cast<double>(bob.engine->lastDecryptWork().chainSteps);
    state.counters["messages"] = benchmark::Counter(static_cast<double>(burst) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ForgedBurstKeepsTheLoopResponsive)->Arg(20)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

VELMOR_BENCH_MAIN_WITH_LOOP()
