#include "velmor/mesh/identity_beacon.h"

#include <algorithm>

namespace velmor {

OrderedJson IdentityBeacon::toJson() const {
    OrderedJson j = OrderedJson::object();
    j["u"] = toStd(userId);
    j["d"] = toStd(deviceId);
    j["un"] = toStd(username);
    j["n"] = toStd(displayName);
    if (identityPublicKeyB64 && !identityPublicKeyB64->isEmpty()) j["ik"] = toStd(*identityPublicKeyB64);
    return j;
}

QByteArray IdentityBeacon::encode() const { return toJsonBytes(toJson()); }

std::optional<IdentityBeacon> IdentityBeacon::tryParse(QByteArrayView bytes) {
    if (bytes.size() > maxEncodedSize || !decodeUtf8Strict(bytes)) return std::nullopt;
    const auto object = parseJsonObject(bytes);
    if (!object) return std::nullopt;
    for (const char* key : {"u", "d", "un", "n", "ik"}) {
        auto it = object->find(key);
        if (it != object->end() && !it->is_string()) return std::nullopt;
    }
    IdentityBeacon beacon;
    beacon.userId = jsonString(*object, "u").value_or(QString());
    beacon.deviceId = jsonString(*object, "d").value_or(QString());
    beacon.username = jsonString(*object, "un").value_or(QString());
    if (beacon.userId.isEmpty() || beacon.deviceId.isEmpty() || beacon.username.isEmpty()) return std::nullopt;
    beacon.displayName = jsonString(*object, "n").value_or(QString());
    if (beacon.displayName.isEmpty()) beacon.displayName = beacon.username;
    beacon.identityPublicKeyB64 = jsonString(*object, "ik");
    if (beacon.userId.size() > maxIdLength || beacon.deviceId.size() > maxIdLength ||
        beacon.username.size() > maxIdLength || beacon.displayName.size() > maxDisplayNameLength ||
        beacon.identityPublicKeyB64.value_or(QString()).size() > maxIdentityKeyLength)
        return std::nullopt;
    return beacon;
}

QString nearbyConversationId(const QString& userA, const QString& userB) {
    const auto [first, second] = std::minmax(userA, userB);
    return QStringLiteral("nearby:") + first + QLatin1Char(':') + second;
}

bool isNearbyConversationId(const QString& conversationId) {
    return conversationId.startsWith(QLatin1String("nearby:"));
}

}  // namespace velmor
