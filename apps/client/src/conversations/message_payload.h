#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringView>

#include "velmor/domain/text.h"

#include <chrono>
#include <optional>

namespace velmor {

// One stored or received payload, decoded and sniffed once (the text leniently, malformed UTF-8
// becoming U+FFFD; then its JSON object, if it holds one). Every reader below takes one, so a
// caller that asks several questions of a message reads its bytes once; the byte forms of the
// readers build one for a single question.
class PayloadView {
public:
    explicit PayloadView(const QByteArray& payload);

    const QByteArray& bytes() const { return m_bytes; }
    // The whole payload as text.
    const QString& text() const { return m_text; }
    // The text from its first non-blank character.
    QStringView textTrimmedStart() const { return QStringView(m_text).sliced(m_start); }
    // The payload's JSON object: none for bare text.
    const std::optional<OrderedJson>& map() const { return m_map; }
    std::optional<QString> stringMember(const char* key) const;

private:
    QByteArray m_bytes;
    QString m_text;
    qsizetype m_start = 0;
    std::optional<OrderedJson> m_map;
};

// The quoted message of a reply.
struct MessageQuote {
    QString messageId;
    QString text;
    bool quotedIsMine = false;

    bool operator==(const MessageQuote&) const = default;

    static std::optional<MessageQuote> fromMessage(bool decryptFailed, const QString& messageId, bool isOutgoing,
                                                   const QByteArray& payload);
    static std::optional<MessageQuote> fromMessage(bool decryptFailed, const QString& messageId, bool isOutgoing,
                                                   const PayloadView& payload);
    // Trimmed; longer than 140 UTF-16 units → the first 139 (never splitting a character) and "…".
    static QString clip(const QString& text);
    OrderedJson toJson() const;
    static std::optional<MessageQuote> tryParse(const QByteArray& payload);
    static std::optional<MessageQuote> tryParse(const PayloadView& payload);
};

// One encrypted attachment held by the service's media store.
struct MediaDescriptor {
    QString mediaId;
    QString contentType;
    QString fileName;
    QByteArray mediaKey;    // 32 bytes
    QByteArray mediaNonce;  // 12 bytes
    std::optional<QString> caption;

    bool operator==(const MediaDescriptor&) const = default;

    static std::optional<MediaDescriptor> tryParse(const QByteArray& payload);
    static std::optional<MediaDescriptor> tryParse(const PayloadView& payload);
    // The "media" payload; "exp" when an expiry is given.
    QByteArray encode(std::optional<qint64> expireUnix = std::nullopt) const;
    bool isGif() const;
    bool isImage() const;
};

struct OpenedAttachment {
    QByteArray bytes;
    QString contentType;
    QString fileName;
    bool isImage() const;
};

class DisappearingPayload {
public:
    DisappearingPayload() = delete;

    static QByteArray encodeText(const QString& text, std::optional<qint64> expireUnix,
                                 const std::optional<MessageQuote>& quote);
    // Bare UTF-8 when nothing needs the JSON form and the text cannot read as an object.
    static QByteArray buildText(const QString& text, std::optional<qint64> expireUnix,
                                const std::optional<MessageQuote>& quote);
    // The JSON object of a payload, if it holds one.
    static std::optional<OrderedJson> jsonMap(const QByteArray& payload);
    static std::optional<qint64> expireUnixSeconds(const QByteArray& payload);
    static std::optional<qint64> expireUnixSeconds(const PayloadView& payload);
    static qint64 expireUnixAfter(std::chrono::seconds duration, const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool isExpired(const QByteArray& payload, const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool isExpired(const PayloadView& payload, const QDateTime& now = QDateTime::currentDateTimeUtc());
    static std::optional<QString> unwrapTextBody(const QByteArray& payload);
    static std::optional<QString> unwrapTextBody(const PayloadView& payload);
    static QString labelFor(qint64 seconds);
};

class MessageActions {
public:
    MessageActions() = delete;

    static constexpr qint64 kMutateWindowMs = 120'000;

    // Payloads never drawn as a message of their own: edit and unsend controls, and local notices
    // (LocalNotice), which take no part in previews, unread state or message actions either.
    static bool isControl(const QByteArray& payload);
    static bool isControl(const PayloadView& payload);
    static std::optional<QString> controlType(const QByteArray& payload);
    static std::optional<QString> controlType(const PayloadView& payload);
    static std::optional<QString> controlTargetId(const QByteArray& payload);
    static std::optional<QString> controlTargetId(const PayloadView& payload);
    static std::optional<QString> controlBody(const QByteArray& payload);
    static std::optional<QString> controlBody(const PayloadView& payload);
    static bool isUnsent(const QByteArray& payload);
    static bool isUnsent(const PayloadView& payload);
    static bool isEdited(const QByteArray& payload);
    static bool isEdited(const PayloadView& payload);

    static QByteArray encodeEditControl(const QString& newText, const QString& messageId);
    static QByteArray encodeUnsendControl(const QString& messageId);
    static QByteArray encodeUnsentTombstone();
    static QByteArray encodeEditedBody(const QByteArray& oldPayload, const QString& newText);
    static QByteArray encodeEditedBody(const PayloadView& oldPayload, const QString& newText);

    static bool withinMutateWindow(const QDateTime& createdAt, const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool canEdit(const QDateTime& createdAt, bool decryptFailed, bool isOutgoing, const QByteArray& payload,
                        const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool canEdit(const QDateTime& createdAt, bool decryptFailed, bool isOutgoing, const PayloadView& payload,
                        const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool canUnsend(const QDateTime& createdAt, bool isOutgoing, const QByteArray& payload,
                          const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool canUnsend(const QDateTime& createdAt, bool isOutgoing, const PayloadView& payload,
                          const QDateTime& now = QDateTime::currentDateTimeUtc());
};

// A line this device writes into a conversation itself, never sent and never received: a peer's
// message shaped like one is not stored. Its row is incoming (not the person's own message).
class LocalNotice {
public:
    LocalNotice() = delete;

    // The peer's safety number changed: the identity their messages come with is another one now.
    static QByteArray encodeSafetyNumberChanged();
    static bool isSafetyNumberChanged(const QByteArray& payload);
    static bool isSafetyNumberChanged(const PayloadView& payload);
    // Any local notice.
    static bool isNotice(const PayloadView& payload);
    // "Your safety number with <name> changed".
    static QString safetyNumberChangedText(const QString& name);
};

// The one-line display text of a stored payload.
QString messageBubbleText(const QByteArray& payload, bool decryptFailed, bool isOutgoing = false);
QString messageBubbleText(const PayloadView& payload, bool decryptFailed, bool isOutgoing = false);

// The expiries of stored payloads by message id, so that a sweep repeated every 20 seconds reads
// a message's JSON only when its payload is new or has changed since the previous pass.
class PayloadExpiryMemo {
public:
    // One pass over the rows of one conversation: what that conversation's previous pass read is
    // reused, and only the rows asked about in this pass are kept for the next.
    void begin(const QString& conversationId);
    std::optional<qint64> expiry(const QString& messageId, const QByteArray& payload);
    void end();

private:
    struct Entry {
        qsizetype size = 0;
        std::size_t hash = 0;
        std::optional<qint64> expiry;
    };
    using Entries = QHash<QString, Entry>;
    static constexpr int kConversations = 8;
    QString m_conversation;
    Entries m_previous;
    Entries m_current;
    QList<QPair<QString, Entries>> m_kept;  // other conversations, the most recent last
};

// Lenient UTF-8 (malformed sequences become U+FFFD) with leading white space dropped.
QString payloadTextTrimmedStart(const QByteArray& payload);

}  // namespace velmor
