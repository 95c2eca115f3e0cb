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
    // The most a received beacon may carry, in bytes of its JSON and UTF-16 units of its texts:
    // far above what the service gives out (ids, usernames of 3 to 32, display names of 1 to 64
    // characters, a 33-byte key), far below what a hostile one could send.
    static constexpr qsizetype maxEncodedSize = 4096;
    static constexpr qsizetype maxIdLength = 128;
    static constexpr qsizetype maxDisplayNameLength = 128;
    static constexpr qsizetype maxIdentityKeyLength = 128;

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
    // Nothing on any fault or beyond the limits above, never an error.
    static std::optional<IdentityBeacon> tryParse(QByteArrayView bytes);
};

// The id of a mesh-only conversation between two users, the same on both sides.
QString nearbyConversationId(const QString& userA, const QString& userB);
bool isNearbyConversationId(const QString& conversationId);

}  // namespace velmor

Q_DECLARE_METATYPE(velmor::IdentityBeacon)
