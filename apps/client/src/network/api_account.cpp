/*
 * Carries out account, profile, device and push-token operations as REST calls under the caller's
 * session. Most methods build an optional JSON body, await authedJson and read the answer with the
 * api_reading helpers; uploadAvatar sends raw bytes and therefore fills a Call itself for authed.
 * Mapping::mapped turns HTTP failures into ApiException, while Mapping::raw lets HttpClientError
 * reach the caller. fetchMe also changes the client: it stores the upload limit that later bounds
 * media answers.
 */
#include "network/api_client.h"

#include "network/api_reading.h"
#include "velmor/domain/username.h"

namespace velmor {

using namespace api_reading;
using namespace std::chrono_literals;

// ---- account and devices ----

QCoro::Task<void> ApiClient::logout(Session session) {
    // This tells the service alone. The session in the secret store stays until clearSession is
    // called.
    co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/auth/logout"), std::nullopt, Mapping::raw);
}

QCoro::Task<MeProfile> ApiClient::fetchMe(Session session) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET", QStringLiteral("/v1/me"), std::nullopt,
                                               Mapping::mapped);
    const OrderedJson a = bodyObject(r.body);
    const OrderedJson& user = reqObject(a, "user");
    optText(user, "id");
    optText(user, "username");
    MeProfile me;
    me.displayName = reqText(user, "display_name");
    me.hasAvatar = optBool(user, "has_avatar").value_or(false);
    if (const OrderedJson* list = optList(a, "bindings")) {
        for (const OrderedJson& b : *list) {
            // An entry of the wrong type is reported through badMember rather than skipped, so a
            // damaged list is not shown as a shorter one.
            if (!b.is_object()) badMember("bindings", "a list of objects");
            me.bindings.append({optText(b, "type").value_or(QString()), optText(b, "masked").value_or(QString())});
        }
    }
    if (const OrderedJson* list = optList(a, "devices")) {
        for (const OrderedJson& d : *list) {
            if (!d.is_object()) badMember("devices", "a list of objects");
            DeviceInfo device;
            device.id = reqText(d, "id");
            device.name = optText(d, "name").value_or(QStringLiteral("device"));
            device.current = optBool(d, "current").value_or(false);
            // A missing or unreadable time leaves lastSeen at its default and the device still
            // appears in the list. A time that parses is converted to UTC.
            if (auto seen = optText(d, "last_seen"))
                if (auto date = parseDate(*seen)) device.lastSeen = date->toUTC();
            me.devices.append(device);
        }
    }
    // The default stands unless the service names a positive number, and kMaxUploadLimitBytes caps
    // what it names. An answer of 0 keeps 104857600; if 52428800 lies within the cap it is taken,
    // and maxMediaAnswerBytes then gives 52428816. The member is set after the whole answer has
    // been read, so a malformed profile leaves the earlier limit in force.
    me.maxUploadBytes = kDefaultMaxUploadBytes;
    if (const OrderedJson* media = optObject(a, "media"))
        if (auto max = optInt(*media, "max_upload_bytes"); max && *max > 0)
            me.maxUploadBytes = std::min(*max, kMaxUploadLimitBytes);
    // Media answers are bounded by the limit the service names for uploads.
    m_maxUploadBytes = me.maxUploadBytes;
    co_return me;
}

// Returns the name from the service's answer, not the argument, so callers should show the result.
// The name is trimmed but not checked for being empty.
QCoro::Task<QString> ApiClient::updateDisplayName(Session session, QString name) {
    OrderedJson body = OrderedJson::object();
    body["display_name"] = s(name.trimmed());
    const HttpResponse r =
        co_await authedJson(std::move(session), "PATCH", QStringLiteral("/v1/me"), body, Mapping::mapped);
    const OrderedJson a = bodyObject(r.body);
    co_return reqText(reqObject(a, "user"), "display_name");
}

// The username goes into the body trimmed but not normalized, unlike in searchUsers. The locally
// saved session is not touched here.
QCoro::Task<void> ApiClient::deleteAccount(Session session, QString username) {
    OrderedJson body = OrderedJson::object();
    body["username"] = s(username.trimmed());
    co_await authedJson(std::move(session), "DELETE", QStringLiteral("/v1/me"), body, Mapping::mapped);
}

QCoro::Task<void> ApiClient::uploadAvatar(Session session, QByteArray bytes, QString contentType) {
    // Checked before any request is made: 2097152 bytes pass, 2097153 fail with StateError.
    if (bytes.size() > kMaxAvatarBytes) throw StateError(QStringLiteral("Avatar must be under 2 MB"));
    // The fields are filled by position, so their order must follow the Call struct; jsonCall
    // stays false, which selects the binary branch in authed. A null content type is replaced by a
    // non-null string because authed attaches the bytes only when the type is not null.
    Call call{"PUT", QStringLiteral("/v1/me/avatar"), std::nullopt, std::move(bytes),
              contentType.isNull() ? QStringLiteral("") : contentType, {15s, 60s, 60s, m_options.avatarDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::raw);
}

QCoro::Task<void> ApiClient::deleteAvatar(Session session) {
    co_await authedJson(std::move(session), "DELETE", QStringLiteral("/v1/me/avatar"), std::nullopt, Mapping::raw);
}

QCoro::Task<std::optional<QByteArray>> ApiClient::fetchUserAvatar(Session session, QString userId) {
    // The task is handed over before it is awaited, so avatarBytes meets a failure as well as an
    // answer and can turn a 404 into nothing. Mapping::raw keeps that failure an HttpClientError.
    co_return co_await avatarBytes(authedJson(std::move(session), "GET",
                                              QStringLiteral("/v1/users/%1/avatar").arg(encodePathSegment(userId)),
                                              std::nullopt, Mapping::raw));
}

QCoro::Task<QList<UserSearchHit>> ApiClient::searchUsers(Session session, QString query) {
    const QString q = VelmorUsername::normalize(query);
    // The length is that of the normalized text, so input that shrinks below two characters gives
    // an empty result without a request.
    if (q.size() < 2) co_return QList<UserSearchHit>{};
    // The query is typed text: encoded whole, so "&", "+" or "#" cannot change the request.
    const HttpResponse r = co_await authedJson(std::move(session), "GET",
                                               QStringLiteral("/v1/users/search?q=") + encodePathSegment(q),
                                               std::nullopt, Mapping::raw);
    QList<UserSearchHit> hits;
    // A hit without an id or username fails the whole search; a missing display name becomes a
    // null string.
    for (const OrderedJson& u : objectList(bodyObject(r.body), "users"))
        hits.append({reqText(u, "id"), reqText(u, "username"), optText(u, "display_name").value_or(QString())});
    co_return hits;
}

QCoro::Task<void> ApiClient::registerPushToken(Session session, QString token) {
    const QString t = token.trimmed();
    // Tested after trimming, so a token of spaces fails here and no request is sent.
    if (t.isEmpty()) throw ArgumentError(QStringLiteral("push_token must not be empty"));
    OrderedJson body = OrderedJson::object();
    body["push_token"] = s(t);
    co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/devices/push-token"), body, Mapping::raw);
}

QCoro::Task<void> ApiClient::revokeDevice(Session session, QString deviceId) {
    co_await authedJson(std::move(session), "DELETE", QStringLiteral("/v1/devices/") + encodePathSegment(deviceId),
                        std::nullopt, Mapping::raw);
}

QCoro::Task<DeviceLinkCode> ApiClient::createDeviceLinkCode(Session session) {
    const HttpResponse r = co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/devices/link-code"),
                                               std::nullopt, Mapping::mapped);
    const OrderedJson a = bodyObject(r.body);
    // The answer must hold link_token even though the result carries just qr_payload and the
    // lifetime.
    reqText(a, "link_token");
    DeviceLinkCode code;
    code.qrPayload = reqText(a, "qr_payload");
    code.expiresIn = optInt(a, "expires_in").value_or(300);
    co_return code;
}

}  // namespace velmor
