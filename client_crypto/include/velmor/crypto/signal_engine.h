#pragma once

#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/serial_queue.h"
#include "velmor/signal/address.h"
#include "velmor/signal/session_record.h"
#include "velmor/signal/stores.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <map>
#include <memory>
#include <optional>


namespace velmor::crypto {

// Sessions by peer over the database store, with an in-memory cache that changes only after the
// database write succeeded: memory never runs ahead of what a restart would load.
class DurableSignalSessionStore {
public:
    explicit DurableSignalSessionStore(SessionStore& sessions);
    ~DurableSignalSessionStore();

    QCoro::Task<std::optional<signal::SessionRecord>> loadSession(signal::ProtocolAddress address);
    QCoro::Task<void> storeSession(signal::ProtocolAddress address, signal::SessionRecord record);
    QCoro::Task<bool> containsSession(signal::ProtocolAddress address);

private:
    SessionStore& m_sessions;
    std::map<signal::ProtocolAddress, signal::SessionRecord> m_cache;
};

// The engine of a signed-in device: Signal Protocol sessions built from pre-key bundles. Peers are
// addressed by user id with device 1. encryptDm, decryptDm and ensureSessionFromBundle run one at
// a time in call order.
class SignalProtocolEngine final : public CryptoEngine {
public:
    // `identityKeyPair`: the serialized identity key pair of the stored material.
    SignalProtocolEngine(const QByteArray& identityKeyPair, QString localUserId, SessionStore& sessions,
                         int registrationId);
    ~SignalProtocolEngine() override;

    // The local pre-key records of the stored material, into memory.
    void loadLocalPrekeys(const QByteArray& kyberRecord, const QList<QByteArray>& oneTimeRecords,
                          const QByteArray& signedRecord);

    QCoro::Task<QByteArray> encryptDm(QByteArray plaintext, QString peerUserId) override;
    QCoro::Task<QByteArray> decryptDm(Envelope envelope, QString peerUserId) override;
    QCoro::Task<bool> hasSession(QString peerUserId) override;
    QCoro::Task<void> ensureSessionFromBundle(PeerPrekeyBundle bundle) override;
    bool isReady() const override { return true; }

    // The serialized local identity public key (for safety numbers).
    const QByteArray& identityPublicKey() const { return m_identityPublicKey; }
    const QString& localUserId() const { return m_localUserId; }

private:
    QByteArray m_identityPublicKey;
    QString m_localUserId;
    SessionStore& m_sessions;
    DurableSignalSessionStore m_durable;
    std::unique_ptr<signal::InMemoryProtocolStore> m_local;  // identity, peers' identities, pre-keys
    SerialQueue m_queue;
};

// Seals and opens one-to-one messages over the current engine.
class MessageService {
public:
    explicit MessageService(CryptoEngine& engine, std::shared_ptr<Clock> clock = Clock::system());
    QCoro::Task<Envelope> sealDm(QString conversationId, QString envelopeId, QByteArray plaintext, QString peerUserId,
                                 QString senderDeviceId);
    QCoro::Task<QByteArray> openDm(Envelope envelope, QString peerUserId);

private:
    CryptoEngine& m_engine;
    std::shared_ptr<Clock> m_clock;
};

}  // namespace velmor::crypto
