#include "network/api_client.h"

#include "config/run_config.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/security_policy.h"
#include "velmor/domain/username.h"

#include <cmath>
#include <limits>

namespace velmor {

using namespace std::chrono_literals;

namespace {

const QString kTokenKey = QStringLiteral("velmor.device_token");
const QString kSessionKey = QStringLiteral("velmor.session_json");

// Reading the service's JSON. A required member must be there with its type; an optional one may be
// missing or null; any member of the wrong type fails with a FormatError.
[[noreturn]] void badMember(const char* key, const char* what) {
    throw FormatError(QStringLiteral("unexpected answer: \"%1\" is not %2").arg(QLatin1String(key), QLatin1String(what)));
}

const OrderedJson* member(const OrderedJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<QString> optText(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) badMember(key, "text");
    return QString::fromStdString(v->get_ref<const std::string&>());
}

QString reqText(const OrderedJson& object, const char* key) {
    auto v = optText(object, key);
    if (!v) badMember(key, "text");
    return *v;
}

std::optional<bool> optBool(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) badMember(key, "a truth value");
    return v->get<bool>();
}

// Numbers read as integers take their integer part.
std::optional<qint64> optInt(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                 : static_cast<qint64>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) badMember(key, "a usable number");
        return static_cast<qint64>(d);
    }
    badMember(key, "a number");
}

const OrderedJson* optObject(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (v && !v->is_object()) badMember(key, "an object");
    return v;
}

const OrderedJson& reqObject(const OrderedJson& object, const char* key) {
    const OrderedJson* v = optObject(object, key);
    if (!v) badMember(key, "an object");
    return *v;
}

const OrderedJson* optList(const OrderedJson& object, const char* key) {
    const OrderedJson* v = member(object, key);
    if (v && !v->is_array()) badMember(key, "a list");
    return v;
}

// Takes the answer by value and moves the items out: a copy of an outside value would walk it
// recursively.
std::vector<OrderedJson> objectList(OrderedJson object, const char* key) {
    std::vector<OrderedJson> out;
    if (optList(object, key)) {
        OrderedJson& list = object[key];
        out.reserve(list.size());
        for (OrderedJson& item : list) {
            if (!item.is_object()) badMember(key, "a list of objects");
            out.push_back(std::move(item));
        }
    }
    return out;
}

OrderedJson bodyObject(const AnswerBody& body) {
    if (body.isEmpty()) throw FormatError(QStringLiteral("unexpected answer: no body"));
    // A large answer was read off this thread already.
    JsonObjectReading read;
    if (auto ahead = body.takeJsonObject()) read = std::move(*ahead);
    else read.value = parseJsonObject(body, &read.error);
    if (read.error == JsonReadError::tooDeep)
        throw FormatError(QStringLiteral("unexpected answer: ") + jsonReadErrorText(read.error));
    if (!read.value) throw FormatError(QStringLiteral("unexpected answer: not a JSON object"));
    return std::move(*read.value);
}

// An empty body reads as an empty object.
OrderedJson bodyObjectOrEmpty(const AnswerBody& body) {
    if (body.isEmpty()) return OrderedJson::object();
    return bodyObject(body);
}

std::optional<QDateTime> parseDate(const QString& text) {
    if (text.isEmpty()) return std::nullopt;
    QString t = text.trimmed();
    if (t.size() > 10 && t.at(10) == QLatin1Char(' ')) t[10] = QLatin1Char('T');
    QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!d.isValid()) return std::nullopt;
    return d;
}

std::string s(const QString& text) { return text.toStdString(); }

Session sessionFromAuthPayload(const OrderedJson& answer) {
    const OrderedJson& user = reqObject(answer, "user");
    const OrderedJson& device = reqObject(answer, "device");
    Session session;
    session.userId = reqText(user, "id");
    session.username = reqText(user, "username");
    session.displayName = reqText(user, "display_name");
    session.deviceId = reqText(device, "id");
    session.deviceToken = reqText(answer, "device_token");
    session.hasAvatar = false;
    return session;
}

QPair<QByteArray, QByteArray> header(const char* name, const QByteArray& value) { return {QByteArray(name), value}; }


}  // namespace

QString encodePathSegment(const QString& segment) { return QString::fromLatin1(QUrl::toPercentEncoding(segment)); }

ApiClient::ApiClient(VelmorSecretStore& secrets) : ApiClient(secrets, kApiBase(), SecurityPolicy::tlsPins()) {}

ApiClient::ApiClient(VelmorSecretStore& secrets, QString baseUrl, QStringList pins, ApiClientOptions options)
    : m_secrets(secrets), m_baseUrl(std::move(baseUrl)), m_pinList(std::move(pins)), m_options(std::move(options)) {
    if (!m_options.clock) m_options.clock = Clock::system();
    const QUrl base(m_baseUrl);
    if (base.scheme() == QLatin1String("https")) m_pins = normalizedPinsOrThrowIfRequired(m_pinList);
    m_plain = newClient();
}

ApiClient::~ApiClient() = default;

std::unique_ptr<HttpClient> ApiClient::newClient() const {
    auto client = std::make_unique<HttpClient>(m_options.clock);
    if (m_pins) client->setPins(*m_pins);
    return client;
}

QUrl ApiClient::wsUrl() const {
    const QUrl base(m_baseUrl);
    QUrl ws;
    ws.setScheme(base.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    ws.setHost(base.host());
    if (base.port() != -1) ws.setPort(base.port());
    ws.setPath(QStringLiteral("/v1/ws"));
    return ws;
}

QUrl ApiClient::endpoint(const QString& path) const { return QUrl(m_baseUrl + path, QUrl::StrictMode); }

// ---- sessions ----

QCoro::Task<void> ApiClient::saveSession(Session session) {
    OrderedJson json = OrderedJson::object();
    json["userId"] = s(session.userId);
    json["username"] = s(session.username);
    json["displayName"] = s(session.displayName);
    json["deviceId"] = s(session.deviceId);
    json["hasAvatar"] = session.hasAvatar;
    co_await m_secrets.write(profileKey(kTokenKey), session.deviceToken);
    co_await m_secrets.write(profileKey(kSessionKey), QString::fromUtf8(toJsonBytes(json)));
}

QCoro::Task<std::optional<Session>> ApiClient::loadSession() {
    const std::optional<QString> json = co_await m_secrets.read(profileKey(kSessionKey));
    const std::optional<QString> token = co_await m_secrets.read(profileKey(kTokenKey));
    if (!json || !token) co_return std::nullopt;
    auto object = parseJsonObject(json->toUtf8());
    if (!object) throw FormatError(QStringLiteral("saved session is not a JSON object"));
    Session session;
    session.userId = reqText(*object, "userId");
    session.username = reqText(*object, "username");
    session.displayName = reqText(*object, "displayName");
    session.deviceId = reqText(*object, "deviceId");
    session.hasAvatar = optBool(*object, "hasAvatar").value_or(false);
    session.deviceToken = *token;
    co_return session;
}

QCoro::Task<void> ApiClient::clearSession() {
    co_await m_secrets.remove(profileKey(kTokenKey));
    co_await m_secrets.remove(profileKey(kSessionKey));
}

// ---- request kinds ----

QCoro::Task<HttpResponse> ApiClient::signInCall(QByteArray method, QString path, std::optional<OrderedJson> body,
                                                Mapping mapping) {
    HttpRequest request;
    request.method = method;
    request.url = endpoint(path);
    request.timeouts = {10s, 20s, 20s, m_options.signInDeadline};
    request.maxResponseBytes = kMaxJsonAnswerBytes;
    request.readJsonObject = true;
    if (body) {
        request.headers.append(header("Content-Type", "application/json"));
        request.body = toJsonBytes(*body);
    }
    std::exception_ptr failure;
    try {
        co_return co_await m_plain->send(std::move(request));
    } catch (const HttpClientError&) {
        if (mapping == Mapping::raw) throw;
        failure = std::current_exception();
    }
    rethrowMapped(failure);
}

QCoro::Task<HttpResponse> ApiClient::authed(Session session, Call call, Mapping mapping) {
    HttpRequest request;
    request.method = call.method;
    request.url = endpoint(call.path);
    request.timeouts = call.timeouts;
    request.maxResponseBytes = call.maxAnswerBytes;
    request.headers.append(header("Authorization", "Bearer " + session.deviceToken.toUtf8()));
    request.readJsonObject = call.jsonCall;
    if (call.jsonCall) {
        // The JSON content type goes on every JSON call, with or without a body.
        request.headers.append(header("Content-Type", "application/json"));
        if (call.json) request.body = toJsonBytes(*call.json);
    } else if (!call.contentType.isNull()) {
        request.headers.append(header("content-type", call.contentType.toUtf8()));
        request.headers.append(header("content-length", QByteArray::number(call.binary.size())));
        request.body = call.binary;
    }
    // A client of its own for every authenticated call.
    std::unique_ptr<HttpClient> client = newClient();
    std::exception_ptr failure;
    try {
        co_return co_await client->send(std::move(request));
    } catch (const HttpClientError&) {
        if (mapping == Mapping::raw) throw;
        failure = std::current_exception();
    }
    rethrowMapped(failure);
}

QCoro::Task<HttpResponse> ApiClient::authedJson(Session session, QByteArray method, QString path,
                                                std::optional<OrderedJson> body, Mapping mapping) {
    Call call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.json = std::move(body);
    call.jsonCall = true;
    call.timeouts = {10s, 0ms, 20s, m_options.jsonDeadline};
    co_return co_await authed(std::move(session), std::move(call), mapping);
}

// ---- sign-in ----

QCoro::Task<AuthConfig> ApiClient::authConfig() {
    const HttpResponse r = co_await signInCall("GET", QStringLiteral("/v1/auth/config"), std::nullopt, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    AuthConfig config;
    config.allowOpenRegister = optBool(a, "allow_open_register").value_or(false);
    config.oauthEnabled = optBool(a, "oauth_enabled").value_or(false);
    config.phoneOtp = optBool(a, "phone_otp").value_or(false);
    if (const OrderedJson* list = optList(a, "oauth_providers")) {
        for (const OrderedJson& p : *list)
            config.oauthProviders.append(p.is_string() ? QString::fromStdString(p.get<std::string>())
                                                       : QString::fromStdString(p.dump()));
    }
    co_return config;
}

QCoro::Task<AuthStartResult> ApiClient::authStart(QString channel, QString destination) {
    OrderedJson body = OrderedJson::object();
    body["channel"] = s(channel);
    body["destination"] = s(destination.trimmed());
    const HttpResponse r = co_await signInCall("POST", QStringLiteral("/v1/auth/start"), body, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    AuthStartResult result;
    result.challengeId = reqText(a, "challenge_id");
    optText(a, "channel");
    optInt(a, "expires_in");
    result.devCode = optText(a, "dev_code");
    co_return result;
}

QCoro::Task<AuthVerifyResult> ApiClient::authVerify(QString challengeId, QString code) {
    OrderedJson body = OrderedJson::object();
    body["challenge_id"] = s(challengeId);
    body["code"] = s(code.trimmed());
    const HttpResponse r = co_await signInCall("POST", QStringLiteral("/v1/auth/verify"), body, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    AuthVerifyResult result;
    result.accountProof = reqText(a, "account_proof");
    optText(a, "channel");
    optInt(a, "expires_in");
    co_return result;
}

QCoro::Task<Session> ApiClient::signInAndSave(QString path, OrderedJson body) {
    const HttpResponse r = co_await signInCall("POST", path, std::move(body), Mapping::mapped);
    const Session session = sessionFromAuthPayload(bodyObject(r.body));
    co_await saveSession(session);
    co_return session;
}

QCoro::Task<Session> ApiClient::registerAccount(QString accountProof, QString displayName, QByteArray identityKey,
                                                qint64 registrationId, QString username) {
    OrderedJson body = OrderedJson::object();
    body["username"] = s(username);
    body["display_name"] = s(displayName);
    body["device_name"] = "windows";
    body["identity_public_key"] = s(encodeBase64(identityKey));
    body["registration_id"] = registrationId;
    if (!accountProof.isEmpty()) body["account_proof"] = s(accountProof);
    co_return co_await signInAndSave(QStringLiteral("/v1/auth/register"), std::move(body));
}

QCoro::Task<Session> ApiClient::linkDevice(QString accountProof, QByteArray identityKey, qint64 registrationId) {
    OrderedJson body = OrderedJson::object();
    body["device_name"] = "windows";
    body["identity_public_key"] = s(encodeBase64(identityKey));
    body["registration_id"] = registrationId;
    body["account_proof"] = s(accountProof);
    co_return co_await signInAndSave(QStringLiteral("/v1/auth/devices"), std::move(body));
}

QCoro::Task<Session> ApiClient::linkDeviceByCode(QByteArray identityKey, QString linkCode, qint64 registrationId) {
    OrderedJson body = OrderedJson::object();
    body["device_name"] = "windows";
    body["identity_public_key"] = s(encodeBase64(identityKey));
    body["registration_id"] = registrationId;
    body["link_token"] = s(linkCode.trimmed());
    co_return co_await signInAndSave(QStringLiteral("/v1/auth/devices/link-code"), std::move(body));
}

QCoro::Task<OrderedJson> ApiClient::authOAuth(QString idToken, QString nonce, QString provider) {
    OrderedJson body = OrderedJson::object();
    body["provider"] = s(provider);
    body["id_token"] = s(idToken);
    if (!nonce.isEmpty()) body["nonce"] = s(nonce);
    const HttpResponse r = co_await signInCall("POST", QStringLiteral("/v1/auth/oauth"), body, Mapping::mapped);
    co_return bodyObjectOrEmpty(r.body);
}

// ---- account and devices ----

QCoro::Task<void> ApiClient::logout(Session session) {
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
            if (auto seen = optText(d, "last_seen"))
                if (auto date = parseDate(*seen)) device.lastSeen = date->toUTC();
            me.devices.append(device);
        }
    }
    me.maxUploadBytes = kDefaultMaxUploadBytes;
    if (const OrderedJson* media = optObject(a, "media"))
        if (auto max = optInt(*media, "max_upload_bytes"); max && *max > 0)
            me.maxUploadBytes = std::min(*max, kMaxUploadLimitBytes);
    // Media answers are bounded by the limit the service names for uploads.
    m_maxUploadBytes = me.maxUploadBytes;
    co_return me;
}

QCoro::Task<QString> ApiClient::updateDisplayName(Session session, QString name) {
    OrderedJson body = OrderedJson::object();
    body["display_name"] = s(name.trimmed());
    const HttpResponse r =
        co_await authedJson(std::move(session), "PATCH", QStringLiteral("/v1/me"), body, Mapping::mapped);
    const OrderedJson a = bodyObject(r.body);
    co_return reqText(reqObject(a, "user"), "display_name");
}

QCoro::Task<void> ApiClient::deleteAccount(Session session, QString username) {
    OrderedJson body = OrderedJson::object();
    body["username"] = s(username.trimmed());
    co_await authedJson(std::move(session), "DELETE", QStringLiteral("/v1/me"), body, Mapping::mapped);
}

QCoro::Task<void> ApiClient::uploadAvatar(Session session, QByteArray bytes, QString contentType) {
    if (bytes.size() > kMaxAvatarBytes) throw StateError(QStringLiteral("Avatar must be under 2 MB"));
    Call call{"PUT", QStringLiteral("/v1/me/avatar"), std::nullopt, std::move(bytes),
              contentType.isNull() ? QStringLiteral("") : contentType, {15s, 60s, 60s, m_options.avatarDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::raw);
}

QCoro::Task<void> ApiClient::deleteAvatar(Session session) {
    co_await authedJson(std::move(session), "DELETE", QStringLiteral("/v1/me/avatar"), std::nullopt, Mapping::raw);
}

namespace {
// Bytes of an avatar answer; nothing for an empty body or a 404.
QCoro::Task<std::optional<QByteArray>> avatarBytes(QCoro::Task<HttpResponse> call) {
    try {
        const HttpResponse r = co_await std::move(call);
        if (r.body.isEmpty()) co_return std::nullopt;
        co_return r.body;
    } catch (const HttpClientError& e) {
        if (e.kind() != HttpClientError::Kind::badResponse || e.statusCode() != 404) throw;
    }
    co_return std::nullopt;
}
}  // namespace

QCoro::Task<std::optional<QByteArray>> ApiClient::fetchUserAvatar(Session session, QString userId) {
    co_return co_await avatarBytes(authedJson(std::move(session), "GET",
                                              QStringLiteral("/v1/users/%1/avatar").arg(encodePathSegment(userId)),
                                              std::nullopt, Mapping::raw));
}

QCoro::Task<QList<UserSearchHit>> ApiClient::searchUsers(Session session, QString query) {
    const QString q = VelmorUsername::normalize(query);
    if (q.size() < 2) co_return QList<UserSearchHit>{};
    // The query is typed text: encoded whole, so "&", "+" or "#" cannot change the request.
    const HttpResponse r = co_await authedJson(std::move(session), "GET",
                                               QStringLiteral("/v1/users/search?q=") + encodePathSegment(q),
                                               std::nullopt, Mapping::raw);
    QList<UserSearchHit> hits;
    for (const OrderedJson& u : objectList(bodyObject(r.body), "users"))
        hits.append({reqText(u, "id"), reqText(u, "username"), optText(u, "display_name").value_or(QString())});
    co_return hits;
}

QCoro::Task<void> ApiClient::registerPushToken(Session session, QString token) {
    const QString t = token.trimmed();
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
    reqText(a, "link_token");
    DeviceLinkCode code;
    code.qrPayload = reqText(a, "qr_payload");
    code.expiresIn = optInt(a, "expires_in").value_or(300);
    co_return code;
}

// ---- conversations, members, envelopes ----

namespace {
QString conversationPath(const QString& id) { return QStringLiteral("/v1/conversations/") + encodePathSegment(id); }
OrderedJson usernameList(const QStringList& usernames) {
    OrderedJson list = OrderedJson::array();
    for (const QString& u : usernames) list.push_back(u.toStdString());
    return list;
}
}  // namespace

QCoro::Task<std::vector<OrderedJson>> ApiClient::listConversations(Session session) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET", QStringLiteral("/v1/conversations"),
                                               std::nullopt, Mapping::mapped);
    co_return objectList(bodyObject(r.body), "conversations");
}

QCoro::Task<OrderedJson> ApiClient::createDm(Session session, QString peerUsername) {
    OrderedJson body = OrderedJson::object();
    body["peer_username"] = s(VelmorUsername::normalize(peerUsername));
    const HttpResponse r = co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/conversations/dm"),
                                               body, Mapping::raw);
    co_return bodyObject(r.body);
}

QCoro::Task<OrderedJson> ApiClient::createGroup(Session session, QStringList memberUsernames, QString title) {
    OrderedJson body = OrderedJson::object();
    body["title"] = s(title);
    body["member_usernames"] = usernameList(memberUsernames);
    const HttpResponse r = co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/conversations/group"),
                                               body, Mapping::raw);
    co_return bodyObject(r.body);
}

QCoro::Task<OrderedJson> ApiClient::createChannel(Session session, QStringList memberUsernames, QString title) {
    OrderedJson body = OrderedJson::object();
    body["title"] = s(title);
    body["member_usernames"] = usernameList(memberUsernames);
    const HttpResponse r = co_await authedJson(std::move(session), "POST",
                                               QStringLiteral("/v1/conversations/channel"), body, Mapping::mapped);
    co_return bodyObject(r.body);
}

QCoro::Task<OrderedJson> ApiClient::patchConversation(Session session, QString conversationId, QString title) {
    OrderedJson body = OrderedJson::object();
    body["title"] = s(title.trimmed());
    const HttpResponse r =
        co_await authedJson(std::move(session), "PATCH", conversationPath(conversationId), body, Mapping::mapped);
    co_return bodyObjectOrEmpty(r.body);
}

QCoro::Task<std::vector<OrderedJson>> ApiClient::listConversationMembers(Session session, QString conversationId) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET",
                                               conversationPath(conversationId) + QStringLiteral("/members"),
                                               std::nullopt, Mapping::raw);
    co_return objectList(bodyObject(r.body), "members");
}

QCoro::Task<void> ApiClient::addConversationMember(Session session, QString conversationId, QString username) {
    OrderedJson body = OrderedJson::object();
    body["username"] = s(VelmorUsername::normalize(username));
    co_await authedJson(std::move(session), "POST", conversationPath(conversationId) + QStringLiteral("/members"),
                        body, Mapping::mapped);
}

QCoro::Task<void> ApiClient::removeConversationMember(Session session, QString conversationId, QString userId) {
    co_await authedJson(std::move(session), "DELETE",
                        conversationPath(conversationId) + QStringLiteral("/members/") + encodePathSegment(userId),
                        std::nullopt, Mapping::mapped);
}

QCoro::Task<void> ApiClient::setConversationMemberRole(Session session, QString conversationId, QString userId,
                                                       QString role) {
    OrderedJson body = OrderedJson::object();
    body["role"] = s(role);
    co_await authedJson(std::move(session), "PATCH",
                        conversationPath(conversationId) + QStringLiteral("/members/") + encodePathSegment(userId),
                        body, Mapping::mapped);
}

QCoro::Task<void> ApiClient::uploadConversationAvatar(Session session, QString conversationId, QByteArray bytes,
                                                      QString contentType) {
    if (bytes.size() > kMaxAvatarBytes) throw StateError(QStringLiteral("Picture must be under 2 MB"));
    Call call{"PUT", conversationPath(conversationId) + QStringLiteral("/avatar"), std::nullopt, std::move(bytes),
              contentType.isNull() ? QStringLiteral("") : contentType, {15s, 60s, 60s, m_options.avatarDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::raw);
}

QCoro::Task<void> ApiClient::deleteConversationAvatar(Session session, QString conversationId) {
    co_await authedJson(std::move(session), "DELETE", conversationPath(conversationId) + QStringLiteral("/avatar"),
                        std::nullopt, Mapping::raw);
}

QCoro::Task<std::optional<QByteArray>> ApiClient::fetchConversationAvatar(Session session, QString conversationId) {
    co_return co_await avatarBytes(authedJson(std::move(session), "GET",
                                              conversationPath(conversationId) + QStringLiteral("/avatar"),
                                              std::nullopt, Mapping::raw));
}

QCoro::Task<std::vector<OrderedJson>> ApiClient::listEnvelopes(Session session, QString conversationId) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET",
                                               conversationPath(conversationId) + QStringLiteral("/envelopes"),
                                               std::nullopt, Mapping::raw);
    co_return objectList(bodyObject(r.body), "envelopes");
}

QCoro::Task<OrderedJson> ApiClient::postEnvelope(Session session, QByteArray ciphertext, QString conversationId,
                                                 QString envelopeId) {
    OrderedJson body = OrderedJson::object();
    body["id"] = s(envelopeId);
    body["conversation_id"] = s(conversationId);
    body["ciphertext"] = s(encodeBase64(ciphertext));
    const HttpResponse r =
        co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/envelopes"), body, Mapping::mapped);
    co_return bodyObject(r.body);
}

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

// ---- media and backups ----

QCoro::Task<MediaUploadIntent> ApiClient::uploadIntent(Session session, QString contentType, qint64 size) {
    OrderedJson body = OrderedJson::object();
    if (!contentType.isEmpty()) body["content_type"] = s(contentType);
    body["size_hint"] = size;
    const HttpResponse r = co_await authedJson(std::move(session), "POST", QStringLiteral("/v1/media/upload-intent"),
                                               body, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    MediaUploadIntent intent{reqText(a, "media_id")};
    reqText(a, "put_url");
    optInt(a, "max_bytes");
    optText(a, "status");
    co_return intent;
}

QCoro::Task<void> ApiClient::putMediaContent(Session session, QString mediaId, QByteArray bytes) {
    Call call{"PUT", QStringLiteral("/v1/media/%1/content").arg(encodePathSegment(mediaId)), std::nullopt,
              std::move(bytes), QStringLiteral("application/octet-stream"), {15s, 120s, 120s, m_options.contentDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::raw);
}

QCoro::Task<QByteArray> ApiClient::getMediaContent(Session session, QString mediaId) {
    Call call{"GET", QStringLiteral("/v1/media/%1/content").arg(encodePathSegment(mediaId)), std::nullopt, {},
              QString(), {15s, 0ms, 120s, m_options.contentDeadline}};
    call.maxAnswerBytes = maxMediaAnswerBytes();
    const HttpResponse r = co_await authed(std::move(session), std::move(call), Mapping::raw);
    if (r.body.isEmpty()) throw StateError(QStringLiteral("empty media content"));
    co_return r.body;
}

QCoro::Task<BackupUploadIntent> ApiClient::backupUploadIntent(Session session, qint64 size) {
    OrderedJson body = OrderedJson::object();
    body["size_hint"] = size;
    const HttpResponse r = co_await authedJson(std::move(session), "POST",
                                               QStringLiteral("/v1/backups/upload-intent"), body, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    BackupUploadIntent intent{reqText(a, "backup_id")};
    reqText(a, "put_url");
    co_return intent;
}

QCoro::Task<void> ApiClient::putBackupContent(Session session, QString backupId, QByteArray bytes) {
    Call call{"PUT", QStringLiteral("/v1/backups/%1/content").arg(encodePathSegment(backupId)), std::nullopt,
              std::move(bytes), QStringLiteral("application/octet-stream"), {15s, 120s, 120s, m_options.contentDeadline}};
    co_await authed(std::move(session), std::move(call), Mapping::mapped);
}

QCoro::Task<QByteArray> ApiClient::getBackupContent(Session session, QString backupId) {
    Call call{"GET", QStringLiteral("/v1/backups/%1/content").arg(encodePathSegment(backupId)), std::nullopt, {},
              QString(), {15s, 0ms, 120s, m_options.contentDeadline}};
    call.maxAnswerBytes = kMaxBackupAnswerBytes;
    const HttpResponse r = co_await authed(std::move(session), std::move(call), Mapping::mapped);
    if (r.body.isEmpty()) throw StateError(QStringLiteral("empty backup"));
    co_return r.body;
}

QCoro::Task<QList<BackupListItem>> ApiClient::listBackups(Session session) {
    const HttpResponse r = co_await authedJson(std::move(session), "GET", QStringLiteral("/v1/backups"), std::nullopt,
                                               Mapping::mapped);
    QList<BackupListItem> items;
    for (const OrderedJson& b : objectList(bodyObject(r.body), "backups")) {
        BackupListItem item;
        item.backupId = reqText(b, "backup_id");
        item.status = optText(b, "status").value_or(QString());
        item.sizeBytes = optInt(b, "size");
        if (auto created = optText(b, "created_at")) item.createdAt = parseDate(*created);
        items.append(item);
    }
    co_return items;
}

}  // namespace velmor
