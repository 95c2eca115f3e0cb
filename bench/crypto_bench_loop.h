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
