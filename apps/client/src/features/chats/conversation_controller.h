#pragma once

#include "data/local/app_database.h"
#include "features/chats/composer_controller.h"
#include "features/chats/conversation_model.h"
#include "features/chats/message_actions_controller.h"
#include "features/nearby/first_meeting_sheet.h"
#include "conversations/conversation_roles.h"
#include "common/screen_lifetime.h"

#include <QCoroTask>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace velmor {

class ConversationSignals;
class PeriodicTimer;
class ProviderScope;

// The conversation screen's state: its messages, the read anchor fixed when the screen opened, the
// read marking with its receipt, the thread sync on open and the 20-second expiry sweep.
class ConversationController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId WRITE setConversationId NOTIFY conversationChanged)
    Q_PROPERTY(velmor::ConversationMessagesModel* messages READ messages NOTIFY conversationChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool isChannel READ isChannel NOTIFY stateChanged)
    Q_PROPERTY(bool exists READ exists NOTIFY stateChanged)
    Q_PROPERTY(QString peerUserId READ peerUserId NOTIFY stateChanged)
    Q_PROPERTY(QString peerName READ peerName NOTIFY stateChanged)
    Q_PROPERTY(bool canPost READ canPost NOTIFY stateChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY stateChanged)
    Q_PROPERTY(QString emptyMessage READ emptyMessage NOTIFY stateChanged)
    Q_PROPERTY(int firstScrollRow READ firstScrollRow NOTIFY firstScrollReady)
    Q_PROPERTY(velmor::ComposerController* composer READ composer NOTIFY stateChanged)
    Q_PROPERTY(velmor::MessageActionsController* actions READ actions NOTIFY stateChanged)
    Q_PROPERTY(velmor::FirstMeetingSheet* firstMeeting READ firstMeeting CONSTANT)
    Q_PROPERTY(bool notVerified READ notVerified NOTIFY verificationChanged)
    Q_PROPERTY(bool sendBlocked READ sendBlocked NOTIFY verificationChanged)

public:
    static constexpr std::chrono::seconds kSweepEvery{20};
    // A nearby conversation's peer: Unknown until looked at (and for every other conversation),
    // Checking while the number is computed, then Verified or NotVerified.
    enum class Verification { Unknown, Checking, Verified, NotVerified };

    explicit ConversationController(QObject* parent = nullptr);
    ConversationController(ProviderScope& scope, QString conversationId, QObject* parent = nullptr);
    ~ConversationController() override;

    void classBegin() override {}
    void componentComplete() override;

    QString conversationId() const { return m_conversationId; }
    // Another conversation on the same screen starts the screen's state afresh.
    void setConversationId(const QString& id);
    ConversationMessagesModel* messages() const { return m_messages.get(); }
    bool loading() const;
    QString errorText() const;
    bool isChannel() const { return m_type == QLatin1String("channel"); }
    bool exists() const { return m_exists; }
    QString peerUserId() const { return m_peerUserId; }
    // The saved contact's label, else the row's title (the peer avatar's initials).
    QString peerName() const;
    const Role& role() const { return m_role; }
    bool roleLoaded() const { return m_roleLoaded; }
    bool canPost() const;
    QString emptyTitle() const;
    QString emptyMessage() const;
    // The model row of the message the first scroll shows; -1 until the messages are in.
    int firstScrollRow() const { return m_firstScrollRow; }
    const std::optional<QString>& readAnchor() const { return m_readAnchor; }
    // Null until the conversation row has been read.
    ComposerController* composer() const { return m_composer.get(); }
    MessageActionsController* actions() const { return m_actions.get(); }
    FirstMeetingSheet* firstMeeting() { return &m_firstMeeting; }
    Verification verification() const { return m_verification; }
    // A nearby conversation whose peer's key was not compared in person.
    bool notVerified() const { return m_verification == Verification::NotVerified; }
    // Nothing goes out until the numbers were compared (or while that is being looked at).
    bool sendBlocked() const {
        return m_verification == Verification::Checking || m_verification == Verification::NotVerified;
    }

    // Marks the newest drawn message read and sends one receipt for the newest incoming message
    // (once per message id), when the person is looking at this conversation.
    Q_INVOKABLE void markIfViewing();
    // The same without the viewing test (after the person's own send).
    Q_INVOKABLE void markCaughtUp();
    // The row to scroll to for a quote, -1 when that message is not drawn.
    Q_INVOKABLE int quotedRow(const QString& messageId) const;
    // Runs the expiry sweep now (the timer runs it every 20 s).
    Q_INVOKABLE void sweep();
    // The screen went away while its controller lives on.
    Q_INVOKABLE void leave();
    // Shows the first-meeting sheet again for a peer not verified yet.
    Q_INVOKABLE void compareNumbers();
    // The nearby check and its sheet, awaited (tests).
    QCoro::Task<void> checkNearby();

signals:
    void conversationChanged();
    // The conversation shown went on under another id (a Nearby chat that reached the service).
    void moved(const QString& to);
    void stateChanged();
    void firstScrollReady();
    void verificationChanged();
    // A failure's sentence for the transient bar.
    void failed(const QString& sentence);

private:
    void attach(ProviderScope& scope);
    void open();
    QCoro::Task<void> openSteps();
    QCoro::Task<void> loadRole();
    QCoro::Task<void> runSweep();
    void onMessagesChanged();
    // Takes the conversation row's kind and peer; false when nothing of them changed.
    bool takeRow(const LocalConversation& row);
    void makeComposer();
    void armExpiry();
    void stopExpiryTimer();
    void setVerification(Verification v);

    ProviderScope* m_scope = nullptr;
    QString m_conversationId;
    QString m_type;
    QString m_peerUserId;
    QString m_peerName;  // the row's title
    QString m_peerUsername;
    bool m_exists = false;
    Role m_role;
    bool m_roleLoaded = false;
    std::unique_ptr<ConversationMessagesModel> m_messages;
    std::unique_ptr<ConversationSignals> m_signals;
    std::unique_ptr<ComposerController> m_composer;
    std::unique_ptr<MessageActionsController> m_actions;
    std::unique_ptr<PeriodicTimer> m_sweepTimer;
    std::unique_ptr<QueryWatch<LocalConversation>> m_rowWatch;
    Clock::TimerId m_expiryTimer = 0;
    std::optional<QString> m_lastReadAtOpen;
    bool m_lastReadCaptured = false;
    std::optional<QString> m_readAnchor;
    int m_firstScrollRow = -1;
    Verification m_verification = Verification::Unknown;
    FirstMeetingSheet m_firstMeeting;
    ScreenLifetime m_lifetime;
    RequestGeneration m_openGeneration;
};

}  // namespace velmor
