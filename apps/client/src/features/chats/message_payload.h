#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "velmor/domain/text.h"

#include <chrono>
#include <optional>

namespace velmor {

// The quoted message of a reply.
struct MessageQuote {
    QString messageId;
    QString text;
    bool quotedIsMine = false;

    bool operator==(const MessageQuote&) const = default;

    static std::optional<MessageQuote> fromMessage(bool decryptFailed, const QString& messageId, bool isOutgoing,
                                                   const QByteArray& payload);
    // Trimmed; longer than 140 UTF-16 units → the first 139 (never splitting a character) and "…".
    static QString clip(const QString& text);
    OrderedJson toJson() const;
    static std::optional<MessageQuote> tryParse(const QByteArray& payload);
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
    static qint64 expireUnixAfter(std::chrono::seconds duration, const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool isExpired(const QByteArray& payload, const QDateTime& now = QDateTime::currentDateTimeUtc());
    static std::optional<QString> unwrapTextBody(const QByteArray& payload);
    static QString labelFor(qint64 seconds);
};

class MessageActions {
public:
    MessageActions() = delete;

    static constexpr qint64 kMutateWindowMs = 120'000;

    static bool isControl(const QByteArray& payload);
    static std::optional<QString> controlType(const QByteArray& payload);
    static std::optional<QString> controlTargetId(const QByteArray& payload);
    static std::optional<QString> controlBody(const QByteArray& payload);
    static bool isUnsent(const QByteArray& payload);
    static bool isEdited(const QByteArray& payload);

    static QByteArray encodeEditControl(const QString& newText, const QString& messageId);
    static QByteArray encodeUnsendControl(const QString& messageId);
    static QByteArray encodeUnsentTombstone();
    static QByteArray encodeEditedBody(const QByteArray& oldPayload, const QString& newText);

    static bool withinMutateWindow(const QDateTime& createdAt, const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool canEdit(const QDateTime& createdAt, bool decryptFailed, bool isOutgoing, const QByteArray& payload,
                        const QDateTime& now = QDateTime::currentDateTimeUtc());
    static bool canUnsend(const QDateTime& createdAt, bool isOutgoing, const QByteArray& payload,
                          const QDateTime& now = QDateTime::currentDateTimeUtc());
};

// The one-line display text of a stored payload.
QString messageBubbleText(const QByteArray& payload, bool decryptFailed, bool isOutgoing = false);

// Lenient UTF-8 (malformed sequences become U+FFFD) with leading white space dropped.
QString payloadTextTrimmedStart(const QByteArray& payload);

}  // namespace velmor
