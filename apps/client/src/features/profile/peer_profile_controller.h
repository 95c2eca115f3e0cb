#pragma once

#include "common/screen_lifetime.h"
#include "features/profile/profile_services.h"

#include <QAbstractListModel>
#include <QObject>
#include <QQmlParserStatus>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <optional>
#include <vector>

namespace velmor {

// One member of a conversation as the service lists it; missing texts read as empty, a missing
// role as "member".
struct ConversationMember {
    QString id;
    QString username;
    QString displayName;
    QString role;

    static ConversationMember fromJson(const OrderedJson& json);
    bool operator==(const ConversationMember&) const = default;
};

// "Owner", "Admin", or "Member" for every other role.
QString memberRoleLabel(const QString& role);

// The member rows of the sheet, with what each row offers for the own role.
class MemberListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the profile sheet")
public:
    enum Roles {
        UserIdRole = Qt::UserRole + 1,
        UsernameRole,
        NameRole,
        SubtitleRole,
        MemberRole,
        IsOwnRole,
        HasControlsRole,
        SavedRole,
        BlockedRole,
        CanPromoteRole,
        CanDemoteRole,
        CanRemoveRole,
        DisplayNameRole,
    };

    struct Row {
        ConversationMember member;
        QString name;
        bool own = false;
        bool saved = false;
        bool blocked = false;
        bool canPromote = false;
        bool canDemote = false;
        bool canRemove = false;
        bool operator==(const Row&) const = default;
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The same members in the same order change in place; anything else resets.
    void apply(std::vector<Row> rows);
    const std::vector<Row>& rows() const { return m_rows; }

private:
    std::vector<Row> m_rows;
};

// The conversation profile sheet: about the other person of a one-to-one chat, or a group or
// channel with its members (loaded from the service on every opening) and what the own role allows.
class PeerProfileController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString conversationId READ conversationId NOTIFY openedChanged)
    Q_PROPERTY(bool isGroup READ isGroup NOTIFY openedChanged)
    Q_PROPERTY(bool isChannel READ isChannel NOTIFY openedChanged)
    Q_PROPERTY(QString peerUserId READ peerUserId NOTIFY openedChanged)
    Q_PROPERTY(QString peerUsername READ peerUsername NOTIFY openedChanged)
    Q_PROPERTY(QString title READ title NOTIFY stateChanged)
    Q_PROPERTY(QString shownName READ shownName NOTIFY stateChanged)
    Q_PROPERTY(QString secondaryName READ secondaryName NOTIFY stateChanged)
    Q_PROPERTY(bool showPeerActions READ showPeerActions NOTIFY stateChanged)
    Q_PROPERTY(bool contactSaved READ contactSaved NOTIFY stateChanged)
    Q_PROPERTY(QString nicknameAction READ nicknameAction NOTIFY stateChanged)
    Q_PROPERTY(bool peerBlocked READ peerBlocked NOTIFY stateChanged)
    Q_PROPERTY(bool canEditMeta READ canEditMeta NOTIFY stateChanged)
    Q_PROPERTY(bool canManageMembers READ canManageMembers NOTIFY stateChanged)
    Q_PROPERTY(bool canChangeRoles READ canChangeRoles NOTIFY stateChanged)
    Q_PROPERTY(bool canLeave READ canLeave NOTIFY stateChanged)
    Q_PROPERTY(bool renaming READ renaming NOTIFY stateChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(velmor::PeerProfileController::MembersBody membersBody READ membersBody NOTIFY stateChanged)
    Q_PROPERTY(QString membersError READ membersError NOTIFY stateChanged)
    Q_PROPERTY(QString ownRole READ ownRoleText NOTIFY stateChanged)
    Q_PROPERTY(QString encryptionLine READ encryptionLine NOTIFY openedChanged)
    Q_PROPERTY(QString kindWord READ kindWord NOTIFY openedChanged)
    Q_PROPERTY(velmor::MemberListModel* members READ members CONSTANT)

public:
    enum class MembersBody { Hidden, Loading, Error, Empty, List };
    Q_ENUM(MembersBody)

    explicit PeerProfileController(QObject* parent = nullptr);
    PeerProfileController(ProfileServices services, QObject* parent = nullptr);
    ~PeerProfileController() override;

    // Opens the sheet for one conversation; a group loads its members at once.
    Q_INVOKABLE void open(const QString& conversationId, const QString& title, bool isGroup, bool isChannel,
                          const QString& peerUserId, const QString& peerUsername);
    // The sheet closed: nothing touches it after this.
    Q_INVOKABLE void leave();

    QString conversationId() const { return m_conversationId; }
    bool isGroup() const { return m_isGroup; }
    bool isChannel() const { return m_isChannel; }
    QString peerUserId() const { return m_peerUserId; }
    QString peerUsername() const { return m_peerUsername; }
    QString title() const { return m_title; }
    QString shownName() const;
    QString secondaryName() const;
    bool showPeerActions() const;
    bool contactSaved() const;
    QString nicknameAction() const;
    bool peerBlocked() const;
    bool canEditMeta() const;
    bool canManageMembers() const;
    bool canChangeRoles() const;
    bool canLeave() const;
    bool renaming() const { return m_renaming; }
    bool loading() const { return m_loading; }
    MembersBody membersBody() const;
    QString membersError() const;
    // None while the list is not loaded, when the own user is not in it, or when signed out.
    std::optional<QString> ownRole() const;
    QString ownRoleText() const { return ownRole().value_or(QString()); }
    QString encryptionLine() const;
    // "channel" or "group".
    QString kindWord() const { return m_isChannel ? QStringLiteral("channel") : QStringLiteral("group"); }
    MemberListModel* members() { return &m_model; }
    // The conversation type of the role rules: "channel", "group" or "dm".
    QString conversationType() const;
    // The answer of the last load, when there was one.
    const std::optional<std::vector<ConversationMember>>& loadedMembers() const { return m_members; }

    Q_INVOKABLE void reloadMembers();
    // The usernames the add picker leaves out.
    Q_INVOKABLE QStringList memberUsernames() const;

    // One-to-one and member rows: saves, or asks before removing (`confirmRemoveContact`).
    Q_INVOKABLE void toggleContact(const QString& displayName, const QString& userId, const QString& username);
    Q_INVOKABLE void togglePeerContact();
    Q_INVOKABLE void removeContact(const QString& userId);
    // "Add/Edit nickname": asks with `nicknamePrompt`; the answer comes to saveNickname.
    Q_INVOKABLE void editNickname();
    Q_INVOKABLE void saveNickname(const QString& nickname);
    Q_INVOKABLE void reportPeer();
    Q_INVOKABLE void reportMember(const QString& userId, const QString& username);
    // Unblocks at once, or asks (`confirmBlock`); the answer comes to block.
    Q_INVOKABLE void togglePeerBlock();
    Q_INVOKABLE void toggleMemberBlock(const QString& userId, const QString& username);
    Q_INVOKABLE void block(const QString& userId, const QString& username, bool peer);
    // "kick", "promote" or "demote"; then the list is loaded again.
    Q_INVOKABLE void memberAction(const QString& userId, const QString& username, const QString& action);
    Q_INVOKABLE void addMember();
    Q_INVOKABLE void addPicked(const QString& username);
    // Asks (`confirmLeave`); the answer comes to leaveConversation.
    Q_INVOKABLE void askLeave();
    Q_INVOKABLE void leaveConversation();
    Q_INVOKABLE void rename();
    Q_INVOKABLE void renameTo(const QString& text);
    // The picture's tap: the photo menu, when the own role may change it (not while renaming).
    Q_INVOKABLE void photoTapped();
    Q_INVOKABLE void choosePhoto();
    Q_INVOKABLE void uploadPhoto(const QByteArray& bytes);
    Q_INVOKABLE void removePhoto();
    // "Safety number": the sheet closes, then `safetyNumberRequested`.
    Q_INVOKABLE void safetyNumber();

    // Running steps, for tests that wait on them.
    QCoro::Task<void> loadMembersNow() { return loadMembers(); }
    QCoro::Task<void> memberActionNow(QString userId, QString username, QString action) {
        return runMemberAction(std::move(userId), std::move(username), std::move(action));
    }
    QCoro::Task<void> uploadPhotoNow(QByteArray bytes) { return upload(std::move(bytes)); }
    QCoro::Task<void> leaveNow() { return runLeave(); }
    QCoro::Task<void> renameNow(QString text) { return runRename(std::move(text)); }
    QCoro::Task<void> blockNow(QString userId, QString username, bool peer) {
        return runBlock(std::move(userId), std::move(username), peer);
    }
    QCoro::Task<void> addNow(QString username) { return runAdd(std::move(username)); }

    void classBegin() override {}
    void componentComplete() override;

signals:
    void openedChanged();
    void stateChanged();
    void closeRequested();
    void safetyNumberRequested();
    void confirmRemoveContact(const QString& userId, const QString& username);
    void nicknamePrompt(const QString& initial, const QString& hint);
    void reportRequested(const QString& conversationId, const QString& userId, const QString& username);
    void confirmBlock(const QString& userId, const QString& username, const QString& text, bool peer);
    void addMemberPicker(const QString& title, const QStringList& excludeUsernames);
    void confirmLeave(const QString& title, const QString& text);
    void renamePrompt(const QString& title, const QString& initial);
    void photoMenu(bool hasPhoto);

private:
    void attach();
    void refresh();
    void message(const QString& text) const;
    QCoro::Task<void> loadMembers();
    QCoro::Task<void> runMemberAction(QString userId, QString username, QString action);
    QCoro::Task<void> runAdd(QString username);
    QCoro::Task<void> runLeave();
    QCoro::Task<void> runRename(QString text);
    QCoro::Task<void> runBlock(QString userId, QString username, bool peer);
    QCoro::Task<void> runUnblock(QString userId);
    QCoro::Task<void> runToggleContact(QString displayName, QString userId, QString username);
    QCoro::Task<void> runRemoveContact(QString userId);
    QCoro::Task<void> runSaveNickname(QString nickname);
    QCoro::Task<void> openPhotoMenu();
    QCoro::Task<void> pickAndUpload();
    QCoro::Task<void> upload(QByteArray bytes);
    QCoro::Task<void> runRemovePhoto();

    ProfileServices m_services;
    bool m_attached = false;
    QString m_conversationId;
    QString m_title;
    bool m_isGroup = false;
    bool m_isChannel = false;
    QString m_peerUserId;
    QString m_peerUsername;
    std::optional<std::vector<ConversationMember>> m_members;
    std::exception_ptr m_membersError;
    bool m_loading = false;
    bool m_renaming = false;
    MemberListModel m_model;
    RequestGeneration m_memberLoads;
    ScreenLifetime m_lifetime;
};

}  // namespace velmor
