// The incoming chain's catch-up rate: 10,000 queued one-to-one envelopes opened and stored, beside
// the same count of raw Signal decryptions by the same engine in the same run. Two signed-in devices
// of the local service (tools/dev-service); nothing is posted, the envelopes are sealed in process.
//
// First and last, the paired figure: the chain beside decryptions with no store, round by round, on
// a fresh database and on one holding 200,000 earlier messages.
//
// The anchor stays what it was when the chain was first measured: the engine's decryptions one by
// one, each with its session save. Beside it, the same decryptions with no store at all (opened in
// memory and forgotten), the floor any chain sits on.

#include "crypto/velmor_secure_storage.h"
#include "data/local/app_database.h"
#include "network/api_client.h"
#include "providers/crypto_engine_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_engine.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

using namespace velmor;
using velmor::test::runTask;

namespace {

constexpr int kEnvelopes = 10000;

using Service = velmor::test::DevService;

struct Device : velmor::test::SignedInDevice {
    Device(Service& service, const QString& folder, const QString& name) : SignedInDevice(service, folder) {
        velmor::test::signUp(*scope, name, name);
    }
    Session session() { return scope->session().currentSession().value(); }
};

struct Pair {
    Service service;
    QTemporaryDir folder;
    std::unique_ptr<Device> alice, bob;
    QString dm;

    Pair() {
        const QString tag = QString::number(QCoreApplication::applicationPid());
        alice = std::make_unique<Device>(service, folder.filePath("a"), "bench_a_" + tag);
        bob = std::make_unique<Device>(service, folder.filePath("b"), "bench_b_" + tag);
        dm = runTask(alice->scope->messaging().startDm(bob->session().username));
        runTask(bob->scope->messaging().startDm(alice->session().username));
        // One exchange each way, so what follows are plain ratchet messages.
        const Envelope hello = seal(*alice, *bob, "hello");
        openRaw(*bob, hello, alice->session().userId);
        const Envelope reply = seal(*bob, *alice, "hi");
        openRaw(*alice, reply, bob->session().userId);
    }

    Envelope seal(Device& from, Device& to, const QByteArray& plaintext) {
        std::shared_ptr<crypto::CryptoEngine> engine = from.scope->cryptoEngine().state();
        crypto::MessageService service(*engine);
        return runTask(service.sealDm(dm, QUuid::createUuid().toString(QUuid::WithoutBraces), plaintext,
                                      to.session().userId, from.session().deviceId));
    }
    static QByteArray openRaw(Device& at, const Envelope& envelope, const QString& peer) {
        std::shared_ptr<crypto::CryptoEngine> engine = at.scope->cryptoEngine().state();
        crypto::MessageService service(*engine);
        return runTask(service.openDm(envelope, peer));
    }
    std::vector<Envelope> batch(int count) {
        std::vector<Envelope> out;
        out.reserve(count);
        for (int i = 0; i < count; ++i) out.push_back(seal(*alice, *bob, "message number " + QByteArray::number(i)));
        return out;
    }
};

std::unique_ptr<Pair> g_pair;
std::map<std::string, double> g_rates;

Pair& pair() {
    if (!g_pair) g_pair = std::make_unique<Pair>();
    return *g_pair;
}

void BM_RawSignalDecryptions(benchmark::State& state) {
    Pair& p = pair();
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<Envelope> envelopes = p.batch(kEnvelopes);
        state.ResumeTiming();
        for (const Envelope& e : envelopes) benchmark::DoNotOptimize(Pair::openRaw(*p.bob, e, p.alice->session().userId));
    }
    state.counters["envelopes_per_second"] =
        benchmark::Counter(static_cast<double>(kEnvelopes) * state.iterations(), benchmark::Counter::kIsRate);
}

// Queues every envelope on the chain and waits for the last.
void catchUp(MessagingController& chain, const std::vector<Envelope>& envelopes) {
    std::vector<QCoro::Task<void>> steps;
    steps.reserve(envelopes.size());
    for (const Envelope& e : envelopes) {
        IncomingEnvelope incoming;
        incoming.envelope = e;
        steps.push_back(chain.enqueuePersist(incoming));
    }
    runTask(std::move(steps.back()));
}

void BM_SignalDecryptionsWithoutStore(benchmark::State& state) {
    Pair& p = pair();
    std::shared_ptr<crypto::CryptoEngine> engine = p.bob->scope->cryptoEngine().state();
    const QString peer = p.alice->session().userId;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<Envelope> envelopes = p.batch(kEnvelopes);
        std::vector<crypto::DmOpening> openings;
        openings.reserve(envelopes.size());
        for (const Envelope& e : envelopes) openings.push_back(crypto::DmOpening{e, peer, crypto::IdentityChangePolicy::accept});
        state.ResumeTiming();
        std::unique_ptr<crypto::DmOpenBatch> batch = runTask(engine->beginOpenBatch());
        const std::vector<crypto::DmOpened> opened = runTask(batch->open(std::move(openings)));
        batch->abandoned();
        state.PauseTiming();
        if (opened.size() != envelopes.size() || !opened.back().plaintext) state.SkipWithError("the envelopes did not open");
        // Forgotten above: the chain stores them, so the session goes on from here.
        catchUp(p.bob->scope->messaging(), envelopes);
        state.ResumeTiming();
    }
    state.counters["envelopes_per_second"] =
        benchmark::Counter(static_cast<double>(kEnvelopes) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_IncomingChainCatchUp(benchmark::State& state) {
    Pair& p = pair();
    MessagingController& chain = p.bob->scope->messaging();
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<Envelope> envelopes = p.batch(kEnvelopes);
        state.ResumeTiming();
        // All queued at once, as a burst from the socket would be; the last step ends the catch-up.
        catchUp(chain, envelopes);
        state.PauseTiming();
        const auto stored = runTask(p.bob->scope->database().localMessages.select(
            SqlSelect().where(LocalMessagesTable::id.eq(envelopes.back().id))));
        if (stored.empty() || stored.front().decryptFailed) state.SkipWithError("the chain did not store the envelopes");
        state.ResumeTiming();
    }
    state.counters["envelopes_per_second"] =
        benchmark::Counter(static_cast<double>(kEnvelopes) * state.iterations(), benchmark::Counter::kIsRate);
}

// Rows the receiving database holds before a round of the paired figure: the earlier ones as a
// used profile has them (UUID v4 text ids, in the one-to-one chat), stored once.
void storeEarlierMessages(Pair& p, int count) {
    AppDatabase& db = p.bob->scope->database();
    const QString dm = p.dm;
    const qint64 start = QDateTime::currentSecsSinceEpoch() - 365 * 86400;
    std::function<void(Transaction&)> fill = [&](Transaction& tx) {
        for (int i = 0; i < count; ++i)
            db.localMessages.insert(tx, LocalMessagesCompanion::insert(
                                            QUuid::createUuid().toString(QUuid::WithoutBraces), dm, QStringLiteral("device"),
                                            QByteArray("an earlier message, number ") + QByteArray::number(i),
                                            QDateTime::fromSecsSinceEpoch(start + i, Qt::UTC)));
    };
    runTask(db.transaction(fill));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The chain beside the same count of decryptions with no store, paired in each round: round by
// round one batch opened in memory (then stored untimed, so the session goes on) and the next batch
// through the chain; the median of the rounds' ratios, beside the goal. Argument: the earlier
// messages the receiving database holds.
constexpr int kPairedEnvelopes = 2000;
int g_earlierStored = 0;

void BM_ChainBesideBareDecryptions(benchmark::State& state) {
    Pair& p = pair();
    const int earlier = int(state.range(0));
    if (earlier > g_earlierStored) {
        storeEarlierMessages(p, earlier - g_earlierStored);
        g_earlierStored = earlier;
    }
    std::shared_ptr<crypto::CryptoEngine> engine = p.bob->scope->cryptoEngine().state();
    MessagingController& chain = p.bob->scope->messaging();
    const QString peer = p.alice->session().userId;
    std::vector<double> ratios, chainRates, bareRates;
    for (auto _ : state) {
        const std::vector<Envelope> bare = p.batch(kPairedEnvelopes);
        std::vector<crypto::DmOpening> openings;
        openings.reserve(bare.size());
        for (const Envelope& e : bare) openings.push_back(crypto::DmOpening{e, peer, crypto::IdentityChangePolicy::accept});
        QElapsedTimer t;
        t.start();
        std::unique_ptr<crypto::DmOpenBatch> batch = runTask(engine->beginOpenBatch());
        const std::vector<crypto::DmOpened> opened = runTask(batch->open(std::move(openings)));
        batch->abandoned();
        const double bareSeconds = double(t.nsecsElapsed()) / 1e9;
        if (opened.size() != bare.size() || !opened.back().plaintext) state.SkipWithError("the envelopes did not open");
        catchUp(chain, bare);
        const std::vector<Envelope> stored = p.batch(kPairedEnvelopes);
        t.restart();
        catchUp(chain, stored);
        const double chainSeconds = double(t.nsecsElapsed()) / 1e9;
        state.SetIterationTime(chainSeconds);
        bareRates.push_back(kPairedEnvelopes / bareSeconds);
        chainRates.push_back(kPairedEnvelopes / chainSeconds);
        ratios.push_back(bareSeconds / chainSeconds);
    }
    state.counters["chain_per_s"] = median(chainRates);
    state.counters["bare_per_s"] = median(bareRates);
    state.counters["chain_over_bare"] = median(ratios);
    state.counters["goal_at_least"] = earlier == 0 ? 0.8 : 0.5;
    state.SetLabel(earlier == 0 ? "fresh database" : QStringLiteral("%1 earlier messages").arg(earlier).toStdString());
}

BENCHMARK(BM_ChainBesideBareDecryptions)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_RawSignalDecryptions)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignalDecryptionsWithoutStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IncomingChainCatchUp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainBesideBareDecryptions)->Arg(200000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

// Keeps each benchmark's rate for the ratios printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    RateReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("envelopes_per_second");
            if (it != run.counters.end() && !run.error_occurred) g_rates[run.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    crypto::initSignalProtocol();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto rate = [](const char* name) {
        auto it = g_rates.find(name);
        return it == g_rates.end() ? 0.0 : it->second;
    };
    const double anchor = rate("BM_RawSignalDecryptions"), bare = rate("BM_SignalDecryptionsWithoutStore"),
                 chain = rate("BM_IncomingChainCatchUp");
    if (anchor > 0 && chain > 0) std::printf("chain / anchor (decryptions with their session saves): %.2f\n", chain / anchor);
    if (bare > 0 && chain > 0) std::printf("chain / decryptions with no store at all: %.2f\n", chain / bare);
    benchmark::Shutdown();
    g_pair.reset();  // while the event loop's application still exists
    return 0;
}
