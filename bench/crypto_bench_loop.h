#pragma once

#include <QCoreApplication>
#include <QCoroTask>

#include <benchmark/benchmark.h>

// Benchmarks of coroutine APIs run on a real event loop, as the application does.
#define VELMOR_BENCH_MAIN_WITH_LOOP()                      \
    int main(int argc, char** argv) {                      \
        QCoreApplication app(argc, argv);                  \
        benchmark::Initialize(&argc, argv);                \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        benchmark::RunSpecifiedBenchmarks();               \
        benchmark::Shutdown();                             \
        return 0;                                          \
    }

template <typename T>
T runOnLoop(QCoro::Task<T>&& task) {
    return QCoro::waitFor(std::move(task));
}

#include "velmor/domain/secret_store.h"

#include <map>

// Answers at once and keeps nothing else: the vault's own file cost is measured with the vault.
class InstantSecretStore final : public velmor::VelmorSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override {
        auto it = m_values.find(key);
        co_return it == m_values.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<void> write(QString key, std::optional<QString> value) override {
        if (value)
            m_values[key] = *value;
        else
            m_values.erase(key);
        co_return;
    }
    QCoro::Task<void> remove(QString key) override { co_await write(std::move(key), std::nullopt); }
    QCoro::Task<void> deleteAll() override {
        m_values.clear();
        co_return;
    }

private:
    std::map<QString, QString> m_values;
};
