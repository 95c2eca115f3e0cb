#include "network/api_client.h"

#include "network/api_reading.h"

#include "config/run_config.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/security_policy.h"
#include "velmor/domain/username.h"

#include <cmath>
#include <limits>

namespace velmor {

using namespace api_reading;

using namespace std::chrono_literals;

namespace {

const QString kTokenKey = QStringLiteral("velmor.device_token");
const QString kSessionKey = QStringLiteral("velmor.session_json");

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

}  // namespace velmor
