#include "data/local/local_rows.h"

#include <QHash>

namespace velmor {

namespace {

std::size_t combine(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

std::size_t hashField(const QString& v) { return ::qHash(v); }
std::size_t hashField(const QByteArray& v) { return ::qHash(v); }
std::size_t hashField(qint64 v) { return ::qHash(v); }
std::size_t hashField(bool v) { return v ? 1 : 2; }
std::size_t hashField(const QDateTime& v) { return v.isValid() ? ::qHash(v.toMSecsSinceEpoch()) : 3; }
template <typename T>
std::size_t hashField(const std::optional<T>& v) {
    return v ? combine(5, hashField(*v)) : 4;
}

// Byte fields hold key material and message contents: the text form shows their length only.
QString describe(const QString& v) { return v; }
QString describe(const QByteArray& v) { return QStringLiteral("<%1 bytes>").arg(v.size()); }
QString describe(qint64 v) { return QString::number(v); }
QString describe(bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); }
QString describe(const QDateTime& v) { return v.isValid() ? v.toUTC().toString(Qt::ISODate) : QStringLiteral("invalid"); }
template <typename T>
QString describe(const std::optional<T>& v) {
    return v ? describe(*v) : QStringLiteral("null");
}

template <typename Schema>
std::size_t hashRow(const typename Schema::Row& row, std::size_t seed) {
    std::size_t h = combine(seed, ::qHash(QLatin1String(Schema::recordName)));
    std::apply([&](const auto*... column) { ((h = combine(h, hashField(row.*(column->rowMember)))), ...); },
               Schema::columns());
    return h;
}

template <typename Schema>
QString describeRow(const typename Schema::Row& row) {
    QStringList fields;
    std::apply([&](const auto*... column) {
        ((fields << QLatin1String(column->field) + QStringLiteral(": ") + describe(row.*(column->rowMember))), ...);
    }, Schema::columns());
    return QLatin1String(Schema::recordName) + QLatin1Char('(') + fields.join(QStringLiteral(", ")) + QLatin1Char(')');
}

}  // namespace

#define VELMOR_ROW_FUNCTIONS(Row, Schema)                                                           \
    std::size_t qHash(const Row& row, std::size_t seed) { return hashRow<Schema>(row, seed); }      \
    QString Row::toString() const { return describeRow<Schema>(*this); }

VELMOR_ROW_FUNCTIONS(LocalUser, LocalUsersSchema)
VELMOR_ROW_FUNCTIONS(LocalConversation, LocalConversationsSchema)
VELMOR_ROW_FUNCTIONS(LocalMessage, LocalMessagesSchema)
VELMOR_ROW_FUNCTIONS(LocalPeerBundle, LocalPeerBundlesSchema)
VELMOR_ROW_FUNCTIONS(LocalSignalSession, LocalSignalSessionsSchema)
VELMOR_ROW_FUNCTIONS(LocalContact, LocalContactsSchema)
VELMOR_ROW_FUNCTIONS(LocalBlockedUser, LocalBlockedUsersSchema)
#undef VELMOR_ROW_FUNCTIONS

LocalUsersCompanion LocalUsersCompanion::insert(QString id, QString username, QString displayName) {
    LocalUsersCompanion c;
    c.id = std::move(id);
    c.username = std::move(username);
    c.displayName = std::move(displayName);
    return c;
}

LocalConversationsCompanion LocalConversationsCompanion::insert(QString id, QString type) {
    LocalConversationsCompanion c;
    c.id = std::move(id);
    c.type = std::move(type);
    return c;
}

LocalMessagesCompanion LocalMessagesCompanion::insert(QString id, QString conversationId, QString senderDeviceId,
                                                      QByteArray payload, QDateTime createdAt) {
    LocalMessagesCompanion c;
    c.id = std::move(id);
    c.conversationId = std::move(conversationId);
    c.senderDeviceId = std::move(senderDeviceId);
    c.payload = std::move(payload);
    c.createdAt = std::move(createdAt);
    return c;
}

LocalPeerBundlesCompanion LocalPeerBundlesCompanion::insert(QString userId, QString username, QString displayName,
                                                            QString deviceId, QByteArray identityKey) {
    LocalPeerBundlesCompanion c;
    c.userId = std::move(userId);
    c.username = std::move(username);
    c.displayName = std::move(displayName);
    c.deviceId = std::move(deviceId);
    c.identityKey = std::move(identityKey);
    return c;
}

LocalSignalSessionsCompanion LocalSignalSessionsCompanion::insert(QString peerUserId, QByteArray sessionBlob) {
    LocalSignalSessionsCompanion c;
    c.peerUserId = std::move(peerUserId);
    c.sessionBlob = std::move(sessionBlob);
    return c;
}

LocalContactsCompanion LocalContactsCompanion::insert(QString userId, QString username) {
    LocalContactsCompanion c;
    c.userId = std::move(userId);
    c.username = std::move(username);
    return c;
}

LocalBlockedUsersCompanion LocalBlockedUsersCompanion::insert(QString userId, QString username) {
    LocalBlockedUsersCompanion c;
    c.userId = std::move(userId);
    c.username = std::move(username);
    return c;
}

}  // namespace velmor
