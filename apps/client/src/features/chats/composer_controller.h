#pragma once

#include "conversations/message_payload.h"
#include "common/screen_lifetime.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmor {

class ConversationSignals;
class ProviderScope;

// The composer of one conversation screen: its text, the reply target and the send.
class ComposerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the conversation screen")
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(bool hasText READ hasText NOTIFY textChanged)
    Q_PROPERTY(bool sending READ sending NOTIFY sendingChanged)
    Q_PROPERTY(bool blocked READ blocked NOTIFY blockedChanged)
    Q_PROPERTY(bool replying READ replying NOTIFY replyChanged)
    Q_PROPERTY(QString replyLabel READ replyLabel NOTIFY replyChanged)
    Q_PROPERTY(QString replyText READ replyText NOTIFY replyChanged)
public:
    ComposerController(ProviderScope& scope, QString conversationId, bool isChannel, ConversationSignals* typing,
                       QObject* parent = nullptr);
    ~ComposerController() override;

    QString text() const { return m_text; }
    bool hasText() const { return !m_text.trimmed().isEmpty(); }
    bool sending() const { return m_sending; }
    // Nothing is sent while blocked (a nearby peer whose number is not compared yet).
    bool blocked() const { return m_blocked; }
    void setBlocked(bool blocked);
    bool replying() const { return m_replyTo.has_value(); }
    QString replyLabel() const;
    QString replyText() const { return m_replyTo ? m_replyTo->text : QString(); }
    const std::optional<MessageQuote>& replyTo() const { return m_replyTo; }

    // The person changed the field: typing signals follow.
    Q_INVOKABLE void edit(const QString& text);
    Q_INVOKABLE void setReplyTo(const QString& messageId, const QString& text, bool quotedIsMine);
    Q_INVOKABLE void cancelReply();
    // Sends the trimmed text with the reply target; nothing while a send runs or for blank text.
    Q_INVOKABLE void send();
    QCoro::Task<void> sendNow();
    // Sends a sticker of the catalogue; nothing while another send runs.
    Q_INVOKABLE void sendSticker(const QString& packId, const QString& stickerId);
    QCoro::Task<void> sendStickerNow(QString packId, QString stickerId);
    // The attachment send holds the same busy flag as the text send.
    void setSending(bool sending);

signals:
    void textChanged();
    void sendingChanged();
    void blockedChanged();
    void replyChanged();
    // After a successful send: the screen jumps to the newest and marks read.
    void sent();
    // A failure's sentence for the transient bar.
    void failed(const QString& sentence);

private:
    void setText(const QString& text);

    ProviderScope& m_scope;
    QString m_conversationId;
    bool m_isChannel;
    ConversationSignals* m_typing;
    QString m_text;
    bool m_sending = false;
    bool m_blocked = false;
    std::optional<MessageQuote> m_replyTo;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
