/*
 * Describes the local database tables to the generic Table template. Each table has a row struct
 * for reads, a companion for partial writes and a schema whose column constants point into both.
 * Table inherits the schema and walks its columns() tuple: a read decodes each SQL value into the
 * row member a column points at, and a write encodes just those companion members that are
 * present. A stored field therefore has to agree in the row, the companion, the column constant
 * and the columns() entry. Rows also compare and hash by value, so they can serve as container
 * keys.
 */
#pragma once

#include "data/local/sql_query.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

namespace velmor {

// Row records: one whole row each; value types, so a copy never changes the original. Timestamps are
// UTC date-times of whole seconds.

struct LocalUser {
    // Primary key of the table, so selectByKey matches on it, and an upsert that meets an existing
    // id changes that row instead of adding a second one.
    QString id;
    QString username;
    QString displayName;
    // Compares member by member, so a field added to the struct takes part at once. qHash is
    // declared separately and does not follow by itself; a field missing there keeps equal rows
    // hashing equal and just costs more collisions.
    bool operator==(const LocalUser&) const = default;
    QString toString() const;
};

struct LocalConversation {
    QString id;
    QString type;
    // An empty optional stands for SQL NULL and is not equal to an optional holding an empty
    // string, so code that tests for a missing title must check has_value(), not just the text.
    std::optional<QString> title;
    std::optional<QString> peerUsername;
    std::optional<QString> peerUserId;
    // A nullable column apart from the key: lookups by key use id, and a row can be stored while
    // this is NULL.
    std::optional<QString> serverConversationId;
    QString transportHint;
    QDateTime updatedAt;
    bool operator==(const LocalConversation&) const = default;
    QString toString() const;
};

struct LocalMessage {
    QString id;
    QString conversationId;
    QString senderDeviceId;
    QByteArray payload;
    // The bool members need initialisers because mapRow and mapAll start from a
    // default-initialised Row; without them the flags would be indeterminate until their columns
    // are decoded.
    bool decryptFailed = false;
    bool isOutgoing = false;
    std::optional<QByteArray> sealedCiphertext;
    bool pendingCloudUpload = false;
    bool hiddenLocally = false;
    QDateTime createdAt;
    bool operator==(const LocalMessage&) const = default;
    QString toString() const;
};

// Keyed by userId alone, with deviceId an ordinary column, so the table holds one bundle per user:
// an upsert for the same user with another deviceId overwrites the stored one.
struct LocalPeerBundle {
    QString userId;
    QString username;
    QString displayName;
    QString deviceId;
    QByteArray identityKey;
    // From here on the members are independent optionals. The type does not tie a key id to its
    // public key or signature, so a reader has to test each one it needs.
    std::optional<qint64> registrationId;
    std::optional<qint64> signedKeyId;
    std::optional<QByteArray> signedPublicKey;
    std::optional<QByteArray> signedSignature;
    std::optional<qint64> kyberKeyId;
    std::optional<QByteArray> kyberPublicKey;
    std::optional<QByteArray> kyberSignature;
    std::optional<qint64> oneTimeKeyId;
    std::optional<QByteArray> oneTimePublicKey;
    bool operator==(const LocalPeerBundle&) const = default;
    QString toString() const;
};

// One session per peer, since peerUserId is the whole key; an upsert for the same peer replaces
// the blob.
struct LocalSignalSession {
    QString peerUserId;
    QByteArray sessionBlob;
    std::optional<QByteArray> identityKey;
    bool operator==(const LocalSignalSession&) const = default;
    QString toString() const;
};

struct LocalContact {
    QString userId;
    QString username;
    QString displayName;
    // Nickname and note are plain strings, so "none" is an empty string here; a NULL in either
    // column makes the mapping throw FormatError.
    QString nickname;
    QString note;
    QDateTime savedAt;
    bool operator==(const LocalContact&) const = default;
    QString toString() const;
};

struct LocalBlockedUser {
    QString userId;
    QString username;
    QDateTime blockedAt;
    bool operator==(const LocalBlockedUser&) const = default;
    QString toString() const;
};

// Companion records: per column absent or a value (a nullable column's value may be NULL). Set members
// by name (LocalMessagesCompanion c; c.pendingCloudUpload = false;) or start from insert(...), which
// takes the members an insert needs. `rowid` is never set by this application.
// They are deliberately not aggregates: g++ 12 miscompiles brace-initialised aggregate temporaries
// inside a co_await expression, so a companion is always a named value or a constructor's result.

struct LocalUsersCompanion {
    // Declaring the constructor, even as defaulted, is what keeps the struct from being an
    // aggregate under C++20 rules. Dropping this line would bring brace initialisation of the
    // members back.
    LocalUsersCompanion() = default;
    Value<QString> id{};
    Value<QString> username{};
    Value<QString> displayName{};
    // Has no column constant and no entry in columns(), so Table treats it separately: it takes
    // bit 31 of the shape mask and comes last among the names and values.
    Value<qint64> rowid{};
    // The parameters are the columns flagged as required in LocalUsersSchema. Keep both lists in
    // step, because checkInsertable throws ArgumentError for a required member that is absent.
    static LocalUsersCompanion insert(QString id, QString username, QString displayName);
    bool operator==(const LocalUsersCompanion&) const = default;
};

struct LocalConversationsCompanion {
    LocalConversationsCompanion() = default;
    Value<QString> id{};
    Value<QString> type{};
    // Three states: absent leaves the column out of the statement, present with an empty optional
    // writes NULL, and present with text writes the text. In an update, absent thus keeps the old
    // title while a present empty optional erases it.
    Value<std::optional<QString>> title{};
    Value<std::optional<QString>> peerUsername{};
    Value<std::optional<QString>> peerUserId{};
    Value<std::optional<QString>> serverConversationId{};
    Value<QString> transportHint{};
    Value<QDateTime> updatedAt{};
    Value<qint64> rowid{};
    // An upsert with just these two members sets type on an existing row and leaves the rest
    // alone, updatedAt included; a caller that wants a new time must set it.
    static LocalConversationsCompanion insert(QString id, QString type);
    bool operator==(const LocalConversationsCompanion&) const = default;
};

struct LocalMessagesCompanion {
    LocalMessagesCompanion() = default;
    Value<QString> id{};
    Value<QString> conversationId{};
    Value<QString> senderDeviceId{};
    Value<QByteArray> payload{};
    Value<bool> decryptFailed{};
    Value<bool> isOutgoing{};
    Value<std::optional<QByteArray>> sealedCiphertext{};
    // When this is the sole member set, the mask is 1 << 7 = 128, as the column is eighth in
    // columns(), and the update reads SET "pending_cloud_upload" = ?. Later updates of that shape
    // reuse the cached text.
    Value<bool> pendingCloudUpload{};
    Value<bool> hiddenLocally{};
    Value<QDateTime> createdAt{};
    Value<qint64> rowid{};
    // Takes the time from the caller because created_at is a required column, unlike the
    // timestamps of the other tables. With just these five members present the mask is 1 + 2 + 4 +
    // 8 + 512 = 527.
    static LocalMessagesCompanion insert(QString id, QString conversationId, QString senderDeviceId,
                                         QByteArray payload, QDateTime createdAt);
    bool operator==(const LocalMessagesCompanion&) const = default;
};

struct LocalPeerBundlesCompanion {
    LocalPeerBundlesCompanion() = default;
    Value<QString> userId{};
    Value<QString> username{};
    Value<QString> displayName{};
    Value<QString> deviceId{};
    Value<QByteArray> identityKey{};
    Value<std::optional<qint64>> registrationId{};
    Value<std::optional<qint64>> signedKeyId{};
    Value<std::optional<QByteArray>> signedPublicKey{};
    Value<std::optional<QByteArray>> signedSignature{};
    Value<std::optional<qint64>> kyberKeyId{};
    Value<std::optional<QByteArray>> kyberPublicKey{};
    Value<std::optional<QByteArray>> kyberSignature{};
    Value<std::optional<qint64>> oneTimeKeyId{};
    Value<std::optional<QByteArray>> oneTimePublicKey{};
    Value<qint64> rowid{};
    // The nullable key columns are not parameters, and an upsert that leaves them absent keeps the
    // values already stored. To clear an old one-time key, for example, its members must be
    // present and hold empty optionals.
    static LocalPeerBundlesCompanion insert(QString userId, QString username, QString displayName, QString deviceId,
                                            QByteArray identityKey);
    bool operator==(const LocalPeerBundlesCompanion&) const = default;
};

struct LocalSignalSessionsCompanion {
    LocalSignalSessionsCompanion() = default;
    Value<QString> peerUserId{};
    Value<QByteArray> sessionBlob{};
    Value<std::optional<QByteArray>> identityKey{};
    Value<qint64> rowid{};
    // If identityKey stays absent, an upsert replaces the blob but keeps the identity key stored
    // earlier for that peer.
    static LocalSignalSessionsCompanion insert(QString peerUserId, QByteArray sessionBlob);
    bool operator==(const LocalSignalSessionsCompanion&) const = default;
};

struct LocalContactsCompanion {
    LocalContactsCompanion() = default;
    Value<QString> userId{};
    Value<QString> username{};
    Value<QString> displayName{};
    Value<QString> nickname{};
    Value<QString> note{};
    Value<QDateTime> savedAt{};
    Value<qint64> rowid{};
    // An upsert with just these members refreshes the username and preserves the display name,
    // nickname, note and save time of an existing contact.
    static LocalContactsCompanion insert(QString userId, QString username);
    bool operator==(const LocalContactsCompanion&) const = default;
};

struct LocalBlockedUsersCompanion {
    LocalBlockedUsersCompanion() = default;
    Value<QString> userId{};
    Value<QString> username{};
    Value<QDateTime> blockedAt{};
    Value<qint64> rowid{};
    // blockedAt is left to the caller; an upsert without it keeps the time already stored for a
    // user who is in the table.
    static LocalBlockedUsersCompanion insert(QString userId, QString username);
    bool operator==(const LocalBlockedUsersCompanion&) const = default;
};

// Table descriptions: name, record names, key and the column constants used in conditions, e.g.
// LocalMessagesTable::conversationId.eq(id).

#define VELMOR_COLUMN(Type, member, sqlName, required) \
    static constexpr SqlColumn<Row, Companion, Type> member{sqlName, #member, &Row::member, &Companion::member, required}

// The Row and Companion aliases must come before the columns, since the column macro takes member
// pointers through them. The type given to a column has to be exactly the row member's type, with
// the companion member being Value of that type, or the pointers do not compile.
struct LocalUsersSchema {
    using Row = LocalUser;
    using Companion = LocalUsersCompanion;
    // Used in the statement text and also handed to tx.execute with each write, naming the table
    // that the write touches.
    static constexpr SqlName tableName{"local_users"};
    static constexpr const char* recordName = "LocalUser";
    static constexpr const char* companionName = "LocalUsersCompanion";
    VELMOR_COLUMN(QString, id, "id", true);
    VELMOR_COLUMN(QString, username, "username", true);
    VELMOR_COLUMN(QString, displayName, "display_name", true);
    // A reference to the column, not a second one. Table takes its Key type from it, and upserts
    // name it in ON CONFLICT, for which SQLite needs a primary key or unique constraint on that
    // column.
    static constexpr const auto& primaryKey = id;
    // The order fixes the select list, the placeholders and the mask bits: id is 1, username 2,
    // displayName 4, so all three present give 7. Names and values are gathered in separate walks
    // over this tuple, which is why they line up. A column omitted here would be neither read nor
    // written.
    static constexpr auto columns() { return std::tuple{&id, &username, &displayName}; }
};

struct LocalConversationsSchema {
    using Row = LocalConversation;
    using Companion = LocalConversationsCompanion;
    static constexpr SqlName tableName{"local_conversations"};
    static constexpr const char* recordName = "LocalConversation";
    static constexpr const char* companionName = "LocalConversationsCompanion";
    VELMOR_COLUMN(QString, id, "id", true);
    VELMOR_COLUMN(QString, type, "type", true);
    VELMOR_COLUMN(std::optional<QString>, title, "title", false);
    VELMOR_COLUMN(std::optional<QString>, peerUsername, "peer_username", false);
    VELMOR_COLUMN(std::optional<QString>, peerUserId, "peer_user_id", false);
    VELMOR_COLUMN(std::optional<QString>, serverConversationId, "server_conversation_id",
                  false);
    // May be left out of an insert although the row member cannot hold NULL. The INSERT then does
    // not name the column, so SQLite fills in the table's default, and reading the row back relies
    // on that default not being NULL. The same holds for updated_at below.
    VELMOR_COLUMN(QString, transportHint, "transport_hint", false);
    VELMOR_COLUMN(QDateTime, updatedAt, "updated_at", false);
    static constexpr const auto& primaryKey = id;
    static constexpr auto columns() {
        return std::tuple{&id, &type, &title, &peerUsername, &peerUserId, &serverConversationId, &transportHint,
                          &updatedAt};
    }
};

struct LocalMessagesSchema {
    using Row = LocalMessage;
    using Companion = LocalMessagesCompanion;
    static constexpr SqlName tableName{"local_messages"};
    static constexpr const char* recordName = "LocalMessage";
    static constexpr const char* companionName = "LocalMessagesCompanion";
    VELMOR_COLUMN(QString, id, "id", true);
    VELMOR_COLUMN(QString, conversationId, "conversation_id", true);
    VELMOR_COLUMN(QString, senderDeviceId, "sender_device_id", true);
    VELMOR_COLUMN(QByteArray, payload, "payload", true);
    VELMOR_COLUMN(bool, decryptFailed, "decrypt_failed", false);
    VELMOR_COLUMN(bool, isOutgoing, "is_outgoing", false);
    VELMOR_COLUMN(std::optional<QByteArray>, sealedCiphertext, "sealed_ciphertext", false);
    VELMOR_COLUMN(bool, pendingCloudUpload, "pending_cloud_upload", false);
    VELMOR_COLUMN(bool, hiddenLocally, "hidden_locally", false);
    // Required, so an insert without a creation time is rejected by checkInsertable before any SQL
    // runs.
    VELMOR_COLUMN(QDateTime, createdAt, "created_at", true);
    static constexpr const auto& primaryKey = id;
    static constexpr auto columns() {
        return std::tuple{&id,         &conversationId,   &senderDeviceId,     &payload,       &decryptFailed,
                          &isOutgoing, &sealedCiphertext, &pendingCloudUpload, &hiddenLocally, &createdAt};
    }
};

struct LocalPeerBundlesSchema {
    using Row = LocalPeerBundle;
    using Companion = LocalPeerBundlesCompanion;
    static constexpr SqlName tableName{"local_peer_bundles"};
    static constexpr const char* recordName = "LocalPeerBundle";
    static constexpr const char* companionName = "LocalPeerBundlesCompanion";
    VELMOR_COLUMN(QString, userId, "user_id", true);
    VELMOR_COLUMN(QString, username, "username", true);
    VELMOR_COLUMN(QString, displayName, "display_name", true);
    VELMOR_COLUMN(QString, deviceId, "device_id", true);
    VELMOR_COLUMN(QByteArray, identityKey, "identity_key", true);
    VELMOR_COLUMN(std::optional<qint64>, registrationId, "registration_id", false);
    VELMOR_COLUMN(std::optional<qint64>, signedKeyId, "signed_key_id", false);
    VELMOR_COLUMN(std::optional<QByteArray>, signedPublicKey, "signed_public_key", false);
    VELMOR_COLUMN(std::optional<QByteArray>, signedSignature, "signed_signature", false);
    VELMOR_COLUMN(std::optional<qint64>, kyberKeyId, "kyber_key_id", false);
    VELMOR_COLUMN(std::optional<QByteArray>, kyberPublicKey, "kyber_public_key", false);
    VELMOR_COLUMN(std::optional<QByteArray>, kyberSignature, "kyber_signature", false);
    VELMOR_COLUMN(std::optional<qint64>, oneTimeKeyId, "one_time_key_id", false);
    VELMOR_COLUMN(std::optional<QByteArray>, oneTimePublicKey, "one_time_public_key", false);
    static constexpr const auto& primaryKey = userId;
    // Fourteen columns use bits 0 to 13. Table asserts fewer than 32 columns, which keeps bit 31
    // free for the row id.
    static constexpr auto columns() {
        return std::tuple{&userId,          &username,        &displayName, &deviceId,       &identityKey,
                          &registrationId,  &signedKeyId,     &signedPublicKey, &signedSignature, &kyberKeyId,
                          &kyberPublicKey,  &kyberSignature,  &oneTimeKeyId, &oneTimePublicKey};
    }
};

struct LocalSignalSessionsSchema {
    using Row = LocalSignalSession;
    using Companion = LocalSignalSessionsCompanion;
    static constexpr SqlName tableName{"local_signal_sessions"};
    static constexpr const char* recordName = "LocalSignalSession";
    static constexpr const char* companionName = "LocalSignalSessionsCompanion";
    VELMOR_COLUMN(QString, peerUserId, "peer_user_id", true);
    VELMOR_COLUMN(QByteArray, sessionBlob, "session_blob", true);
    VELMOR_COLUMN(std::optional<QByteArray>, identityKey, "identity_key", false);
    static constexpr const auto& primaryKey = peerUserId;
    static constexpr auto columns() { return std::tuple{&peerUserId, &sessionBlob, &identityKey}; }
};

struct LocalContactsSchema {
    using Row = LocalContact;
    using Companion = LocalContactsCompanion;
    static constexpr SqlName tableName{"local_contacts"};
    static constexpr const char* recordName = "LocalContact";
    static constexpr const char* companionName = "LocalContactsCompanion";
    VELMOR_COLUMN(QString, userId, "user_id", true);
    VELMOR_COLUMN(QString, username, "username", true);
    // Optional on insert here, whereas local_users and local_peer_bundles require a display name;
    // reads still expect a non-NULL value.
    VELMOR_COLUMN(QString, displayName, "display_name", false);
    VELMOR_COLUMN(QString, nickname, "nickname", false);
    VELMOR_COLUMN(QString, note, "note", false);
    VELMOR_COLUMN(QDateTime, savedAt, "saved_at", false);
    static constexpr const auto& primaryKey = userId;
    static constexpr auto columns() { return std::tuple{&userId, &username, &displayName, &nickname, &note, &savedAt}; }
};

struct LocalBlockedUsersSchema {
    using Row = LocalBlockedUser;
    using Companion = LocalBlockedUsersCompanion;
    static constexpr SqlName tableName{"local_blocked_users"};
    static constexpr const char* recordName = "LocalBlockedUser";
    static constexpr const char* companionName = "LocalBlockedUsersCompanion";
    VELMOR_COLUMN(QString, userId, "user_id", true);
    VELMOR_COLUMN(QString, username, "username", true);
    VELMOR_COLUMN(QDateTime, blockedAt, "blocked_at", false);
    static constexpr const auto& primaryKey = userId;
    static constexpr auto columns() { return std::tuple{&userId, &username, &blockedAt}; }
};

#undef VELMOR_COLUMN

// Hash over every field, consistent with ==: bytes by content, date-times as instants.
std::size_t qHash(const LocalUser& row, std::size_t seed = 0);
// These overloads sit in the namespace of the row types so that argument-dependent lookup finds
// them, which is how QHash and QSet can take rows as keys.
std::size_t qHash(const LocalConversation& row, std::size_t seed = 0);
std::size_t qHash(const LocalMessage& row, std::size_t seed = 0);
std::size_t qHash(const LocalPeerBundle& row, std::size_t seed = 0);
std::size_t qHash(const LocalSignalSession& row, std::size_t seed = 0);
std::size_t qHash(const LocalContact& row, std::size_t seed = 0);
std::size_t qHash(const LocalBlockedUser& row, std::size_t seed = 0);

}  // namespace velmor

// Forwards to qHash with its default seed of 0, so the standard unordered containers use the same
// hash as the Qt ones. The call is noexcept, so an exception leaving qHash would end the program.
#define VELMOR_STD_HASH(Row) \
    template <>              \
    struct std::hash<velmor::Row> { \
        std::size_t operator()(const velmor::Row& r) const noexcept { return velmor::qHash(r); } \
    }
// Expanded outside velmor, because a std template cannot be specialised from inside an unrelated
// namespace, and after the qHash declarations that the bodies call. A new row type needs its own
// line here before it can be a key in a standard unordered container.
VELMOR_STD_HASH(LocalUser);
VELMOR_STD_HASH(LocalConversation);
VELMOR_STD_HASH(LocalMessage);
VELMOR_STD_HASH(LocalPeerBundle);
VELMOR_STD_HASH(LocalSignalSession);
VELMOR_STD_HASH(LocalContact);
VELMOR_STD_HASH(LocalBlockedUser);
#undef VELMOR_STD_HASH
