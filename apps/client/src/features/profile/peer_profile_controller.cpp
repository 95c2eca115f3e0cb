#include "features/profile/peer_profile_controller.h"

#include "features/blocking/blocked_users.h"
#include "features/chats/conversation_roles.h"
#include "features/contacts/contacts_store.h"
#include "features/contacts/person_directory.h"
#include "features/profile/photo_check.h"
#include "ui/error_sentences.h"
#include "ui/shell_services.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"

namespace velmor {

namespace {

PersonHit hitOf(const LocalContact& c) { return PersonHit{c.userId, c.username, c.displayName, c.nickname, c.note, true}; }

}  // namespace

ConversationMember ConversationMember::fromJson(const OrderedJson& json) {
    ConversationMember m;
    m.id = jsonString(json, "id").value_or(QString());
    m.username = jsonString(json, "username").value_or(QString());
    m.displayName = jsonString(json, "display_name").value_or(QString());
    m.role = jsonString(json, "role").value_or(QString());
    if (json.is_object() && (!json.contains("role") || json.at("role").is_null())) m.role = QStringLiteral("member");
    return m;
}

QString memberRoleLabel(const QString& role) {
    if (role == QLatin1String("owner")) return QStringLiteral("Owner");
    if (role == QLatin1String("admin")) return QStringLiteral("Admin");
    return QStringLiteral("Member");
}

// --- The member rows -----------------------------------------------------------------------------

int MemberListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant MemberListModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const Row& r = m_rows[static_cast<size_t>(index.row())];
    switch (role) {
    case UserIdRole: return r.member.id;
    case UsernameRole: return r.member.username;
    case NameRole:
    case Qt::DisplayRole: return r.name;
    case SubtitleRole: return QStringLiteral("@") + r.member.username + QStringLiteral(" · ") + memberRoleLabel(r.member.role);
    case MemberRole: return r.member.role;
    case IsOwnRole: return r.own;
    case HasControlsRole: return !r.own && !r.member.id.isEmpty() && !r.member.username.isEmpty();
    case SavedRole: return r.saved;
    case BlockedRole: return r.blocked;
    case CanPromoteRole: return r.canPromote;
    case CanDemoteRole: return r.canDemote;
    case CanRemoveRole: return r.canRemove;
    case DisplayNameRole: return r.member.displayName;
    default: return {};
    }
}

QHash<int, QByteArray> MemberListModel::roleNames() const {
    return {{UserIdRole, "userId"},       {UsernameRole, "username"},       {NameRole, "name"},
            {SubtitleRole, "subtitle"},   {MemberRole, "memberRole"},       {IsOwnRole, "isOwn"},
            {HasControlsRole, "hasControls"}, {SavedRole, "saved"},         {BlockedRole, "blocked"},
            {CanPromoteRole, "canPromote"}, {CanDemoteRole, "canDemote"},   {CanRemoveRole, "canRemove"},
            {DisplayNameRole, "displayName"}};
}

void MemberListModel::apply(std::vector<Row> rows) {
    bool sameMembers = rows.size() == m_rows.size();
    for (size_t i = 0; sameMembers && i < rows.size(); ++i) sameMembers = rows[i].member == m_rows[i].member;
    if (!sameMembers) {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
        return;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] == m_rows[i]) continue;
        m_rows[i] = std::move(rows[i]);
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

// --- The sheet -----------------------------------------------------------------------------------

PeerProfileController::PeerProfileController(QObject* parent) : QObject(parent) {}

PeerProfileController::PeerProfileController(ProfileServices services, QObject* parent)
    : QObject(parent), m_services(std::move(services)) {
    attach();
}

PeerProfileController::~PeerProfileController() { m_lifetime.end(); }

void PeerProfileController::componentComplete() {
    if (m_attached) return;
    m_services = profileServicesFor(this);
    attach();
}

void PeerProfileController::attach() {
    m_attached = true;
    if (m_services.contacts) connect(m_services.contacts, &ContactsStore::changed, this, &PeerProfileController::refresh);
    if (m_services.blocked) connect(m_services.blocked, &BlockedUsers::changed, this, &PeerProfileController::refresh);
    if (!m_conversationId.isEmpty() && m_isGroup) loadMembers();
    refresh();
}

void PeerProfileController::open(const QString& conversationId, const QString& title, bool isGroup, bool isChannel,
                                 const QString& peerUserId, const QString& peerUsername) {
    // A new opening: answers still out for an earlier one are dropped.
    m_lifetime.end();
    m_memberLoads.invalidate();
    m_conversationId = conversationId;
    m_title = title;
    m_isGroup = isGroup || isChannel;
    m_isChannel = isChannel;
    m_peerUserId = isGroup || isChannel ? QString() : peerUserId;
    m_peerUsername = isGroup || isChannel ? QString() : peerUsername;
    m_members.reset();
    m_membersError = nullptr;
    m_loading = false;
    m_renaming = false;
    emit openedChanged();
    if (m_attached && m_isGroup) loadMembers();
    refresh();
}

void PeerProfileController::leave() { m_lifetime.end(); }

QString PeerProfileController::conversationType() const {
    if (m_isChannel) return QStringLiteral("channel");
    if (m_isGroup) return QStringLiteral("group");
    return QStringLiteral("dm");
}

std::optional<QString> PeerProfileController::ownRole() const {
    if (!m_members) return std::nullopt;
    const std::optional<QString> own = m_services.ownUserId();
    if (!own || own->isEmpty()) return std::nullopt;
    for (const ConversationMember& m : *m_members)
        if (m.id == *own) return m.role;
    return std::nullopt;
}

QString PeerProfileController::shownName() const {
    if (!m_isGroup && !m_peerUserId.isEmpty() && m_services.contacts)
        if (const auto c = m_services.contacts->contact(m_peerUserId)) return hitOf(*c).label();
    return m_title;
}

QString PeerProfileController::secondaryName() const {
    if (m_isGroup || m_peerUserId.isEmpty() || !m_services.contacts) return {};
    const auto c = m_services.contacts->contact(m_peerUserId);
    if (!c) return {};
    const QString nick = c->nickname.trimmed();
    const QString name = c->displayName.trimmed();
    return !nick.isEmpty() && !name.isEmpty() && nick != name ? name : QString();
}

bool PeerProfileController::showPeerActions() const {
    return !m_isGroup && !m_peerUserId.isEmpty() && !m_peerUsername.isEmpty();
}

bool PeerProfileController::contactSaved() const {
    return !m_peerUserId.isEmpty() && m_services.contacts && m_services.contacts->contact(m_peerUserId).has_value();
}

QString PeerProfileController::nicknameAction() const {
    if (!m_services.contacts) return {};
    const auto c = m_services.contacts->contact(m_peerUserId);
    if (!c) return {};
    return c->nickname.trimmed().isEmpty() ? QStringLiteral("Add nickname") : QStringLiteral("Edit nickname");
}

bool PeerProfileController::peerBlocked() const {
    return m_services.blocked && !m_peerUserId.isEmpty() && m_services.blocked->contains(m_peerUserId);
}

bool PeerProfileController::canEditMeta() const { return canEditConversationMeta(ownRole(), conversationType()); }
bool PeerProfileController::canManageMembers() const { return m_isGroup && canManageChannelMembers(ownRole()); }
bool PeerProfileController::canChangeRoles() const { return m_isGroup && canChangeMemberRoles(ownRole()); }
bool PeerProfileController::canLeave() const { return m_isGroup && canLeaveConversation(ownRole()); }

PeerProfileController::MembersBody PeerProfileController::membersBody() const {
    if (!m_isGroup) return MembersBody::Hidden;
    if (m_loading) return MembersBody::Loading;
    if (m_membersError) return MembersBody::Error;
    if (!m_members || m_members->empty()) return MembersBody::Empty;
    return MembersBody::List;
}

QString PeerProfileController::membersError() const {
    return m_membersError ? QStringLiteral("Couldn’t load members. ") + friendlyError(m_membersError) : QString();
}

QString PeerProfileController::encryptionLine() const {
    if (m_isChannel) return QStringLiteral("Encrypted channel · only admins can post");
    if (m_isGroup) return QStringLiteral("Encrypted group · only members can read this");
    return QStringLiteral("End-to-end encrypted");
}

void PeerProfileController::refresh() {
    std::vector<MemberListModel::Row> rows;
    if (m_members) {
        const std::optional<QString> own = m_services.ownUserId();
        const std::optional<QString> role = ownRole();
        static const QHash<QString, QString> noLabels;
        const QHash<QString, QString>& labels = m_services.contacts ? m_services.contacts->labelsByUserId() : noLabels;
        for (const ConversationMember& m : *m_members) {
            MemberListModel::Row row;
            row.member = m;
            row.name = overlayContactLabel(m.displayName.isEmpty() ? m.username : m.displayName, labels, m.id);
            row.own = !m.id.isEmpty() && own && m.id == *own;
            row.saved = m_services.contacts && m_services.contacts->savedIds().contains(m.id);
            row.blocked = m_services.blocked && m_services.blocked->contains(m.id);
            row.canPromote = canChangeMemberRoles(role) && m.role == QLatin1String("member");
            row.canDemote = canChangeMemberRoles(role) && m.role == QLatin1String("admin");
            row.canRemove = canManageChannelMembers(role) && m.role != QLatin1String("owner");
            rows.push_back(std::move(row));
        }
    }
    m_model.apply(std::move(rows));
    emit stateChanged();
}

void PeerProfileController::message(const QString& text) const {
    if (m_services.shell) m_services.shell->showMessage(text);
}

// --- Members -------------------------------------------------------------------------------------

void PeerProfileController::reloadMembers() {
    if (m_isGroup) loadMembers();
}

QCoro::Task<void> PeerProfileController::loadMembers() {
    const auto alive = m_lifetime.ticket();
    const std::uint64_t generation = m_memberLoads.next();
    m_loading = true;
    m_membersError = nullptr;
    emit stateChanged();
    std::vector<OrderedJson> answer;
    std::exception_ptr failure;
    try {
        const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
        if (!session || !m_services.listMembers) throw StateError("not signed in");
        auto listing = m_services.listMembers(*session, m_conversationId);
        answer = co_await listing;
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the newest load's answer is shown.
    if (!alive || !m_memberLoads.isCurrent(generation)) co_return;
    m_loading = false;
    if (failure) {
        m_membersError = failure;
    } else {
        std::vector<ConversationMember> members;
        members.reserve(answer.size());
        for (const OrderedJson& json : answer) members.push_back(ConversationMember::fromJson(json));
        m_members = std::move(members);
    }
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

QCoro::Task<void> PeerProfileController::runMemberAction(QString userId, QString username, QString action) {
    const auto alive = m_lifetime.ticket();
    const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
    if (!session || userId.isEmpty()) co_return;
    if (action != QLatin1String("kick") && action != QLatin1String("promote") && action != QLatin1String("demote"))
        co_return;
    const QString conversationId = m_conversationId;
    try {
        if (action == QLatin1String("kick")) {
            auto removing = m_services.removeMember(*session, conversationId, userId);
            co_await removing;
        } else {
            const QString role = action == QLatin1String("promote") ? QStringLiteral("admin") : QStringLiteral("member");
            auto setting = m_services.setMemberRole(*session, conversationId, userId, role);
            co_await setting;
        }
    } catch (...) {
        if (alive) message(QStringLiteral("Could not update @") + username + QStringLiteral(": ") + friendlyError(std::current_exception()));
        co_return;
    }
    if (!alive) co_return;
    co_await loadMembers();
}

void PeerProfileController::addMember() {
    if (!canManageMembers()) return;
    emit addMemberPicker(m_isChannel ? QStringLiteral("Add subscriber") : QStringLiteral("Add member"), memberUsernames());
}

void PeerProfileController::addPicked(const QString& username) { runAdd(username); }

QCoro::Task<void> PeerProfileController::runAdd(QString username) {
    const auto alive = m_lifetime.ticket();
    const std::optional<Session> session = m_services.session ? m_services.session() : std::nullopt;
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
    emit closeRequested();
    if (m_services.navigate) m_services.navigate(QStringLiteral("/chats"));
}

// --- Rename and photo ----------------------------------------------------------------------------

void PeerProfileController::rename() {
    if (!canEditMeta() || m_renaming) return;
    emit renamePrompt(m_isChannel ? QStringLiteral("Channel name") : QStringLiteral("Group name"), m_title);
}

void PeerProfileController::renameTo(const QString& text) { runRename(text); }

QCoro::Task<void> PeerProfileController::runRename(QString text) {
    const auto alive = m_lifetime.ticket();
    const QString name = text.trimmed();
    if (name.isEmpty() || name == m_title || m_renaming || !m_services.renameConversation) co_return;
    m_renaming = true;
    emit stateChanged();
    std::exception_ptr failure;
    try {
        auto renaming = m_services.renameConversation(m_conversationId, name);
        co_await renaming;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    if (failure) message(friendlyError(failure));
    else m_title = name;
    m_renaming = false;
    emit stateChanged();
}

void PeerProfileController::photoTapped() {
    if (!canEditMeta() || m_renaming) return;
    openPhotoMenu();
}

QCoro::Task<void> PeerProfileController::openPhotoMenu() {
    const auto alive = m_lifetime.ticket();
    bool hasPhoto = false;
    if (m_services.conversationHasPhoto) {
        try {
            auto reading = m_services.conversationHasPhoto(m_conversationId);
            hasPhoto = co_await reading;
        } catch (...) {
            hasPhoto = false;  // no picture could be read: there is none to change or remove
        }
    }
    if (alive) emit photoMenu(hasPhoto);
}

void PeerProfileController::choosePhoto() { pickAndUpload(); }

QCoro::Task<void> PeerProfileController::pickAndUpload() {
    const auto alive = m_lifetime.ticket();
    if (!m_services.shell) co_return;
    std::optional<PickedFile> picked;
    try {
        auto picking = pickFilesIgnoringCancel(*m_services.shell, ShellServices::FileType::Image);
        picked = co_await picking;
    } catch (...) {
        if (alive && !isUserCancellation(std::current_exception())) message(friendlyError(std::current_exception()));
        co_return;
    }
    if (!alive || !picked) co_return;
    co_await upload(picked->bytes);
}

void PeerProfileController::uploadPhoto(const QByteArray& bytes) { upload(bytes); }

QCoro::Task<void> PeerProfileController::upload(QByteArray bytes) {
    const auto alive = m_lifetime.ticket();
    const PictureCheck check = checkPicture(bytes);
    if (!check.problem.isEmpty()) {
        message(check.problem);
        co_return;
    }
    if (!m_services.uploadConversationPhoto) co_return;
    try {
        auto uploading = m_services.uploadConversationPhoto(m_conversationId, bytes, check.contentType);
        co_await uploading;
    } catch (...) {
        if (alive && !isUserCancellation(std::current_exception())) message(friendlyError(std::current_exception()));
    }
}

void PeerProfileController::removePhoto() { runRemovePhoto(); }

QCoro::Task<void> PeerProfileController::runRemovePhoto() {
    const auto alive = m_lifetime.ticket();
    if (!m_services.removeConversationPhoto) co_return;
    try {
        auto removing = m_services.removeConversationPhoto(m_conversationId);
        co_await removing;
    } catch (...) {
        if (alive) message(friendlyError(std::current_exception()));
    }
}

// --- Contacts, nickname, blocking, reporting -----------------------------------------------------

void PeerProfileController::togglePeerContact() {
    if (!showPeerActions()) return;
    QString name = m_title;
    if (m_services.contacts)
        if (const auto c = m_services.contacts->contact(m_peerUserId); c && !c->displayName.trimmed().isEmpty())
            name = c->displayName;
    toggleContact(name, m_peerUserId, m_peerUsername);
}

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
        stored = false;
    }
    if (alive && !stored) message(QStringLiteral("Couldn’t save that contact"));
}

void PeerProfileController::removeContact(const QString& userId) { runRemoveContact(userId); }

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
    emit nicknamePrompt(c->nickname, hitOf(*c).publicName());
}

void PeerProfileController::saveNickname(const QString& nickname) { runSaveNickname(nickname); }

QCoro::Task<void> PeerProfileController::runSaveNickname(QString nickname) {
    if (!m_services.contacts || !m_services.contactsController) co_return;
    const auto c = m_services.contacts->contact(m_peerUserId);
    if (!c) co_return;
    try {
        auto updating = m_services.contactsController->updateLocalProfile(nickname.trimmed(), c->note, m_peerUserId);
        co_await updating;
    } catch (...) {
    }
}

void PeerProfileController::reportPeer() {
    if (m_peerUserId.isEmpty()) return;
    emit reportRequested(m_conversationId, m_peerUserId, m_peerUsername);
}

void PeerProfileController::reportMember(const QString& userId, const QString& username) {
    emit reportRequested(m_conversationId, userId, username);
}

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
        co_return;
    }
    if (alive) message(QStringLiteral("Unblocked on this device"));
}

void PeerProfileController::block(const QString& userId, const QString& username, bool peer) {
    runBlock(userId, username, peer);
}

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
    if (peer) {
        emit closeRequested();
        if (m_services.navigate) m_services.navigate(QStringLiteral("/chats"));
    }
    message(QStringLiteral("Blocked on this device"));
}

void PeerProfileController::safetyNumber() {
    emit closeRequested();
    emit safetyNumberRequested();
}

}  // namespace velmor
