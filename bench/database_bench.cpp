// The window query over a large message table, and single-row inserts through the background
// connection. Figures are printed by Google Benchmark; nothing here fails on time. The statements
// run on the database thread, so every figure and rate is of real (wall-clock) time: the calling
// thread's CPU time leaves out the work it waits for.
#include "data/local/app_database.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

using namespace velmor;

namespace {

// Runs a task to completion on this thread's event loop.
template <typename T>
T await(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    std::exception_ptr error;
    auto driver = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        loop.quit();
    }();
    if (!result && !error) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

void await(QCoro::Task<void> task) {
    await([](QCoro::Task<void> t) -> QCoro::Task<int> {
        co_await std::move(t);
        co_return 0;
    }(std::move(task)));
}

QByteArray payload(int i) { return QByteArray(96, 'x') + QByteArray::number(i); }

constexpr int kConversations = 2000;
constexpr int kMessagesPerConversation = 100;

void BM_WindowQuery(benchmark::State& state) {
    QTemporaryDir dir;
    AppDatabase db(QDir(dir.path()).filePath(QStringLiteral("window.sqlite")));
    std::function<void(Transaction&)> fill = [&](Transaction& tx) {
        for (int c = 0; c < kConversations; ++c) {
            const QString conversation = QStringLiteral("conv-%1").arg(c);
            for (int m = 0; m < kMessagesPerConversation; ++m) {
                auto row = LocalMessagesCompanion::insert(QStringLiteral("%1-%2").arg(conversation).arg(m), conversation,
                                                          QStringLiteral("device"), payload(m),
                                                          QDateTime::fromSecsSinceEpoch(1700000000 + m, Qt::UTC));
                row.hiddenLocally = (m % 10 == 0);
                db.localMessages.insert(tx, row);
            }
        }
    };
    await(db.run<void>(std::move(fill), true));

    auto watch = db.watchRecentMessagesPerConversation();
    std::size_t rows = 0;
    for (auto _ : state) {
        QEventLoop loop;
        const int id = watch->listen(nullptr, [&](const std::vector<LocalMessage>& list) {
            rows = list.size();
            loop.quit();
        });
        loop.exec();
        watch->cancel(id);
    }
    state.counters["rows"] = double(rows);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(rows));
}
BENCHMARK(BM_WindowQuery)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_SingleRowInserts(benchmark::State& state) {
    QTemporaryDir dir;
    AppDatabase db(QDir(dir.path()).filePath(QStringLiteral("inserts.sqlite")));
    await(db.customSelect(QStringLiteral("SELECT 1")));  // open and create outside the timing
    constexpr int kInserts = 10000;
    int next = 0;
    for (auto _ : state) {
        for (int i = 0; i < kInserts; ++i, ++next) {
            auto row = LocalMessagesCompanion::insert(QStringLiteral("m-%1").arg(next), QStringLiteral("conv-%1").arg(next % 50),
                                                      QStringLiteral("device"), payload(next),
                                                      QDateTime::fromSecsSinceEpoch(1700000000 + next, Qt::UTC));
            await(db.localMessages.insert(row));
        }
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * kInserts);
}
BENCHMARK(BM_SingleRowInserts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
