#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <optional>

namespace velmor {

// Members are compared for identity only; owners map them to their own stored or sent forms.
enum class EnvelopeType { dm, group, channel, meshControl };
enum class TransportKind { cloud, nearby };

// One sealed message as a transport sees it.
struct Envelope {
    QString id;
    EnvelopeType type = EnvelopeType::dm;
    QString senderDeviceId;
    std::optional<QString> senderUserId;
    QStringList recipientUserIds;
    std::optional<QString> conversationId;
    QByteArray ciphertext;
    std::optional<int> ttl;
    QDateTime createdAt;

    bool operator==(const Envelope&) const = default;
};

struct OutgoingEnvelope {
    Envelope envelope;
};

struct IncomingEnvelope {
    Envelope envelope;
    TransportKind transport = TransportKind::cloud;
};

}  // namespace velmor

Q_DECLARE_METATYPE(velmor::IncomingEnvelope)
