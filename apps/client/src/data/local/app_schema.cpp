#include "data/local/app_schema.h"

#include "data/local/sql_transaction.h"

#include <QStringList>

namespace velmor::schema {

namespace {

// Declarations of the columns a later version added; creation and upgrade share them so an upgraded
// file ends with the same columns as a new one.
const QString kNowDefault = QStringLiteral("DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))");

QString truthValue(const char* name) {
    return QStringLiteral("\"%1\" INTEGER NOT NULL DEFAULT 0 CHECK (\"%1\" IN (0, 1))").arg(QLatin1String(name));
}

const QString kServerConversationId = QStringLiteral("\"server_conversation_id\" TEXT NULL");
const QString kTransportHint = QStringLiteral("\"transport_hint\" TEXT NOT NULL DEFAULT 'cloud'");
const QString kSealedCiphertext = QStringLiteral("\"sealed_ciphertext\" BLOB NULL");
const QString kNickname = QStringLiteral("\"nickname\" TEXT NOT NULL DEFAULT ''");
const QString kNote = QStringLiteral("\"note\" TEXT NOT NULL DEFAULT ''");
// The peer's identity key kept with its session; NULL in rows written before version 9.
const QString kSessionIdentityKey = QStringLiteral("\"identity_key\" BLOB NULL");

QString createTable(const char* table, const QStringList& columns, const char* key) {
    return QStringLiteral("CREATE TABLE IF NOT EXISTS \"%1\" (%2, PRIMARY KEY (\"%3\"))")
        .arg(QLatin1String(table), columns.join(QStringLiteral(", ")), QLatin1String(key));
}

void addColumn(Transaction& tx, const char* table, const QString& declaration) {
    tx.execute(QStringLiteral("ALTER TABLE \"%1\" ADD COLUMN %2").arg(QLatin1String(table), declaration));
}

QString usersTable() {
    return createTable("local_users",
                       {QStringLiteral("\"id\" TEXT NOT NULL"), QStringLiteral("\"username\" TEXT NOT NULL"),
                        QStringLiteral("\"display_name\" TEXT NOT NULL")},
                       "id");
}

QString conversationsTable() {
    return createTable("local_conversations",
                       {QStringLiteral("\"id\" TEXT NOT NULL"), QStringLiteral("\"type\" TEXT NOT NULL"),
                        QStringLiteral("\"title\" TEXT NULL"), QStringLiteral("\"peer_username\" TEXT NULL"),
                        QStringLiteral("\"peer_user_id\" TEXT NULL"), kServerConversationId, kTransportHint,
                        QStringLiteral("\"updated_at\" INTEGER NOT NULL ") + kNowDefault},
                       "id");
}

QString messagesTable() {
    return createTable("local_messages",
                       {QStringLiteral("\"id\" TEXT NOT NULL"), QStringLiteral("\"conversation_id\" TEXT NOT NULL"),
                        QStringLiteral("\"sender_device_id\" TEXT NOT NULL"), QStringLiteral("\"payload\" BLOB NOT NULL"),
                        truthValue("decrypt_failed"), truthValue("is_outgoing"), kSealedCiphertext,
                        truthValue("pending_cloud_upload"), truthValue("hidden_locally"),
                        QStringLiteral("\"created_at\" INTEGER NOT NULL")},
                       "id");
}

QString peerBundlesTable() {
    return createTable(
        "local_peer_bundles",
        {QStringLiteral("\"user_id\" TEXT NOT NULL"), QStringLiteral("\"username\" TEXT NOT NULL"),
         QStringLiteral("\"display_name\" TEXT NOT NULL"), QStringLiteral("\"device_id\" TEXT NOT NULL"),
         QStringLiteral("\"identity_key\" BLOB NOT NULL"), QStringLiteral("\"registration_id\" INTEGER NULL"),
         QStringLiteral("\"signed_key_id\" INTEGER NULL"), QStringLiteral("\"signed_public_key\" BLOB NULL"),
         QStringLiteral("\"signed_signature\" BLOB NULL"), QStringLiteral("\"kyber_key_id\" INTEGER NULL"),
         QStringLiteral("\"kyber_public_key\" BLOB NULL"), QStringLiteral("\"kyber_signature\" BLOB NULL"),
         QStringLiteral("\"one_time_key_id\" INTEGER NULL"), QStringLiteral("\"one_time_public_key\" BLOB NULL")},
        "user_id");
}

QString signalSessionsTable() {
    return createTable("local_signal_sessions",
                       {QStringLiteral("\"peer_user_id\" TEXT NOT NULL"), QStringLiteral("\"session_blob\" BLOB NOT NULL"),
                        kSessionIdentityKey},
                       "peer_user_id");
}

QString contactsTable() {
    return createTable("local_contacts",
                       {QStringLiteral("\"user_id\" TEXT NOT NULL"), QStringLiteral("\"username\" TEXT NOT NULL"),
                        QStringLiteral("\"display_name\" TEXT NOT NULL DEFAULT ''"), kNickname, kNote,
                        QStringLiteral("\"saved_at\" INTEGER NOT NULL ") + kNowDefault},
                       "user_id");
}

QString blockedUsersTable() {
    return createTable("local_blocked_users",
                       {QStringLiteral("\"user_id\" TEXT NOT NULL"), QStringLiteral("\"username\" TEXT NOT NULL"),
                        QStringLiteral("\"blocked_at\" INTEGER NOT NULL ") + kNowDefault},
                       "user_id");
}

void ensureLocalIndexes(Transaction& tx) {
    tx.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS local_messages_conv_created_idx "
                              "ON local_messages (conversation_id, created_at)"));
    tx.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS local_messages_pending_idx "
                              "ON local_messages (pending_cloud_upload) WHERE pending_cloud_upload = 1"));
    tx.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS local_conversations_updated_idx "
                              "ON local_conversations (updated_at)"));
}

void ensureContactIndexes(Transaction& tx) {
    tx.execute(QStringLiteral("CREATE INDEX IF NOT EXISTS local_contacts_username_idx ON local_contacts (username)"));
}

}  // namespace

void createAll(Transaction& tx) {
    for (const QString& table : {usersTable(), conversationsTable(), messagesTable(), peerBundlesTable(),
                                 signalSessionsTable(), contactsTable(), blockedUsersTable()})
        tx.execute(table);
    ensureLocalIndexes(tx);
    ensureContactIndexes(tx);
}

void upgrade(Transaction& tx, int from) {
    if (from < 2) {
        addColumn(tx, "local_conversations", kServerConversationId);
        addColumn(tx, "local_conversations", kTransportHint);
        addColumn(tx, "local_messages", kSealedCiphertext);
        addColumn(tx, "local_messages", truthValue("pending_cloud_upload"));
    }
    if (from < 3) addColumn(tx, "local_messages", truthValue("hidden_locally"));
    if (from < 4) ensureLocalIndexes(tx);
    if (from < 5) tx.execute(contactsTable());
    if (from < 6) ensureContactIndexes(tx);
    // Files older than 5 got both columns with the table above.
    if (from >= 5 && from < 7) {
        addColumn(tx, "local_contacts", kNickname);
        addColumn(tx, "local_contacts", kNote);
    }
    if (from < 8) tx.execute(blockedUsersTable());
    if (from < 9) addColumn(tx, "local_signal_sessions", kSessionIdentityKey);
}

}  // namespace velmor::schema
