// The profile sheet's members: the list, member actions and roles, adding and leaving.

#include "features/profile/peer_profile_controller.h"

#include "conversations/blocked_users.h"
#include "conversations/conversation_roles.h"
#include "conversations/contacts_store.h"
#include "conversations/person_directory.h"
#include "features/profile/photo_check.h"
#include "common/error_sentences.h"
#include "common/shell_services.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"

namespace velmor {

// --- Members -------------------------------------------------------------------------------------

void PeerProfileController::reloadMembers() {
    // A one-to-one chat has no member list, so the call does nothing there.
    if (m_isGroup) loadMembers();
}

// Two guards protect the result: the ticket covers closing and reopening, the generation covers
// overlapping loads of one opening. If a second load starts while the first still runs, the first
// answer is dropped even when it arrives last.
QCoro::Task<void> PeerProfileController::loadMembers() {
    const auto alive = m_lifetime.ticket();
    const std::uint64_t generation = m_memberLoads.next();
    m_loading = true;
    m_membersError = nullptr;
    // Announces Loading before the request goes out; the previous list and the rows stay in place
    // meanwhile.
    emit stateChanged();
    std::vector<OrderedJson> answer;
    std::exception_ptr failure;
    try {
        const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
        // Thrown inside the try so that being signed out takes the same path as a failed request
        // and shows up in membersError.
        if (!session || !m_services.listMembers) throw StateError("not signed in");
        auto listing = m_services.listMembers(*session, m_conversationId);
        answer = co_await listing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the newest load's answer is shown.
    if (!alive || !m_memberLoads.isCurrent(generation)) co_return;
    // Reached only by the newest load. A superseded one must leave the flag alone, since it now
    // speaks for the load still running.
    m_loading = false;
    if (failure) {
        // The last good list is kept, so the own role and its permissions survive a failed reload
        // while the body shows the error.
        m_membersError = failure;
    } else {
        std::vector<ConversationMember> members;
        members.reserve(answer.size());
        for (const OrderedJson& json : answer) members.push_back(ConversationMember::fromJson(json));
        m_members = std::move(members);
    }
    // Also sends the stateChanged that announces the cleared flag and the new error or list.
    refresh();
}

QStringList PeerProfileController::memberUsernames() const {
    QStringList out;
    if (m_members)
        for (const ConversationMember& m : *m_members)
            if (!m.username.isEmpty()) out << m.username;
    return out;
}

void PeerProfileController::memberAction(const QString& userId, const QString& username, const QString& action) {
    runMemberAction(userId, username, action);
}

// Sends one change and then loads the list again instead of editing it here, so roles, rows and
// own permissions come from the service. A missing session, an empty user id or an unknown action
// ends it silently.
QCoro::Task<void> PeerProfileController::runMemberAction(QString userId, QString username, QString action) {
    const auto alive = m_lifetime.ticket();
    const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
    if (!session || userId.isEmpty()) co_return;
    // Past this test anything other than "kick" is a promotion or demotion, which the else branch
    // below relies on.
    if (action != QLatin1String("kick") && action != QLatin1String("promote") && action != QLatin1String("demote"))
        co_return;
    // Copied so the request keeps the conversation it was started for, even if the sheet is opened
    // for another one meanwhile.
    const QString conversationId = m_conversationId;
    try {
        if (action == QLatin1String("kick")) {
            auto removing = m_services.removeMember(*session, conversationId, userId);
            co_await removing;
        } else {
            // The action is turned into the role to set: "promote" gives "admin", "demote" gives
            // "member".
            const QString role = action == QLatin1String("promote") ? QStringLiteral("admin") : QStringLiteral("member");
            auto setting = m_services.setMemberRole(*session, conversationId, userId, role);
            co_await setting;
        }
    } catch (...) {
        if (alive) message(QStringLiteral("Could not update @") + username + QStringLiteral(": ") + friendlyError(std::current_exception()));
        co_return;
    }
    // loadMembers would take a fresh ticket and read the current conversation, so a stale action
    // must stop before it.
    if (!alive) co_return;
    co_await loadMembers();
}

void PeerProfileController::addMember() {
    // False until a list containing the own user is loaded, so the picker is not opened with an
    // exclusion list that is empty for lack of data.
    if (!canManageMembers()) return;
    emit addMemberPicker(m_isChannel ? QStringLiteral("Add subscriber") : QStringLiteral("Add member"), memberUsernames());
}

void PeerProfileController::addPicked(const QString& username) { runAdd(username); }

QCoro::Task<void> PeerProfileController::runAdd(QString username) {
    const auto alive = m_lifetime.ticket();
    const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
    // Trimming serves the emptiness test alone; the username is passed on as it came.
    if (!session || username.trimmed().isEmpty()) co_return;
    try {
        auto adding = m_services.addMember(*session, m_conversationId, username);
        co_await adding;
    } catch (...) {
        if (alive) message(QStringLiteral("Could not add: ") + friendlyError(std::current_exception()));
        co_return;
    }
    if (!alive) co_return;
    co_await loadMembers();
}

void PeerProfileController::askLeave() {
    if (!canLeave()) return;
    emit confirmLeave(m_isChannel ? QStringLiteral("Leave channel?") : QStringLiteral("Leave group?"),
                      m_isChannel ? QStringLiteral("You’ll stop receiving posts. History stays on this device.")
                                  : QStringLiteral("You’ll leave this group. History stays on this device."));
}

void PeerProfileController::leaveConversation() { runLeave(); }

// Leaving is the same service call as kicking, with the session's own user id. On failure the
// sheet stays open and shows the message.
QCoro::Task<void> PeerProfileController::runLeave() {
    const auto alive = m_lifetime.ticket();
    const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
    if (!session) co_return;
    try {
        auto removing = m_services.removeMember(*session, m_conversationId, session->userId);
        co_await removing;
    } catch (...) {
        if (alive) message(friendlyError(std::current_exception()));
        co_return;
    }
    if (!alive) co_return;
    // Closing and navigating happen only after the service has accepted the removal.
    emit closeRequested();
    if (m_services.navigate) m_services.navigate(QStringLiteral("/chats"));
}

}  // namespace velmor
