#include "features/chats/new_conversation.h"

#include "features/chats/chat_list_controller.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "common/error_sentences.h"
#include "velmor/domain/username.h"

#include <QQmlEngine>

namespace velmor {

NewGroupDraft::NewGroupDraft(bool channel, QObject* parent) : QObject(parent), m_channel(channel) {}

QString NewGroupDraft::dialogTitle() const { return m_channel ? QStringLiteral("New channel") : QStringLiteral("New group"); }
QString NewGroupDraft::nameLabel() const { return m_channel ? QStringLiteral("Channel name") : QStringLiteral("Group name"); }
QString NewGroupDraft::nameHint() const {
    return m_channel ? QStringLiteral("What is this channel about?") : QStringLiteral("Name this group");
}
QString NewGroupDraft::memberLabel() const {
    return m_channel ? QStringLiteral("Add subscribers") : QStringLiteral("Add people");
}
QString NewGroupDraft::note() const {
    return m_channel ? QStringLiteral("Channels are end-to-end encrypted. Only admins can post.")
                     : QStringLiteral("Groups are end-to-end encrypted. Everyone can read and write.");
}

bool NewGroupDraft::addMember(const QString& text) {
    const QString name = VelmorUsername::normalize(text);
    if (name.isEmpty() || m_members.contains(name)) return false;
    m_members << name;
    m_error.clear();
    emit changed();
    return true;
}

void NewGroupDraft::removeMember(const QString& username) {
    if (m_members.removeAll(username) > 0) emit changed();
}

std::optional<NewGroupResult> NewGroupDraft::submit(const QString& nameText) {
    const QString title = nameText.trimmed();
    QString error;
    if (title.isEmpty())
        error = QStringLiteral("Title required");
    else if (m_members.isEmpty())
        error = QStringLiteral("Add at least one other member");
    if (!error.isEmpty()) {
        m_error = error;
        emit changed();
        return std::nullopt;
    }
    return NewGroupResult{title, m_members};
}

NewConversationController::NewConversationController(ProviderScope& scope, QObject* parent)
    : QObject(parent), m_scope(scope) {
    // Handed to QML by the list's controller, which owns it: the QML engine must never collect it.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

NewConversationController::~NewConversationController() { m_lifetime.end(); }

void NewConversationController::setBusy(bool busy) {
    if (busy == m_busy) return;
    m_busy = busy;
    emit busyChanged();
}

void NewConversationController::startMessage(const QString& answer) {
    const QString text = answer.trimmed();
    if (text.isEmpty() || m_busy) return;
    QCoro::connect(run(text, std::nullopt, false), this, [] {});
}

void NewConversationController::startGroup(const NewGroupResult& result, bool channel) {
    if (m_busy) return;
    QCoro::connect(run(std::nullopt, result, channel), this, [] {});
}

void NewConversationController::startFromDraft(NewGroupDraft* draft, const QString& nameText) {
    if (!draft) return;
    if (auto result = draft->submit(nameText)) startGroup(*result, draft->channel());
}

QCoro::Task<void> NewConversationController::run(std::optional<QString> dmUsername, std::optional<NewGroupResult> group,
                                                 bool channel) {
    const auto alive = m_lifetime.ticket();
    setBusy(true);
    MessagingController& messaging = m_scope.messaging();
    try {
        QString id;
        if (dmUsername) {
            auto starting = messaging.startDm(*dmUsername);
            id = co_await starting;
        } else if (channel) {
            auto starting = messaging.startChannel(group->members, group->title);
            id = co_await starting;
        } else {
            auto starting = messaging.startGroup(group->members, group->title);
            id = co_await starting;
        }
        if (!alive) co_return;
        setBusy(false);
        emit openConversation(ChatListController::conversationPath(id));
    } catch (...) {
        if (!alive) co_return;
        setBusy(false);
        emit failed(friendlyError(std::current_exception()));
    }
}

}  // namespace velmor
