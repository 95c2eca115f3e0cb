// The REST client's answer mappers over any body the service sends: the first byte picks the call,
// the second the status, the rest is the body, served by a real HTTP server. A call either maps the
// answer or fails with the client's own errors; nothing crashes or allocates without bound.
#include "network/api_client.h"
#include "test_server.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/support.h"

#include <QCoreApplication>

#include <cstdint>
#include <functional>
#include <new>

using namespace velmor;

namespace {

test::TestServer* server = nullptr;
ApiClient* api = nullptr;
int status = 200;
QByteArray body;

Session session() {
    return Session{QStringLiteral("u-1"), QStringLiteral("ann"), QStringLiteral("Ann"), QStringLiteral("d-1"),
                   QStringLiteral("tok"), false};
}

template <typename T>
void call(QCoro::Task<T>&& task) {
    (void)test::runTask(std::move(task));
}
void call(QCoro::Task<void>&& task) { test::runTask(std::move(task)); }

const std::vector<std::function<void()>>& calls() {
    static const std::vector<std::function<void()>> all = {
        [] { call(api->authConfig()); },
        [] { call(api->authStart(QStringLiteral("email"), QStringLiteral("a@example.org"))); },
        [] { call(api->authVerify(QStringLiteral("ch-1"), QStringLiteral("123456"))); },
        [] { call(api->fetchMe(session())); },
        [] { call(api->searchUsers(session(), QStringLiteral("an"))); },
        [] { call(api->createDeviceLinkCode(session())); },
        [] { call(api->listConversations(session())); },
        [] { call(api->listConversationMembers(session(), QStringLiteral("c-1"))); },
        [] { call(api->listEnvelopes(session(), QStringLiteral("c-1"))); },
        [] { call(api->fetchPrekeyBundle(session(), QStringLiteral("bob"))); },
        [] { call(api->fetchPeerIdentityKey(session(), QStringLiteral("bob"))); },
        [] { call(api->uploadIntent(session(), QStringLiteral("image/png"), 10)); },
        [] { call(api->backupUploadIntent(session(), 10)); },
        [] { call(api->listBackups(session())); },
        [] { call(api->updateDisplayName(session(), QStringLiteral("Ann"))); },
        [] { call(api->createDm(session(), QStringLiteral("bob"))); },
        [] { call(api->patchConversation(session(), QStringLiteral("c-1"), QStringLiteral("t"))); },
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    new QCoreApplication(*argc, *argv);
    server = new test::TestServer;
    server->handler = [](const test::TestRequest&) { return test::TestResponse::json(status, body); };
    static test::MemorySecretStore secrets;
    api = new ApiClient(secrets, server->baseUrl(), QStringList{});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const int kStatuses[] = {200, 200, 200, 201, 400, 401, 403, 404, 409, 413, 429, 500};
    const auto& all = calls();
    const auto& pick = all[data[0] % all.size()];
    status = kStatuses[data[1] % std::size(kStatuses)];
    body = QByteArray(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    try {
        pick();
    } catch (const std::bad_alloc&) {
        __builtin_trap();
    } catch (const std::exception&) {
        // The client's refusals and the service's errors, mapped.
    }
    return 0;
}
