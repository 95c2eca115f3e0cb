#pragma once

#include "data/local/local_rows.h"
#include "common/screen_lifetime.h"
#include "velmor/domain/clock.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <memory>
#include <optional>

namespace velmor {

class ConversationTyping;
class ProviderScope;
template <typename T>
class QueryWatch;

// The top of the conversation screen: the shown title and status line, the More menu, the
// disappearing strip and sheet, and the safety-number sheet of a one-to-one chat.
class ConversationHeaderController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationChanged)
    Q_PROPERTY(QString title READ shownTitle NOTIFY headerChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY headerChanged)
    Q_PROPERTY(bool subtitleIsTyping READ subtitleIsTyping NOTIFY headerChanged)
    Q_PROPERTY(bool isGroup READ isGroup NOTIFY headerChanged)
    Q_PROPERTY(bool isChannel READ isChannel NOTIFY headerChanged)
    Q_PROPERTY(QString avatarUserId READ avatarUserId NOTIFY headerChanged)
    Q_PROPERTY(QString avatarConversationId READ avatarConversationId NOTIFY headerChanged)
    Q_PROPERTY(qint64 disappearAfter READ disappearAfter NOTIFY timerChanged)
    Q_PROPERTY(QString stripText READ stripText NOTIFY timerChanged)
    Q_PROPERTY(int safetyState READ safetyStateInt NOTIFY safetyChanged)
    Q_PROPERTY(QString safetyText READ safetyText NOTIFY safetyChanged)
    Q_PROPERTY(QString safetyDigits READ safetyDigits NOTIFY safetyChanged)
    Q_PROPERTY(QString safetyFingerprint READ safetyFingerprint NOTIFY safetyChanged)
    Q_PROPERTY(QString safetyQrText READ safetyQrText NOTIFY safetyChanged)

public:
    static constexpr std::chrono::seconds kSafetyLimit{12};

    enum class SafetyState { Closed, Running, Failed, Done };
    Q_ENUM(SafetyState)

    explicit ConversationHeaderController(QObject* parent = nullptr);
    // `clock`: the safety-number time limit's; none: the scope's.
    ConversationHeaderController(ProviderScope& scope, QString conversationId, std::shared_ptr<Clock> clock = nullptr,
                                 QObject* parent = nullptr);
    ~ConversationHeaderController() override;

    void classBegin() override {}
    void componentComplete() override;

    QString conversationId() const { return m_conversationId; }
    void setConversationId(const QString& id);

    // The row as read; none while it loads, when it failed or when there is none.
    const std::optional<LocalConversation>& row() const { return m_row; }
    bool isGroup() const;
    bool isChannel() const;
    QString shownTitle() const;
    // "Channel", "Typing…", "<n> typing…" or "".
    QString subtitle() const;
    bool subtitleIsTyping() const;
    QString avatarUserId() const;
    QString avatarConversationId() const;
    qint64 disappearAfter() const;
    // "" while the timer is off.
    QString stripText() const;

    // The More menu as it reads now: objects with "text" and "value" ("disappear", "safety").
    Q_INVOKABLE QVariantList menuEntries() const;
    // The disappearing sheet's rows: "seconds", "label" and "checked" against the current timer.
    Q_INVOKABLE QVariantList disappearChoices() const;
    // A row of the disappearing sheet was chosen.
    Q_INVOKABLE void chooseDisappear(qint64 seconds);
    // What the profile sheet opens with; outside groups the row is kept for its safety button.
    Q_INVOKABLE QVariantMap profileArguments();
    // The profile sheet's "Safety number": the row as it was when the profile opened.
    Q_INVOKABLE void showSafetyNumberFromProfile();
    // The menu's "Safety number": the current row.
    Q_INVOKABLE void showSafetyNumber();
    // The safety sheet closed: a result still to come is dropped.
    Q_INVOKABLE void closeSafetyNumber();
    // The screen went away while its controller lives on.
    Q_INVOKABLE void leave();

    SafetyState safetyState() const { return m_safetyState; }
    int safetyStateInt() const { return int(m_safetyState); }
    QString safetyUsername() const { return m_safetyUsername; }
    // The sheet's sentence for the failed and done states.
    QString safetyText() const;
    QString safetyDigits() const { return m_safetyDigits; }
    QString safetyFingerprint() const { return m_safetyFingerprint; }
    QString safetyQrText() const;

signals:
    void conversationChanged();
    void headerChanged();
    void timerChanged();
    void safetyChanged();
    // A one-line message for the transient bar.
    void transientMessage(const QString& text);

private:
    // The row's title, else its peer's username, else "Chat".
    QString rowTitle() const;
    void attach(ProviderScope& scope);
    void open();
    void startSafety(const std::optional<LocalConversation>& row);
    QCoro::Task<void> computeSteps(std::uint64_t generation, QString peerUserId, QString username);
    void settleSafety(std::uint64_t generation, SafetyState state);
    void cancelLimit();

    ProviderScope* m_scope = nullptr;
    std::shared_ptr<Clock> m_clock;
    QString m_conversationId;
    std::optional<LocalConversation> m_row;
    std::optional<LocalConversation> m_rowAtProfile;
    std::unique_ptr<QueryWatch<LocalConversation>> m_watch;
    std::unique_ptr<ConversationTyping> m_typing;
    std::unique_ptr<QObject> m_connections;  // the scope's signals, per conversation

    SafetyState m_safetyState = SafetyState::Closed;
    QString m_safetyUsername;
    QString m_safetyDigits;
    QString m_safetyFingerprint;
    Clock::TimerId m_limitTimer = 0;
    RequestGeneration m_safetyGeneration;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
