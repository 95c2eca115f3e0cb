// Media cipher throughput, printed beside OpenSSL's own AES-256-GCM speed measured in the same run
// on the same machine. The target is at least 0.8 of it; the figure is information, never a failure.

#include "velmor/crypto/media_cipher.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <string>

namespace {

using namespace velmor::crypto;

constexpr qsizetype kCompareSize = 1 << 20;

void BM_MediaEncrypt(benchmark::State& state) {
    const QByteArray file(static_cast<qsizetype>(state.range(0)), 'f');
    for (auto _ : state) {
        MediaCiphertext c = MediaCipher::encryptBlocking(file);
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MediaDecrypt(benchmark::State& state) {
    const MediaCiphertext c = MediaCipher::encryptBlocking(QByteArray(static_cast<qsizetype>(state.range(0)), 'f'));
    for (auto _ : state) {
        QByteArray p = MediaCipher::decryptBlocking(c.bytes, c.material);
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_MediaEncrypt)->Arg(16 << 10)->Arg(kCompareSize)->Arg(16 << 20);
BENCHMARK(BM_MediaDecrypt)->Arg(16 << 10)->Arg(kCompareSize)->Arg(16 << 20);

// Keeps the encryption rate of the comparison size while printing as usual.
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    double encryptBytesPerSecond = 0;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            if (run.benchmark_name() == "BM_MediaEncrypt/" + std::to_string(kCompareSize)) {
                auto it = run.counters.find("bytes_per_second");
                if (it != run.counters.end()) encryptBytesPerSecond = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// OpenSSL's EVP AES-256-GCM rate at the same block size, in bytes per second; 0 when unavailable.
double opensslBytesPerSecond() {
    QProcess p;
    p.start(QStringLiteral("openssl"), {QStringLiteral("speed"), QStringLiteral("-evp"), QStringLiteral("aes-256-gcm"),
                                        QStringLiteral("-seconds"), QStringLiteral("1"), QStringLiteral("-bytes"),
                                        QString::number(kCompareSize), QStringLiteral("-mr")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return 0;
    // Machine-readable result line: "+F:<n>:<cipher>:<bytes per second>".
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("+F:")) continue;
        const QList<QByteArray> parts = line.trimmed().split(':');
        if (parts.size() >= 4) return parts.last().toDouble();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CapturingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double ours = reporter.encryptBytesPerSecond;
    const double reference = opensslBytesPerSecond();
    std::printf("\nmedia cipher encrypt, 1 MiB: %.0f MB/s\n", ours / 1e6);
    if (reference > 0 && ours > 0)
        std::printf("openssl speed -evp aes-256-gcm, 1 MiB: %.0f MB/s; ratio %.2f (target >= 0.80)\n", reference / 1e6,
                    ours / reference);
    else
        std::printf("openssl speed -evp aes-256-gcm: not available, no ratio\n");
    return 0;
}
