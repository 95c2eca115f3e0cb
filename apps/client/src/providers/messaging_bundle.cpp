#include "providers/messaging_bundle.h"

#include "network/api_reading.h"
#include "velmor/domain/errors.h"

namespace velmor {

namespace {

const OrderedJson& requiredObject(const OrderedJson& json, const char* key) {
    if (!json.contains(key) || !json[key].is_object())
        throw FormatError(QStringLiteral("pre-key bundle without \"%1\"").arg(QLatin1String(key)));
    return json[key];
}

QString requiredText(const OrderedJson& json, const char* key) {
    const std::optional<QString> v = jsonString(json, key);
    if (!v) throw FormatError(QStringLiteral("pre-key bundle without \"%1\"").arg(QLatin1String(key)));
    return *v;
}

QByteArray requiredBase64(const OrderedJson& json, const char* key) {
    const QString text = requiredText(json, key);
    const std::optional<QByteArray> bytes = decodeBase64Strict(text.toLatin1());
    if (!bytes)
        throw FormatError(QStringLiteral("pre-key bundle: \"%1\" is not Base64").arg(QLatin1String(key)));
    return *bytes;
}

const OrderedJson* optionalObject(const OrderedJson& json, const char* key) {
    if (!json.contains(key) || json[key].is_null()) return nullptr;
    if (!json[key].is_object())
        throw FormatError(QStringLiteral("pre-key bundle: \"%1\" is not an object").arg(QLatin1String(key)));
    return &json[key];
}

}  // namespace

crypto::PeerPrekeyBundle bundleFromJson(const OrderedJson& json) {
    if (!json.is_object()) throw FormatError(QStringLiteral("pre-key bundle is not an object"));
    crypto::PeerPrekeyBundle b;
    const OrderedJson& user = requiredObject(json, "user");
    b.userId = requiredText(user, "id");
    b.username = requiredText(user, "username");
    b.displayName = requiredText(user, "display_name");
    b.deviceId = requiredText(requiredObject(json, "device"), "id");
    b.identityKey = requiredBase64(json, "identity_key");
    b.registrationId = api_reading::optInt(json, "registration_id").value_or(0);
    if (const OrderedJson* s = optionalObject(json, "signed_prekey")) {
        b.signedPrekeyId = api_reading::optInt(*s, "key_id");
        b.signedPrekeyPublicKey = requiredBase64(*s, "public_key");
        b.signedPrekeySignature = requiredBase64(*s, "signature");
    }
    if (const OrderedJson* k = optionalObject(json, "kyber_prekey")) {
        b.kyberPrekeyId = api_reading::optInt(*k, "key_id");
        b.kyberPrekeyPublicKey = requiredBase64(*k, "public_key");
        b.kyberPrekeySignature = requiredBase64(*k, "signature");
    }
    if (const OrderedJson* o = optionalObject(json, "one_time_prekey")) {
        b.oneTimePrekeyId = api_reading::optInt(*o, "key_id");
        b.oneTimePrekeyPublicKey = requiredBase64(*o, "public_key");
    }
    return b;
}

}  // namespace velmor
