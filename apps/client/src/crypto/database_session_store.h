#pragma once

#include "velmor/crypto/crypto_engine.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <optional>

namespace velmor {

class AppDatabase;
class Transaction;

// Peers' pre-key bundles, Signal session blobs and the peers' identity keys in the local database.
class DatabaseSessionStore final : public crypto::SessionStore {
public:
    explicit DatabaseSessionStore(AppDatabase& db);

    // An empty stored blob counts as no session.
    QCoro::Task<std::optional<QByteArray>> loadSessionBlob(QString peerUserId) override;
    QCoro::Task<void> saveSessionBlob(QString peerUserId, QByteArray blob) override;
    QCoro::Task<std::optional<QByteArray>> loadPeerIdentity(QString peerUserId) override;
    // Blob and identity key in one upsert of the session row.
    QCoro::Task<void> saveSession(QString peerUserId, QByteArray blob, QByteArray identityKey) override;
    QCoro::Task<std::optional<crypto::PeerPrekeyBundle>> loadPeerBundle(QString userId) override;
    // Letter case is ignored on both sides; more than one match is a StateError.
    QCoro::Task<std::optional<crypto::PeerPrekeyBundle>> loadPeerBundleByUsername(QString username) override;
    // Every column is written, absent parts as NULL, so nothing of an older bundle survives.
    QCoro::Task<void> savePeerBundle(crypto::PeerPrekeyBundle bundle) override;

    // The same upsert as saveSession, inside a transaction body.
    static void writeSession(AppDatabase& db, Transaction& tx, const crypto::SessionWrite& write);

private:
    AppDatabase& m_db;
};

}  // namespace velmor
