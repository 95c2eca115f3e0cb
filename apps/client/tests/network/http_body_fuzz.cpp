// The HTTP client's body reader over whatever a server writes back: the first two bytes set the
// request's cap, the rest is the raw answer (status line, headers, body) on a real socket. Every
// answer ends in a response within the cap or in an HttpClientError, never a crash, a read past the
// cap or an allocation for a length only declared.
#include "network/http_client.h"
#include "test_server.h"
#include "velmor/test/support.h"

#include <QCoreApplication>

#include <cstdint>
#include <new>

using namespace velmor;

namespace {

test::TestServer* server = nullptr;
QByteArray answer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    server = new test::TestServer;
    server->raw = [](QSslSocket& socket, const test::TestRequest&) {
        socket.write(answer);
        socket.disconnectFromHost();
        return true;
    };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const qint64 cap = 1 + (qint64(data[0]) | qint64(data[1]) << 8) * 16;
    answer = QByteArray(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    static HttpClient client;
    HttpRequest request;
    request.url = QUrl(server->baseUrl() + QStringLiteral("/v1/fuzz"));
    request.maxResponseBytes = cap;
    request.timeouts.deadline = std::chrono::seconds(2);
    try {
        const HttpResponse response = test::runTask(client.send(request));
        if (response.body.size() > cap) __builtin_trap();
        if (response.statusCode < 200 || response.statusCode > 299) __builtin_trap();
    } catch (const HttpClientError& e) {
        if (e.body().size() > cap) __builtin_trap();
    } catch (const std::bad_alloc&) {
        __builtin_trap();
    }
    return 0;
}
