/*
 * Runs the sign-in calls, which go through signInCall and carry no bearer token. authStart yields
 * a challenge id, authVerify exchanges it and the code for an account proof, and registerAccount
 * or linkDevice sends that proof on. linkDeviceByCode uses a link token in place of a proof. These
 * last three end in signInAndSave, which stores the session before handing it back, whereas
 * authOAuth returns the answer object and saves nothing.
 */
#include "network/api_client.h"

#include "network/api_reading.h"
#include "velmor/domain/username.h"

namespace velmor {

using namespace api_reading;
using namespace std::chrono_literals;

// ---- sign-in ----

QCoro::Task<AuthConfig> ApiClient::authConfig() {
    const HttpResponse r = co_await signInCall("GET", QStringLiteral("/v1/auth/config"), std::nullopt, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    AuthConfig config;
    // A flag the service leaves out reads as false, so a feature counts as off until the answer
    // names it.
    config.allowOpenRegister = optBool(a, "allow_open_register").value_or(false);
    config.oauthEnabled = optBool(a, "oauth_enabled").value_or(false);
    config.phoneOtp = optBool(a, "phone_otp").value_or(false);
    if (const OrderedJson* list = optList(a, "oauth_providers")) {
        // A provider that is not a string is kept as its JSON text, so the number 7 becomes "7"
        // and does not fail the whole configuration.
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
    // Stays empty when the answer has no dev_code, so callers must test it before use.
    result.devCode = optText(a, "dev_code");
    co_return result;
}

QCoro::Task<AuthVerifyResult> ApiClient::authVerify(QString challengeId, QString code) {
    OrderedJson body = OrderedJson::object();
    body["challenge_id"] = s(challengeId);
    // Trimmed so that spaces around a pasted code do not reach the service. The challenge id must
    // be the one authStart returned and is sent unchanged.
    body["code"] = s(code.trimmed());
    const HttpResponse r = co_await signInCall("POST", QStringLiteral("/v1/auth/verify"), body, Mapping::raw);
    const OrderedJson a = bodyObject(r.body);
    AuthVerifyResult result;
    result.accountProof = reqText(a, "account_proof");
    optText(a, "channel");
    optInt(a, "expires_in");
    co_return result;
}

// The shared last step of registering and linking. The answer is parsed before anything is
// written, so a malformed one leaves the stored session as it was. If saving fails, the caller
// gets that error and no session, although the service has already answered.
QCoro::Task<Session> ApiClient::signInAndSave(QString path, OrderedJson body) {
    const HttpResponse r = co_await signInCall("POST", path, std::move(body), Mapping::mapped);
    const Session session = sessionFromAuthPayload(bodyObject(r.body));
    co_await saveSession(session);
    co_return session;
}

QCoro::Task<Session> ApiClient::registerAccount(QString accountProof, QString displayName, QByteArray identityKey,
                                                qint64 registrationId, QString username) {
    OrderedJson body = OrderedJson::object();
    // Both names are sent exactly as given; any trimming or normalizing has to happen in the
    // caller.
    body["username"] = s(username);
    body["display_name"] = s(displayName);
    body["device_name"] = "windows";
    body["identity_public_key"] = s(encodeBase64(identityKey));
    body["registration_id"] = registrationId;
    // Without a proof the member is left out of the body instead of being sent empty. linkDevice,
    // in contrast, always sends it.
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
    // The code is trimmed, as it may be typed or pasted, and travels under the name link_token.
    body["link_token"] = s(linkCode.trimmed());
    co_return co_await signInAndSave(QStringLiteral("/v1/auth/devices/link-code"), std::move(body));
}

QCoro::Task<OrderedJson> ApiClient::authOAuth(QString idToken, QString nonce, QString provider) {
    OrderedJson body = OrderedJson::object();
    body["provider"] = s(provider);
    body["id_token"] = s(idToken);
    if (!nonce.isEmpty()) body["nonce"] = s(nonce);
    const HttpResponse r = co_await signInCall("POST", QStringLiteral("/v1/auth/oauth"), body, Mapping::mapped);
    // The caller gets plain JSON and must read it itself. It should be ready for an object without
    // members, and must call saveSession if a session is to be kept.
    co_return bodyObjectOrEmpty(r.body);
}

}  // namespace velmor
