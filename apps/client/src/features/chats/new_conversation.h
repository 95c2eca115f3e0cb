#pragma once

#include "common/screen_lifetime.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velmor {

class ProviderScope;

// The answer of the group and channel dialog: a trimmed, non-empty title and the normalised member
// usernames in the order they were added.
struct NewGroupResult {
    QString title;
    QStringList members;
};

// The state of the "New group" / "New channel" dialog.
class NewGroupDraft : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool channel READ channel WRITE setChannel NOTIFY changed)
    Q_PROPERTY(QString dialogTitle READ dialogTitle NOTIFY changed)
    Q_PROPERTY(QString nameLabel READ nameLabel NOTIFY changed)
    Q_PROPERTY(QString nameHint READ nameHint NOTIFY changed)
    Q_PROPERTY(QString memberLabel READ memberLabel NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(QStringList members READ members NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
public:
    explicit NewGroupDraft(QObject* parent = nullptr) : NewGroupDraft(false, parent) {}
    explicit NewGroupDraft(bool channel, QObject* parent = nullptr);

    bool channel() const { return m_channel; }
    void setChannel(bool channel) {
        if (channel == m_channel) return;
        m_channel = channel;
        emit changed();
    }
    // Starts again: no members, no error.
    Q_INVOKABLE void reset() {
        m_members.clear();
        m_error.clear();
        emit changed();
    }
    QString dialogTitle() const;
    QString nameLabel() const;
    QString nameHint() const;
    QString memberLabel() const;
    QString note() const;
    QStringList members() const { return m_members; }
    QString errorText() const { return m_error; }

    // Normalises `text` as a username and appends it unless empty or already there; true when
    // added (the dialog then empties the member field and the picker query).
    Q_INVOKABLE bool addMember(const QString& text);
    Q_INVOKABLE void removeMember(const QString& username);
    // The result, or nothing with the error set ("Title required", "Add at least one other member").
    std::optional<NewGroupResult> submit(const QString& nameText);
    Q_INVOKABLE bool trySubmit(const QString& nameText) { return submit(nameText).has_value(); }

signals:
    void changed();

private:
    bool m_channel;
    QStringList m_members;
    QString m_error;
};

// Starts the conversation a dialog answered and opens it, while the chat list is still shown.
class NewConversationController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by ChatListController")
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    explicit NewConversationController(ProviderScope& scope, QObject* parent = nullptr);
    ~NewConversationController() override;

    bool busy() const { return m_busy; }

    // The new-message dialog's answer: an empty text starts nothing.
    Q_INVOKABLE void startMessage(const QString& answer);
    void startGroup(const NewGroupResult& result, bool channel);
    Q_INVOKABLE void startFromDraft(velmor::NewGroupDraft* draft, const QString& nameText);
    // The screen went away: nothing navigates or shows a bar afterwards.
    Q_INVOKABLE void leave() { m_lifetime.end(); }

signals:
    void busyChanged();
    // Push this path ("/chats/" and the percent-encoded id).
    void openConversation(const QString& path);
    // A failure's sentence for the transient bar.
    void failed(const QString& sentence);

private:
    QCoro::Task<void> run(std::optional<QString> dmUsername, std::optional<NewGroupResult> group, bool channel);
    void setBusy(bool busy);

    ProviderScope& m_scope;
    ScreenLifetime m_lifetime;
    bool m_busy = false;
};

}  // namespace velmor
