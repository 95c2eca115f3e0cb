#include "network/api_client.h"

#include "network/api_reading.h"
#include "velmor/domain/username.h"

namespace velmor {

using namespace api_reading;
using namespace std::chrono_literals;

// ---- keys ----

QCoro::Task<void> ApiClient::uploadPrekeys(Session session, std::vector<OrderedJson> oneTimeForms,
                                           OrderedJson kyberForm, OrderedJson signedForm) {
    OrderedJson body = OrderedJson::object();
    body["keys"] = OrderedJson::array();
    for (OrderedJson& form : oneTimeForms) body["keys"].push_back(std::move(form));
    body["signed_prekey"] = std::move(signedForm);
    body["kyber_prekey"] = std::move(kyberForm);
    co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/keys/prekeys"), body, Mapping::raw);
}

QCoro::Task<OrderedJson> ApiClient::fetchPrekeyBundle(Session session, QString username) {
    const HttpResponse r = co_await authedJson(
        std::move(session), "GET", QStringLiteral("/v1/keys/prekeys/") + encodePathSegment(username.toLower()),
        std::nullopt, Mapping::raw);
    co_return bodyObject(r.body);
}

QCoro::Task<QByteArray> ApiClient::fetchPeerIdentityKey(Session session, QString username) {
    const HttpResponse r = co_await authedJson(
        std::move(session), "GET", QStringLiteral("/v1/keys/identity/") + encodePathSegment(username.toLower()),
        std::nullopt, Mapping::mapped);
    const OrderedJson a = bodyObject(r.body);
    const std::optional<QString> key = optText(a, "identity_key");
    if (!key || key->isEmpty()) throw StateError(QStringLiteral("peer identity unavailable"));
    auto bytes = decodeBase64Strict(key->toLatin1());
    if (!bytes) throw FormatError(QStringLiteral("unexpected answer: \"identity_key\" is not Base64"));
    co_return *bytes;
}

}  // namespace velmor
