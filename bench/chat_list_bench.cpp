// The chat list over 1,000 and 10,000 conversations of 12 messages each: the first full list, a
// search and its clearing, one incoming message to its updated row, and the resident memory the
// open list adds. Figures only, beside their goals.
#include "data/local/app_database.h"
#include "features/chats/chat_list_controller.h"
#include "conversations/conversation_prefs.h"
#include "providers/provider_scope.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

using namespace velmor;

namespace {

void spinUntil(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename T>
T await(QCoro::Task<T> task) {
    return test::runTask(std::move(task));
}

void await(QCoro::Task<void> task) { test::runTask(std::move(task)); }

qint64 residentKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

constexpr int kMessages = 12;
constexpr qint64 kStart = 1760000000;

struct Fixture {
    QTemporaryDir dir;
    test::MemorySecretStore secrets;
    std::unique_ptr<ProviderScope> scope;

    int conversations;
    explicit Fixture(int count) : conversations(count) {
        ProviderScopeConfig config;
        config.appDataFolder = dir.path();
        config.secrets = &secrets;
        scope = std::make_unique<ProviderScope>(config);
        std::function<void(Transaction&)> fill = [this](Transaction& tx) {
            AppDatabase& db = scope->database();
            for (int c = 0; c < conversations; ++c) {
                const QString id = QStringLiteral("conv-%1").arg(c);
                LocalConversationsCompanion conv;
                conv.id = id;
                conv.type = QStringLiteral("dm");
                conv.peerUserId = QStringLiteral("user-%1").arg(c);
                conv.peerUsername = QStringLiteral("person_%1").arg(c);
                conv.transportHint = QStringLiteral("cloud");
                conv.updatedAt = QDateTime::fromSecsSinceEpoch(kStart + c * kMessages, Qt::UTC);
                db.localConversations.insert(tx, conv);
                for (int m = 0; m < kMessages; ++m) {
                    auto row = LocalMessagesCompanion::insert(
                        QStringLiteral("%1-%2").arg(id).arg(m), id, QStringLiteral("device"),
                        QByteArray("A message of an ordinary length, number ") + QByteArray::number(m),
                        QDateTime::fromSecsSinceEpoch(kStart + c * kMessages + m, Qt::UTC));
                    db.localMessages.insert(tx, row);
                }
            }
        };
        await(scope->database().transaction(fill));
        await(scope->conversationPrefs().whenLoaded());
    }
    ~Fixture() { await(scope->dispose()); }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ChatListFirstList(benchmark::State& state) {
    Fixture f(int(state.range(0)));
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        ChatListController list(*f.scope);
        spinUntil([&] { return list.model()->rowCount() == f.conversations; });
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        state.SetIterationTime(ms.back() / 1e3);
    }
    state.counters["median_ms"] = median(ms);
    if (f.conversations == 10000) state.counters["goal_ms"] = 200;
}
BENCHMARK(BM_ChatListFirstList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// A query that keeps one chat, then the query cleared: each from the change to the list shown.
void BM_ChatListSearchAndClear(benchmark::State& state) {
    Fixture f(int(state.range(0)));
    ChatListController list(*f.scope);
    spinUntil([&] { return list.model()->rowCount() == f.conversations; });
    std::vector<double> search, clear;
    int n = 0;
    for (auto _ : state) {
        const QString query = QStringLiteral("person_%1").arg(f.conversations - 1 - (n++ % 7));
        QElapsedTimer t;
        t.start();
        list.setQuery(query);
        spinUntil([&] { return list.model()->rowCount() == 1; });
        search.push_back(double(t.nsecsElapsed()) / 1e6);
        t.restart();
        list.setQuery(QString());
        spinUntil([&] { return list.model()->rowCount() == f.conversations; });
        clear.push_back(double(t.nsecsElapsed()) / 1e6);
        state.SetIterationTime((search.back() + clear.back()) / 1e3);
    }
    state.counters["search_ms"] = median(search);
    state.counters["clear_ms"] = median(clear);
    if (f.conversations == 10000) state.counters["goal_ms_each"] = 10;
}
BENCHMARK(BM_ChatListSearchAndClear)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

void BM_ChatListIncomingMessageToRow(benchmark::State& state) {
    Fixture f(1000);
    const int kConversations = f.conversations;
    ChatListController list(*f.scope);
    spinUntil([&] { return list.model()->rowCount() == kConversations; });
    AppDatabase& db = f.scope->database();
    int n = 0;
    for (auto _ : state) {
        // The oldest chat hears from its peer, as the incoming chain stores it: one write.
        const QString conv = QStringLiteral("conv-%1").arg(n % kConversations);
        const QString id = QStringLiteral("incoming-%1").arg(n);
        const qint64 at = kStart + kConversations * kMessages + n;
        ++n;
        LocalConversationsCompanion touched;
        touched.updatedAt = QDateTime::fromSecsSinceEpoch(at, Qt::UTC);
        std::function<void(Transaction&)> store = [&](Transaction& tx) {
            db.localMessages.insert(tx, LocalMessagesCompanion::insert(id, conv, QStringLiteral("device"),
                                                                       QByteArray("new ") + id.toUtf8(),
                                                                       QDateTime::fromSecsSinceEpoch(at, Qt::UTC)));
            db.localConversations.update(tx, LocalConversationsTable::id.eq(conv), touched);
        };
        await(db.transaction(store));
        const QString expected = QStringLiteral("new ") + id;
        spinUntil([&] {
            const auto& rows = list.model()->entries();
            return !rows.empty() && rows.front().subtitle == expected;
        });
    }
}
BENCHMARK(BM_ChatListIncomingMessageToRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

void BM_ChatListResidentMemory(benchmark::State& state) {
    Fixture f(int(state.range(0)));
    for (auto _ : state) {
        const qint64 before = residentKb();
        auto list = std::make_unique<ChatListController>(*f.scope);
        spinUntil([&] { return list->model()->rowCount() == f.conversations; });
        // What stays once the read has settled.
        QElapsedTimer settle;
        settle.start();
        spinUntil([&] { return settle.elapsed() > 500; });
        state.counters["list_added_MB"] = double(residentKb() - before) / 1024.0;
    }
}
BENCHMARK(BM_ChatListResidentMemory)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
