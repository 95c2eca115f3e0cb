#pragma once

#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/text.h"
#include "velmor/domain/clock.h"
#include "velmor/domain/serial_queue.h"
#include "velmor/signal/address.h"
#include "velmor/signal/session_cipher.h"
#include "velmor/signal/session_record.h"
#include "velmor/signal/stores.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>


namespace velmor::crypto {

// Sessions and the peers' identity keys over the database store, with an in-memory cache that
// changes only after the database write succeeded: memory never runs ahead of what a restart would
// load.
class DurableSignalSessionStore {
public:
    explicit DurableSignalSessionStore(SessionStore& sessions);
    ~DurableSignalSessionStore();

    QCoro::Task<std::optional<signal::SessionRecord>> loadSession(signal::ProtocolAddress address);
    // The stored identity of the peer; for a row stored before identities were kept, the identity of
    // its session's current state (`record`, as loaded).
    QCoro::Task<std::optional<signal::IdentityKey>> loadIdentity(signal::ProtocolAddress address,
                                                                 std::optional<signal::SessionRecord> record);
    // The record and the peer's identity, in one database write.
    QCoro::Task<void> storeSession(signal::ProtocolAddress address, signal::SessionRecord record,
                                   signal::IdentityKey identity);
    QCoro::Task<bool> containsSession(signal::ProtocolAddress address);
    // Takes a record and identity that the caller has just written to the database itself.
    void remember(const signal::ProtocolAddress& address, signal::SessionRecord record, signal::IdentityKey identity);

private:
    SessionStore& m_sessions;
    std::map<signal::ProtocolAddress, signal::SessionRecord> m_cache;
    std::map<signal::ProtocolAddress, signal::IdentityKey> m_identities;
};

namespace detail {
class EnginePreKeys;
}

// The engine of a signed-in device: Signal Protocol sessions built from pre-key bundles. Peers are
// addressed by user id with device 1. encryptDm, decryptDm, ensureSessionFromBundle and
// addOneTimePrekeys run one at a time in call order; the Signal work of decryptDm runs on a worker
// thread, so no message, however crafted, holds up the caller's thread.
class SignalProtocolEngine final : public CryptoEngine {
public:
    // Awaited before a changed identity of the user replaces the stored one; a failure refuses the
    // change (the message does not open, the bundle is not taken).
    using PeerIdentityChangedHandler = std::function<QCoro::Task<void>(QString userId)>;
    // Awaited after a one-time pre-key was used up, with the records that are left, in id order, so
    // that they can be stored. Its failure is not the message's: the used key then stays stored.
    using OneTimePrekeysChangedHandler = std::function<QCoro::Task<void>(QList<QByteArray> records)>;

    // `identityKeyPair`: the serialized identity key pair of the stored material.
    SignalProtocolEngine(const QByteArray& identityKeyPair, QString localUserId, SessionStore& sessions,
                         int registrationId, std::shared_ptr<Clock> clock = Clock::system());
    ~SignalProtocolEngine() override;

    // The local pre-key records of the stored material, into memory.
    void loadLocalPrekeys(const QByteArray& kyberRecord, const QList<QByteArray>& oneTimeRecords,
                          const QByteArray& signedRecord);
    // In turn with the other operations: when fewer than `lowWater` one-time pre-keys are left,
    // makes `count` new ones (ids above the highest held), hands every record to `persist` and then
    // keeps the new ones. Their upload forms come back (none when the stock sufficed).
    QCoro::Task<std::vector<OrderedJson>> topUpOneTimePrekeys(int lowWater, int count,
                                                              OneTimePrekeysChangedHandler persist);
    int oneTimePrekeyCount() const;

    void setPeerIdentityChangedHandler(PeerIdentityChangedHandler handler) { m_identityChanged = std::move(handler); }
    void setOneTimePrekeysChangedHandler(OneTimePrekeysChangedHandler handler) { m_preKeysChanged = std::move(handler); }

    QCoro::Task<QByteArray> encryptDm(QByteArray plaintext, QString peerUserId) override;
    QCoro::Task<QByteArray> decryptDm(Envelope envelope, QString peerUserId,
                                      IdentityChangePolicy policy = IdentityChangePolicy::refuse,
                                      FirstIdentity firstIdentity = std::nullopt) override;
    // The serialized identity key a packed first (pre-key) message names as its sender's; none for
    // any other ciphertext. Read without opening it.
    static std::optional<QByteArray> firstMessageIdentity(const QByteArray& ciphertext);
    // True for a session that can send now (a first message unanswered for 30 days cannot).
    QCoro::Task<bool> hasSession(QString peerUserId) override;
    // The bundle comes from the service, which vouches for the account: a changed identity is taken.
    QCoro::Task<void> ensureSessionFromBundle(PeerPrekeyBundle bundle) override;
    bool isReady() const override { return true; }
    // Holds the engine's turn until the batch ends.
    QCoro::Task<std::unique_ptr<DmOpenBatch>> beginOpenBatch() override;

    // The serialized local identity public key (for safety numbers).
    const QByteArray& identityPublicKey() const { return m_identityPublicKey; }
    const QString& localUserId() const { return m_localUserId; }
    // What the last decryptDm cost the library (chain steps, states tried).
    const signal::DecryptWork& lastDecryptWork() const { return m_lastWork; }

private:
    struct Staged;
    class OpenBatch;
    friend class OpenBatch;
    QCoro::Task<void> commit(QString peerUserId, Staged& staged);
    std::uint64_t nowMs() const;

    QByteArray m_identityPublicKey;
    QString m_localUserId;
    SessionStore& m_sessions;
    std::shared_ptr<Clock> m_clock;
    DurableSignalSessionStore m_durable;
    std::unique_ptr<signal::IdentityKeyPair> m_identity;
    std::uint32_t m_registrationId = 0;
    std::unique_ptr<detail::EnginePreKeys> m_preKeys;  // one-time, signed and Kyber
    PeerIdentityChangedHandler m_identityChanged;
    OneTimePrekeysChangedHandler m_preKeysChanged;
    signal::DecryptWork m_lastWork;
    SerialQueue m_queue;
};

// Seals and opens one-to-one messages over the current engine.
class MessageService {
public:
    explicit MessageService(CryptoEngine& engine, std::shared_ptr<Clock> clock = Clock::system());
    QCoro::Task<Envelope> sealDm(QString conversationId, QString envelopeId, QByteArray plaintext, QString peerUserId,
                                 QString senderDeviceId);
    QCoro::Task<QByteArray> openDm(Envelope envelope, QString peerUserId,
                                   IdentityChangePolicy policy = IdentityChangePolicy::refuse);

private:
    CryptoEngine& m_engine;
    std::shared_ptr<Clock> m_clock;
};

}  // namespace velmor::crypto
