#include "crypto/database_session_store.h"

#include "data/local/app_database.h"
#include "velmor/domain/errors.h"

#include <functional>
#include <vector>

namespace velmor {

namespace {

crypto::PeerPrekeyBundle toBundle(const LocalPeerBundle& row) {
    crypto::PeerPrekeyBundle b;
    b.userId = row.userId;
    b.username = row.username;
    b.displayName = row.displayName;
    b.deviceId = row.deviceId;
    b.identityKey = row.identityKey;
    b.registrationId = row.registrationId.value_or(0);
    b.signedPrekeyId = row.signedKeyId;
    b.signedPrekeyPublicKey = row.signedPublicKey;
    b.signedPrekeySignature = row.signedSignature;
    b.kyberPrekeyId = row.kyberKeyId;
    b.kyberPrekeyPublicKey = row.kyberPublicKey;
    b.kyberPrekeySignature = row.kyberSignature;
    b.oneTimePrekeyId = row.oneTimeKeyId;
    b.oneTimePrekeyPublicKey = row.oneTimePublicKey;
    return b;
}

LocalPeerBundlesCompanion toCompanion(const crypto::PeerPrekeyBundle& b) {
    LocalPeerBundlesCompanion c =
        LocalPeerBundlesCompanion::insert(b.userId, b.username, b.displayName, b.deviceId, b.identityKey);
    c.registrationId = std::optional<qint64>(b.registrationId);
    c.signedKeyId = b.signedPrekeyId;
    c.signedPublicKey = b.signedPrekeyPublicKey;
    c.signedSignature = b.signedPrekeySignature;
    c.kyberKeyId = b.kyberPrekeyId;
    c.kyberPublicKey = b.kyberPrekeyPublicKey;
    c.kyberSignature = b.kyberPrekeySignature;
    c.oneTimeKeyId = b.oneTimePrekeyId;
    c.oneTimePublicKey = b.oneTimePrekeyPublicKey;
    return c;
}

}  // namespace

DatabaseSessionStore::DatabaseSessionStore(AppDatabase& db) : m_db(db) {}

QCoro::Task<std::optional<QByteArray>> DatabaseSessionStore::loadSessionBlob(QString peerUserId) {
    auto task = m_db.localSignalSessions.selectByKey(peerUserId);
    const std::optional<LocalSignalSession> row = co_await task;
    if (!row || row->sessionBlob.isEmpty()) co_return std::nullopt;
    co_return std::optional<QByteArray>(row->sessionBlob);
}

QCoro::Task<void> DatabaseSessionStore::saveSessionBlob(QString peerUserId, QByteArray blob) {
    LocalSignalSessionsCompanion row = LocalSignalSessionsCompanion::insert(peerUserId, blob);
    auto task = m_db.localSignalSessions.insertOnConflictUpdate(row);
    co_await task;
}

QCoro::Task<std::optional<QByteArray>> DatabaseSessionStore::loadPeerIdentity(QString peerUserId) {
    auto task = m_db.localSignalSessions.selectByKey(peerUserId);
    const std::optional<LocalSignalSession> row = co_await task;
    if (!row || !row->identityKey || row->identityKey->isEmpty()) co_return std::nullopt;
    co_return row->identityKey;
}

namespace {
LocalSignalSessionsCompanion sessionRow(const QString& peerUserId, const QByteArray& blob, const QByteArray& identityKey) {
    LocalSignalSessionsCompanion row = LocalSignalSessionsCompanion::insert(peerUserId, blob);
    row.identityKey = std::optional<QByteArray>(identityKey);
    return row;
}
}  // namespace

QCoro::Task<void> DatabaseSessionStore::saveSession(QString peerUserId, QByteArray blob, QByteArray identityKey) {
    auto task = m_db.localSignalSessions.insertOnConflictUpdate(sessionRow(peerUserId, blob, identityKey));
    co_await task;
}

void DatabaseSessionStore::writeSession(AppDatabase& db, Transaction& tx, const crypto::SessionWrite& write) {
    db.localSignalSessions.insertOnConflictUpdate(tx, sessionRow(write.peerUserId, write.blob, write.identityKey));
}

QCoro::Task<std::optional<crypto::PeerPrekeyBundle>> DatabaseSessionStore::loadPeerBundle(QString userId) {
    auto task = m_db.localPeerBundles.selectByKey(userId);
    const std::optional<LocalPeerBundle> row = co_await task;
    if (!row) co_return std::nullopt;
    co_return std::optional<crypto::PeerPrekeyBundle>(toBundle(*row));
}

QCoro::Task<std::optional<crypto::PeerPrekeyBundle>> DatabaseSessionStore::loadPeerBundleByUsername(QString username) {
    std::function<std::vector<LocalPeerBundle>(Transaction&)> query = [username](Transaction& tx) {
        const QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE lower(%3) = lower(?)")
                                .arg(LocalPeerBundlesTable::selectColumns(), LocalPeerBundlesTable::tableName.quoted(),
                                     LocalPeerBundlesTable::username.name.quoted());
        SqlParams params;
        params.emplace_back(username);
        return LocalPeerBundlesTable::mapAll(tx.select(sql, params));
    };
    auto task = m_db.run<std::vector<LocalPeerBundle>>(std::move(query), false);
    const std::vector<LocalPeerBundle> rows = co_await task;
    if (rows.empty()) co_return std::nullopt;
    if (rows.size() > 1) throw StateError(QStringLiteral("more than one peer bundle has that username"));
    co_return std::optional<crypto::PeerPrekeyBundle>(toBundle(rows.front()));
}

QCoro::Task<void> DatabaseSessionStore::savePeerBundle(crypto::PeerPrekeyBundle bundle) {
    LocalPeerBundlesCompanion row = toCompanion(bundle);
    auto task = m_db.localPeerBundles.insertOnConflictUpdate(row);
    co_await task;
}

}  // namespace velmor
