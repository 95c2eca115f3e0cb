// A flood of 1,000,000 envelopes over the cloud socket into the messaging engine's incoming chain,
// from a service in a child process (this program, run with --flood-serve) that writes as fast as
// the connection takes its bytes. The engine runs without a signed-in session, so each envelope
// becomes a stored failure row of one conversation: the chain's ordinary work for an envelope it
// cannot open. Figures: the peak resident size above the settled size before the flood (Linux:
// VmHWM after clear_refs), the resident size left once the flood has drained, and the rate.
// Target: at most +64 MiB at the peak, and the memory given back once drained (under +16 MiB).

#include "data/local/app_database.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "transport/cloud_transport.h"
#include "transport/control_frames.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

using namespace velmor;
using velmor::test::runTask;

namespace {

constexpr int kEnvelopes = 1000000;
constexpr double kTargetMiB = 64.0;
constexpr double kDrainedTargetMiB = 16.0;
const QString kConversation = QStringLiteral("c-flood");

qint64 statusKiB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

QString envelopeId(int n) { return QStringLiteral("e-%1").arg(n, 7, 10, QLatin1Char('0')); }

// ---- the service, in the child process ----

// Answers the REST calls of a start with empty answers, upgrades /v1/ws, and once the client has
// written anything on the socket sends `total` envelope frames, only as fast as the connection
// drains.
class FloodService : public QTcpServer {
public:
    explicit FloodService(int total) : m_total(total) {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, s, [this, s] { onData(s); });
                connect(s, &QTcpSocket::bytesWritten, s, [this, s] { pump(s); });
                connect(s, &QTcpSocket::disconnected, s, [this, s] {
                    m_streams.erase(s);
                    s->deleteLater();
                });
            }
        });
    }

private:
    struct Stream {
        QByteArray head;
        bool upgraded = false;
        bool flooding = false;
        int sent = 0;
    };

    void onData(QTcpSocket* s) {
        Stream& st = m_streams[s];
        if (st.upgraded) {
            s->readAll();  // the client's first frame starts the flood
            if (!st.flooding) {
                st.flooding = true;
                pump(s);
            }
            return;
        }
        st.head += s->readAll();
        const int end = st.head.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray requestLine = st.head.left(st.head.indexOf("\r\n"));
        if (requestLine.startsWith("GET /v1/ws ")) {
            QByteArray key;
            for (const QByteArray& line : st.head.split('\n'))
                if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64();
            st.upgraded = true;
            s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            return;
        }
        const QByteArray body = requestLine.startsWith("GET /v1/conversations ") ? R"({"conversations":[]})" : "{}";
        const QByteArray status = body.size() > 2 ? "200 OK" : "404 Not Found";
        s->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        s->disconnectFromHost();
    }

    static QByteArray textFrame(const QByteArray& payload) {
        QByteArray f;
        f.append(char(0x81));
        if (payload.size() < 126) {
            f.append(char(payload.size()));
        } else {
            f.append(char(126));
            f.append(char((payload.size() >> 8) & 0xff));
            f.append(char(payload.size() & 0xff));
        }
        return f + payload;
    }

    void pump(QTcpSocket* s) {
        auto it = m_streams.find(s);
        if (it == m_streams.end() || !it->second.flooding) return;
        Stream& st = it->second;
        const QByteArray created = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        // Only what the connection takes: the rest waits here, not in the client.
        while (s->state() == QAbstractSocket::ConnectedState && st.sent < m_total && s->bytesToWrite() < 1024 * 1024) {
            QByteArray batch;
            for (int i = 0; i < 1000 && st.sent < m_total; ++i, ++st.sent) {
                batch += textFrame(R"({"type":"envelope","id":")" + envelopeId(st.sent).toUtf8() +
                                   R"(","ciphertext":"AQID","sender_device_id":"d-peer","conversation_id":")" +
                                   kConversation.toUtf8() + R"(","created_at_unix_ms":)" + created + "}");
            }
            s->write(batch);
        }
        if (st.sent == m_total && !m_reported) {
            m_reported = true;
            std::printf("sent\n");
            std::fflush(stdout);
        }
    }

    int m_total;
    bool m_reported = false;
    std::map<QTcpSocket*, Stream> m_streams;
};

int serve(int total) {
    FloodService service(total);
    std::printf("%d\n", int(service.serverPort()));
    std::fflush(stdout);
    // Ends when its parent kills it.
    return QCoreApplication::exec();
}

// ---- the client: this process ----

void BM_CloudFlood1M(benchmark::State& state) {
    for (auto _ : state) {
        QProcess service;
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(QCoreApplication::applicationFilePath(), {"--flood-serve", QString::number(kEnvelopes)});
        if (!service.waitForReadyRead(10000)) {
            state.SkipWithError("the flood service did not start");
            return;
        }
        const int port = service.readLine().trimmed().toInt();
        bool sentAll = false;
        QObject::connect(&service, &QProcess::readyReadStandardOutput, [&] {
            if (service.readAllStandardOutput().contains("sent")) sentAll = true;
        });

        QTemporaryDir dir;
        test::MemorySecretStore secrets;
        ProviderScopeConfig config;
        config.apiBase = QStringLiteral("http://127.0.0.1:%1").arg(port);
        config.appDataFolder = dir.path();
        config.secrets = &secrets;
        auto scope = std::make_unique<ProviderScope>(config);
        AppDatabase& db = scope->database();
        const Session session{"u-bench", "bench", "Bench", "d-bench", "tok-bench", false};
        runTask(scope->messaging().start(session));
        CloudTransport* transport = scope->messaging().cloudTransport();
        if (!transport || !transport->socketConnected()) {
            state.SkipWithError("the socket did not open");
            return;
        }
        test::spinUntil([] { return false; }, std::chrono::milliseconds(500));  // settle
        const qint64 idle = statusKiB("VmRSS:");
        resetPeak();

        QElapsedTimer elapsed;
        elapsed.start();
        transport->sendControl(typingFrame(kConversation));
        const QString last = envelopeId(kEnvelopes - 1);
        bool stored = false;
        qint64 worst = 0;
        while (!stored && elapsed.elapsed() < 600000) {
            test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
            worst = std::max(worst, statusKiB("VmHWM:"));
            if (sentAll) stored = runTask(db.localMessages.selectByKey(last)).has_value();
        }
        const double seconds = double(elapsed.elapsed()) / 1000.0;
        worst = std::max(worst, statusKiB("VmHWM:"));
        test::spinUntil([] { return false; }, std::chrono::milliseconds(500));
        const qint64 after = statusKiB("VmRSS:");

        const double peakMiB = double(worst - idle) / 1024.0;
        state.counters["peak_above_idle_MiB"] = peakMiB;
        state.counters["drained_above_idle_MiB"] = double(after - idle) / 1024.0;
        state.counters["envelopes_per_s"] = seconds > 0 ? kEnvelopes / seconds : 0;
        // Also when the run is marked failed below, which hides the counters.
        std::fprintf(stderr, "peak above idle %.1f MiB, drained %.1f MiB, %.1f s\n", peakMiB,
                     double(after - idle) / 1024.0, seconds);
        runTask(scope->messaging().stop());
        runTask(scope->dispose());
        service.kill();
        service.waitForFinished(5000);
        if (!stored) state.SkipWithError("not every envelope was stored");
        else if (peakMiB > kTargetMiB) state.SkipWithError("the flood took more than 64 MiB");
        else if (double(after - idle) / 1024.0 > kDrainedTargetMiB) state.SkipWithError("the flood's memory stayed");
    }
}

}  // namespace

BENCHMARK(BM_CloudFlood1M)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--flood-serve") == 0) return serve(std::atoi(argv[2]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
