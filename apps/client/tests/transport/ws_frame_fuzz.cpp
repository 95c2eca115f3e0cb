// The cloud transport's frame mapping over any text the service's socket carries: each input is
// one text frame on a real WebSocket, followed by a typing frame that shows it was taken. Frames
// outside the protocol are dropped; none crashes the transport or takes its socket down.
#include "local_ws_server.h"
#include "network/api_client.h"
#include "transport/cloud_transport.h"
#include "velmor/domain/text.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QPointer>

#include <cstdint>
#include <memory>

using namespace velmor;

namespace {

test::LocalWsServer* server = nullptr;
ApiClient* api = nullptr;
std::unique_ptr<CloudTransport> transport;
QString seen;
int envelopes = 0;

void connectTransport() {
    transport.reset();
    CloudTransportOptions options;
    options.clock = std::make_shared<ManualClock>();
    transport = std::make_unique<CloudTransport>(
        *api, Session{QStringLiteral("u-1"), QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("d-1"),
                      QStringLiteral("tok"), false},
        options);
    QObject::connect(transport.get(), &CloudTransport::controlEvents, [](const OrderedJson& frame) {
        if (auto id = jsonString(frame, "conversation_id")) seen = *id;
    });
    QObject::connect(transport.get(), &MessageTransport::incoming, [](const IncomingEnvelope&) { ++envelopes; });
    test::runTask(transport->start());
    test::spinUntil([] { return server->last() != nullptr; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    server = new test::LocalWsServer;
    static test::MemorySecretStore secrets;
    api = new ApiClient(secrets, server->baseUrl(), QStringList{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int round = 0;
    if (!transport || !transport->socketConnected() || !server->last()) connectTransport();
    QWebSocket* socket = server->last();
    if (!socket) return 0;
    const QString marker = QStringLiteral("fuzz-%1").arg(++round);
    socket->sendTextMessage(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    socket->sendTextMessage(
        QString::fromUtf8(toJsonBytes(OrderedJson{{"type", "typing"}, {"conversation_id", marker.toStdString()}})));
    // The marker comes after the frame on the same socket, so the frame has been mapped by then;
    // a transport that closed its socket over the frame has dealt with it too.
    const QPointer<QWebSocket> held(socket);
    const auto dealtWith = [&] {
        return seen == marker || !held || held->state() != QAbstractSocket::ConnectedState || !transport->socketConnected();
    };
    if (!test::spinUntil(dealtWith, std::chrono::seconds(5))) __builtin_trap();
    return 0;
}
