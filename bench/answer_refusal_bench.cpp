// Peak memory while a 1 GiB answer from the service is refused: REST answers with and without a
// declared length (a JSON call and a media download) and WebSocket messages (one frame, and many
// small frames). The in-process server streams its bytes and never holds them. The figure is the
// peak resident size above the idle size before the call (Linux: VmHWM after clear_refs). Target:
// under 64 MiB above idle for the JSON call and the socket; a media download holds up to the
// service's upload limit by design before it can be refused.

#include "network/api_client.h"
#include "transport/cloud_transport.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <benchmark/benchmark.h>

#include <map>

using namespace velmor;
using velmor::test::runTask;

namespace {

constexpr qint64 kAnswerBytes = 1LL << 30;

// KiB from /proc/self/status.
qint64 statusKiB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts a new peak: VmHWM falls back to the current resident size.
void resetPeak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) f.write("5");
}

enum class Shape { declaredLength, chunked, wsOneFrame, wsManyFrames };

// Answers every request with kAnswerBytes of 'x', written as the socket drains.
class StreamingServer : public QTcpServer {
public:
    explicit StreamingServer(Shape shape) : m_shape(shape) {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                s->setParent(this);
                connect(s, &QTcpSocket::readyRead, s, [this, s] { onRequest(s); });
                connect(s, &QTcpSocket::bytesWritten, s, [this, s] { pump(s); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
    qint64 sentTotal() const {
        qint64 n = 0;
        for (const auto& [s, st] : m_streams) n += st.sent;
        return n;
    }

private:
    struct Stream {
        qint64 sent = 0;
        bool started = false;
        QByteArray head;
    };

    void onRequest(QTcpSocket* s) {
        Stream& st = m_streams[s];
        if (st.started) {
            s->readAll();
            return;
        }
        st.head += s->readAll();
        if (!st.head.contains("\r\n\r\n")) return;
        st.started = true;
        switch (m_shape) {
        case Shape::declaredLength:
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     QByteArray::number(kAnswerBytes) + "\r\n\r\n");
            break;
        case Shape::chunked:
            s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
            break;
        case Shape::wsOneFrame:
        case Shape::wsManyFrames: {
            QByteArray key;
            for (const QByteArray& line : st.head.split('\n'))
                if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
                    .toBase64();
            s->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
            if (m_shape == Shape::wsOneFrame) s->write(frameHeader(0x81, kAnswerBytes));
            break;
        }
        }
        pump(s);
    }

    // A server frame (unmasked) of `length` payload bytes.
    static QByteArray frameHeader(char first, qint64 length) {
        QByteArray h;
        h.append(first);
        h.append(char(127));
        for (int i = 7; i >= 0; --i) h.append(char((length >> (8 * i)) & 0xff));
        return h;
    }

    void pump(QTcpSocket* s) {
        auto it = m_streams.find(s);
        if (it == m_streams.end() || !it->second.started) return;
        Stream& st = it->second;
        constexpr qint64 piece = 64 * 1024;
        const QByteArray data(piece, 'x');
        while (s->state() == QAbstractSocket::ConnectedState && st.sent < kAnswerBytes && s->bytesToWrite() < 1024 * 1024) {
            switch (m_shape) {
            case Shape::chunked: s->write(QByteArray::number(piece, 16) + "\r\n" + data + "\r\n"); break;
            case Shape::wsManyFrames:
                // A text message of 64 KiB frames: the first opens it, the others continue it.
                s->write(frameHeader(st.sent == 0 ? 0x01 : 0x00, piece) + data);
                break;
            default: s->write(data); break;
            }
            st.sent += piece;
        }
    }

    Shape m_shape;
    std::map<QTcpSocket*, Stream> m_streams;
};

const Session kSession{"u1", "alice", "Alice", "d1", "tok", false};

void reportPeak(benchmark::State& state, qint64 idleKiB, qint64 peakKiB) {
    state.counters["peak_above_idle_MiB"] = double(peakKiB - idleKiB) / 1024.0;
}

template <typename Call>
void restRefusal(benchmark::State& state, Shape shape, Call call) {
    qint64 worst = 0, idle = 0;
    for (auto _ : state) {
        StreamingServer server(shape);
        test::MemorySecretStore store;
        ApiClient api(store, server.baseUrl(), {});
        idle = statusKiB("VmRSS:");
        resetPeak();
        bool refused = false;
        try {
            call(api);
        } catch (const std::exception&) {
            refused = true;
        }
        state.counters["sent_before_refusal_MiB"] = double(server.sentTotal()) / (1024.0 * 1024.0);
        worst = std::max(worst, statusKiB("VmHWM:"));
        if (!refused) state.SkipWithError("the answer was not refused");
    }
    reportPeak(state, idle, worst);
}

void BM_JsonCallDeclared1GiB(benchmark::State& state) {
    restRefusal(state, Shape::declaredLength, [](ApiClient& api) { runTask(api.fetchMe(kSession)); });
}
void BM_JsonCallChunked1GiB(benchmark::State& state) {
    restRefusal(state, Shape::chunked, [](ApiClient& api) { runTask(api.fetchMe(kSession)); });
}
void BM_MediaChunked1GiB(benchmark::State& state) {
    restRefusal(state, Shape::chunked, [](ApiClient& api) { runTask(api.getMediaContent(kSession, "m1")); });
}

void socketRefusal(benchmark::State& state, Shape shape) {
    qint64 worst = 0, idle = 0;
    for (auto _ : state) {
        StreamingServer server(shape);
        test::MemorySecretStore store;
        ApiClient api(store, server.baseUrl(), {});
        CloudTransport transport(api, kSession);
        bool lost = false, connected = false;
        QObject::connect(&transport, &CloudTransport::connectedChanged, [&](bool c) {
            if (c) connected = true;
            else lost = true;
        });
        idle = statusKiB("VmRSS:");
        resetPeak();
        runTask(transport.start());
        if (!connected || !test::spinUntil([&] { return lost; }, std::chrono::seconds(60)))
            state.SkipWithError("the message was not refused");
        worst = std::max(worst, statusKiB("VmHWM:"));
        server.close();
        runTask(transport.stop());
    }
    reportPeak(state, idle, worst);
}

void BM_SocketOneFrame1GiB(benchmark::State& state) { socketRefusal(state, Shape::wsOneFrame); }
void BM_SocketManyFrames1GiB(benchmark::State& state) { socketRefusal(state, Shape::wsManyFrames); }

}  // namespace

BENCHMARK(BM_JsonCallDeclared1GiB)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonCallChunked1GiB)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MediaChunked1GiB)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketOneFrame1GiB)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SocketManyFrames1GiB)->Iterations(2)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
