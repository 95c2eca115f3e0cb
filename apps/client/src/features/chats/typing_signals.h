#pragma once

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace velmor {

class Clock;
class ProviderScope;
class TypingUsers;

// The typing frame of a conversation over the current cloud transport; nothing while messaging is
// stopped or the socket is down (it is never queued).
void notifyTyping(ProviderScope& scope, const QString& conversationId);
// The read receipt of one message, the same way.
void notifyRead(ProviderScope& scope, const QString& conversationId, const QString& messageId);

// The people typing in one conversation, made again over the current transport whenever the
// messaging state changes (a connection gained or lost).
class ConversationTyping : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY usersChanged)
    Q_PROPERTY(QString label READ label NOTIFY usersChanged)
public:
    ConversationTyping(ProviderScope& scope, QString conversationId, QObject* parent = nullptr);
    ~ConversationTyping() override;

    const QSet<QString>& users() const { return m_users; }
    int count() const { return int(m_users.size()); }
    // "", "Typing…" or the count and " typing…".
    QString label() const;

signals:
    void usersChanged();

private:
    void rebuild();

    ProviderScope& m_scope;
    QString m_conversationId;
    std::unique_ptr<TypingUsers> m_typing;
    QSet<QString> m_users;
};

// What one conversation screen sends: a typing frame for the person's own edits at most once per
// 2 s (never in a channel), and one receipt per newest incoming message it has caught up to.
class ConversationSignals {
public:
    static constexpr qint64 kTypingIntervalMs = 2000;

    ConversationSignals(ProviderScope& scope, QString conversationId, bool isChannel);

    // The composer's text changed. `byPerson` is false when the program changed it (clearing it
    // after a send, filling it for an edit): no frame then.
    void composerEdited(bool byPerson);
    // The screen marked the conversation caught up; `newestIncomingId` is its newest incoming
    // message, if any.
    void caughtUp(const std::optional<QString>& newestIncomingId);

private:
    ProviderScope& m_scope;
    QString m_conversationId;
    bool m_isChannel;
    std::optional<QDateTime> m_lastTyping;
    QString m_lastReceipt;
};

}  // namespace velmor
