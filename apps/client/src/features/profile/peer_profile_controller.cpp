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
        if (const auto c = m_services.contacts->contact(m_peerUserId)) return PersonHit::ofContact(*c).label();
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

}  // namespace velmor
