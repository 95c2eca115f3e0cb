// The profile sheet's person actions: contacts, nickname, blocking, reporting and the safety number.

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

// --- Contacts, nickname, blocking, reporting -----------------------------------------------------

void PeerProfileController::togglePeerContact() {
    // Also guarantees the id and username that toggleContact requires.
    if (!showPeerActions()) return;
    QString name = m_title;
    // The stored display name is preferred to the title; a blank one falls back to it. The name
    // matters only when saving, as the removal prompt uses the id and username.
    if (m_services.contacts)
        if (const auto c = m_services.contacts->contact(m_peerUserId); c && !c->displayName.trimmed().isEmpty())
            name = c->displayName;
    toggleContact(name, m_peerUserId, m_peerUsername);
}

// Saving starts at once, while removal only asks: the sheet's confirmation is expected to come
// back through removeContact.
void PeerProfileController::toggleContact(const QString& displayName, const QString& userId, const QString& username) {
    if (userId.isEmpty() || username.isEmpty() || !m_services.contacts) return;
    if (m_services.contacts->savedIds().contains(userId)) {
        emit confirmRemoveContact(userId, username);
        return;
    }
    runToggleContact(displayName, userId, username);
}

QCoro::Task<void> PeerProfileController::runToggleContact(QString displayName, QString userId, QString username) {
    const auto alive = m_lifetime.ticket();
    if (!m_services.contactsController) co_return;
    bool stored = false;
    try {
        auto saving = m_services.contactsController->save(userId, username, displayName);
        stored = co_await saving;
    } catch (...) {
        // An exception and a false result mean the same to the user, so both end in the one
        // message below. Success shows no message; the sheet follows the store's changed signal
        // through refresh().
        stored = false;
    }
    if (alive && !stored) message(QStringLiteral("Couldn’t save that contact"));
}

void PeerProfileController::removeContact(const QString& userId) { runRemoveContact(userId); }

// Takes no ticket, because nothing of the sheet is used once the removal has been awaited.
QCoro::Task<void> PeerProfileController::runRemoveContact(QString userId) {
    if (!m_services.contactsController) co_return;
    try {
        auto removing = m_services.contactsController->remove(userId);
        co_await removing;
    } catch (...) {
        // A store failure shows nothing here; the row stays as it is.
    }
}

void PeerProfileController::editNickname() {
    if (!m_services.contacts) return;
    const auto c = m_services.contacts->contact(m_peerUserId);
    if (!c) return;
    // The prompt starts from the nickname as stored, with the contact's public name as its hint.
    emit nicknamePrompt(c->nickname, PersonHit::ofContact(*c).publicName());
}

void PeerProfileController::saveNickname(const QString& nickname) { runSaveNickname(nickname); }

QCoro::Task<void> PeerProfileController::runSaveNickname(QString nickname) {
    if (!m_services.contacts || !m_services.contactsController) co_return;
    // Read again at saving time, since the contact may have been removed while the prompt was
    // open; then there is nothing to update.
    const auto c = m_services.contacts->contact(m_peerUserId);
    if (!c) co_return;
    try {
        // The existing note is passed along with the new nickname, so editing one keeps the other.
        // A nickname of spaces is trimmed to an empty one, for which nicknameAction offers "Add
        // nickname" again.
        auto updating = m_services.contactsController->updateLocalProfile(nickname.trimmed(), c->note, m_peerUserId);
        co_await updating;
    } catch (...) {
    }
}

void PeerProfileController::reportPeer() {
    // Groups and channels have an empty peer id, so the call ends here for them.
    if (m_peerUserId.isEmpty()) return;
    emit reportRequested(m_conversationId, m_peerUserId, m_peerUsername);
}

void PeerProfileController::reportMember(const QString& userId, const QString& username) {
    emit reportRequested(m_conversationId, userId, username);
}

// Unblocking acts at once, while blocking asks first because it hides the chat and stops direct
// messages. The final true travels through confirmBlock to block(), where it decides that the
// sheet closes.
void PeerProfileController::togglePeerBlock() {
    if (m_peerUserId.isEmpty()) return;
    if (peerBlocked()) {
        runUnblock(m_peerUserId);
        return;
    }
    emit confirmBlock(m_peerUserId, m_peerUsername,
                      QStringLiteral("Block @") + m_peerUsername +
                          QStringLiteral(" on this device? You won’t see their 1:1 chat in the list, and you won’t be "
                                         "able to send them a direct message. They are not notified. This does not "
                                         "remove them from groups."),
                      true);
}

// Works like the peer version for one row of a group. It passes false, so the sheet stays open
// after the block and the remaining members can still be handled.
void PeerProfileController::toggleMemberBlock(const QString& userId, const QString& username) {
    if (userId.isEmpty()) return;
    if (m_services.blocked && m_services.blocked->contains(userId)) {
        runUnblock(userId);
        return;
    }
    emit confirmBlock(userId, username,
                      QStringLiteral("Block @") + username +
                          QStringLiteral(" on this device? You won’t see their 1:1 chat in the list, and you won’t be "
                                         "able to send them a direct message. They stay in this group. They are not "
                                         "notified."),
                      false);
}

QCoro::Task<void> PeerProfileController::runUnblock(QString userId) {
    const auto alive = m_lifetime.ticket();
    if (!m_services.blockedController) co_return;
    try {
        auto unblocking = m_services.blockedController->unblock(userId);
        co_await unblocking;
    } catch (...) {
        // A failure ends quietly, so the message below appears only when the user really has been
        // unblocked.
        co_return;
    }
    if (alive) message(QStringLiteral("Unblocked on this device"));
}

void PeerProfileController::block(const QString& userId, const QString& username, bool peer) {
    runBlock(userId, username, peer);
}

// Blocks first and reacts afterwards: a failed block neither closes the sheet nor claims success.
// The rows are not touched here; they follow the changed signal of the block store.
QCoro::Task<void> PeerProfileController::runBlock(QString userId, QString username, bool peer) {
    const auto alive = m_lifetime.ticket();
    if (!m_services.blockedController || userId.isEmpty()) co_return;
    try {
        auto blocking = m_services.blockedController->block(userId, username);
        co_await blocking;
    } catch (...) {
        co_return;
    }
    if (!alive) co_return;
    // The one-to-one chat drops out of the list once its peer is blocked, so the sheet closes and
    // the app goes to the chat list. A member blocked from a group leaves the user where they
    // were.
    if (peer) {
        emit closeRequested();
        if (m_services.navigate) m_services.navigate(QStringLiteral("/chats"));
    }
    // Sent through the shell, not the sheet, and the ticket is not tested again, so the message
    // still appears when closeRequested has led to leave().
    message(QStringLiteral("Blocked on this device"));
}

void PeerProfileController::safetyNumber() {
    // Closing is requested before the safety number, so a handler of the second signal runs after
    // the sheet has been told to go.
    emit closeRequested();
    emit safetyNumberRequested();
}

}  // namespace velmor
