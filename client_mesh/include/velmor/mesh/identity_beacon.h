#pragma once

#include "velmor/domain/text.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include <optional>

namespace velmor {

// A one-hop announcement of who this device is. Not signed: nothing ties it to the radio address
// it arrived from, so it only names peers and proves nothing.
struct IdentityBeacon {
    QString userId;
    QString deviceId;
    QString username;
    QString displayName;
    // The public identity key, standard Base64; left out of the wire form when none or empty.
    std::optional<QString> identityPublicKeyB64;

    bool operator==(const IdentityBeacon&) const = default;

    OrderedJson toJson() const;
    // Compact UTF-8 JSON, keys "u", "d", "un", "n", "ik".
    QByteArray encode() const;
    // Nothing on any fault, never an error.
    static std::optional<IdentityBeacon> tryParse(QByteArrayView bytes);
};

// The id of a mesh-only conversation between two users, the same on both sides.
QString nearbyConversationId(const QString& userA, const QString& userB);
bool isNearbyConversationId(const QString& conversationId);

}  // namespace velmor

Q_DECLARE_METATYPE(velmor::IdentityBeacon)
