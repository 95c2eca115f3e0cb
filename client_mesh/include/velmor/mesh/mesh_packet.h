#pragma once

#include "velmor/domain/envelope.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>

#include <optional>

namespace velmor {

// One packet of the nearby mesh: the flooding header and an opaque payload.
struct MeshPacket {
    int version = 2;
    QString id;
    int ttl = 8;
    // 1 direct, 2 group, 3 mesh control.
    int kind = 1;
    std::optional<QString> destUserId;
    std::optional<QString> conversationId;
    std::optional<QString> senderUserId;
    std::optional<QString> senderDeviceId;
    QByteArray payload;

    bool operator==(const MeshPacket&) const = default;
};

class MeshPacketCodec {
public:
    MeshPacketCodec() = delete;

    static constexpr int kindDirect = 1;
    static constexpr int kindGroup = 2;
    static constexpr int kindMeshControl = 3;
    static constexpr int defaultTtl = 8;
    static constexpr int maxHeaderText = 255;
    static constexpr int maxPayload = 65535;

    // Version 1 only when asked for and none of the version-2 texts is set. Throws ArgumentError.
    static QByteArray encode(const MeshPacket& packet);
    // Throws FormatError; nothing is partly returned.
    static MeshPacket decode(QByteArrayView bytes);
    // A header text as a receiver reads it back: each UTF-16 unit's low 8 bits as a Latin-1 character.
    static QString asReadBack(const QString& text);
    // Always a version-2 packet.
    static MeshPacket fromEnvelope(const Envelope& envelope, const std::optional<QString>& destUserId,
                                   const std::optional<QString>& senderUserId, std::optional<int> ttl);
};

}  // namespace velmor

Q_DECLARE_METATYPE(velmor::MeshPacket)
