#include "velmor/crypto/signal_engine.h"

#include "signal_bridge.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"
#include "worker.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <tuple>

namespace velmor::crypto {

using namespace detail;

namespace {

// What the library sees during one call: the one peer's record, loaded beforehand, and the record it
// stores, kept until the database has it.
class StagedSessionStore final : public signal::SessionStore {
public:
    StagedSessionStore(signal::ProtocolAddress address, std::optional<signal::SessionRecord> current)
        : m_address(std::move(address)), m_current(std::move(current)) {}
    std::optional<signal::SessionRecord> loadSession(const signal::ProtocolAddress& address) override {
        if (address != m_address) return std::nullopt;
        return stored ? stored : m_current;
    }
    void storeSession(const signal::ProtocolAddress& address, const signal::SessionRecord& record) override {
        if (address != m_address) throw signal::InvalidArgumentError("session for an unexpected address");
        stored = record;
    }
    std::optional<signal::SessionRecord> stored;

private:
    signal::ProtocolAddress m_address;
    std::optional<signal::SessionRecord> m_current;
};

// The peer's identity as the library sees it during one call: the stored one, trusted; another one
// trusted only when the policy takes changes. With none stored, only the first identity the caller
// vouches for (any when it vouches for none). What the library saves is kept for the commit.
class StagedIdentityStore final : public signal::IdentityKeyStore {
public:
    StagedIdentityStore(const signal::IdentityKeyPair& local, std::uint32_t registrationId,
                        signal::ProtocolAddress address, std::optional<signal::IdentityKey> known,
                        IdentityChangePolicy policy, FirstIdentity first = std::nullopt)
        : m_local(local), m_registrationId(registrationId), m_address(std::move(address)), m_known(known),
          m_policy(policy), m_first(std::move(first)) {}
    const signal::IdentityKeyPair& identityKeyPair() const override { return m_local; }
    std::uint32_t localRegistrationId() const override { return m_registrationId; }
    bool saveIdentity(const signal::ProtocolAddress& address, const signal::IdentityKey& key) override {
        if (address != m_address) throw signal::InvalidArgumentError("identity for an unexpected address");
        saved = key;
        return m_known && !(*m_known == key);
    }
    bool isTrustedIdentity(const signal::ProtocolAddress& address, const signal::IdentityKey& key,
                           signal::Direction) const override {
        if (address != m_address) return false;
        if (!m_known) return !m_first || toQByteArray(key.serialize()) == *m_first;
        if (*m_known == key) return true;
        return m_policy == IdentityChangePolicy::accept;
    }
    std::optional<signal::IdentityKey> identity(const signal::ProtocolAddress& address) const override {
        if (address != m_address) return std::nullopt;
        return saved ? saved : m_known;
    }
    bool changed() const { return saved && m_known && !(*saved == *m_known); }

    std::optional<signal::IdentityKey> saved;

private:
    const signal::IdentityKeyPair& m_local;
    std::uint32_t m_registrationId;
    signal::ProtocolAddress m_address;
    std::optional<signal::IdentityKey> m_known;
    IdentityChangePolicy m_policy;
    FirstIdentity m_first;
};

bool realBlob(const std::optional<QByteArray>& blob) {
    return blob && !blob->isEmpty() && !PlaceholderSessionBlob::isPlaceholder(*blob);
}

std::uint32_t keyId(qint64 id) {
    if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) throw ArgumentError("pre-key id out of range");
    return static_cast<std::uint32_t>(id);
}

}  // namespace

namespace detail {

// The local pre-keys. A call's removals and Kyber marks are staged and take effect only once the
// session they belong to is in the database, so a failed write leaves the keys usable.
class EnginePreKeys final : public signal::PreKeyStore,
                            public signal::SignedPreKeyStore,
                            public signal::KyberPreKeyStore {
public:
    std::optional<signal::PreKeyRecord> loadPreKey(std::uint32_t id) override {
        auto it = m_oneTime.find(id);
        if (it == m_oneTime.end()) return std::nullopt;
        return it->second;
    }
    void storePreKey(std::uint32_t id, const signal::PreKeyRecord& record) override {
        m_oneTime.insert_or_assign(id, record);
    }
    void removePreKey(std::uint32_t id) override { m_removing = id; }

    std::optional<signal::SignedPreKeyRecord> loadSignedPreKey(std::uint32_t id) override {
        auto it = m_signed.find(id);
        if (it == m_signed.end()) return std::nullopt;
        return it->second;
    }
    void storeSignedPreKey(std::uint32_t id, const signal::SignedPreKeyRecord& record) override {
        m_signed.insert_or_assign(id, record);
    }

    std::optional<signal::KyberPreKeyRecord> loadKyberPreKey(std::uint32_t id) override {
        auto it = m_kyber.find(id);
        if (it == m_kyber.end()) return std::nullopt;
        return it->second;
    }
    void storeKyberPreKey(std::uint32_t id, const signal::KyberPreKeyRecord& record) override {
        m_kyber.insert_or_assign(id, record);
    }
    // The last-resort Kyber key may serve many sessions, never the same base key twice.
    void markKyberPreKeyUsed(std::uint32_t kyberId, std::uint32_t signedId, const signal::PublicKey& baseKey) override {
        if (m_seen.contains({kyberId, signedId, baseKey}))
            throw signal::InvalidMessageError("Kyber pre-key reused with the same base key");
        m_marking = Mark{kyberId, signedId, baseKey};
    }

    void begin() {
        m_removing.reset();
        m_marking.reset();
    }
    // True when a one-time pre-key went.
    bool commit() {
        if (m_marking) m_seen.insert(*m_marking);
        m_marking.reset();
        const bool removed = m_removing && m_oneTime.erase(*m_removing) > 0;
        m_removing.reset();
        return removed;
    }
    QList<QByteArray> oneTimeRecords() const {
        QList<QByteArray> out;
        for (const auto& [id, record] : m_oneTime) out.append(toQByteArray(record.serialize()));
        return out;
    }
    int oneTimeCount() const { return static_cast<int>(m_oneTime.size()); }
    // The current call used a one-time pre-key or the Kyber pre-key.
    bool hasStaged() const { return m_removing.has_value() || m_marking.has_value(); }
    std::uint32_t nextOneTimeId() const { return m_oneTime.empty() ? 1 : m_oneTime.rbegin()->first + 1; }

private:
    using Mark = std::tuple<std::uint32_t, std::uint32_t, signal::PublicKey>;
    std::map<std::uint32_t, signal::PreKeyRecord> m_oneTime;
    std::map<std::uint32_t, signal::SignedPreKeyRecord> m_signed;
    std::map<std::uint32_t, signal::KyberPreKeyRecord> m_kyber;
    std::set<Mark> m_seen;
    std::optional<std::uint32_t> m_removing;
    std::optional<Mark> m_marking;
};

}  // namespace detail

// ---- durable session store ----

DurableSignalSessionStore::DurableSignalSessionStore(SessionStore& sessions) : m_sessions(sessions) {}
DurableSignalSessionStore::~DurableSignalSessionStore() = default;

QCoro::Task<std::optional<signal::SessionRecord>> DurableSignalSessionStore::loadSession(signal::ProtocolAddress address) {
    // A copy made here: QCoro's co_return of an lvalue of another type moves from it.
    if (auto it = m_cache.find(address); it != m_cache.end())
        co_return std::optional<signal::SessionRecord>(it->second);
    const auto blob = co_await m_sessions.loadSessionBlob(QString::fromStdString(address.name));
    if (!realBlob(blob)) co_return std::nullopt;
    signal::SessionRecord record = callSignal([&] { return signal::SessionRecord::deserialize(toBytes(*blob)); });
    m_cache.insert_or_assign(address, record);
    co_return record;
}

QCoro::Task<std::optional<signal::IdentityKey>> DurableSignalSessionStore::loadIdentity(
    signal::ProtocolAddress address, std::optional<signal::SessionRecord> record) {
    if (auto it = m_identities.find(address); it != m_identities.end())
        co_return std::optional<signal::IdentityKey>(it->second);
    const auto stored = co_await m_sessions.loadPeerIdentity(QString::fromStdString(address.name));
    std::optional<signal::IdentityKey> key;
    if (stored && !stored->isEmpty())
        key = callSignal([&] { return signal::PublicKey::deserialize(toBytes(*stored)); });
    else if (record)
        key = record->remoteIdentityKey();
    if (key) m_identities.insert_or_assign(address, *key);
    co_return key;
}

QCoro::Task<void> DurableSignalSessionStore::storeSession(signal::ProtocolAddress address, signal::SessionRecord record,
                                                          signal::IdentityKey identity) {
    const QByteArray blob = toQByteArray(record.serialize());
    const QByteArray key = toQByteArray(identity.serialize());
    co_await m_sessions.saveSession(QString::fromStdString(address.name), blob, key);
    m_cache.insert_or_assign(address, std::move(record));
    m_identities.insert_or_assign(address, identity);
}

void DurableSignalSessionStore::remember(const signal::ProtocolAddress& address, signal::SessionRecord record,
                                         signal::IdentityKey identity) {
    m_cache.insert_or_assign(address, std::move(record));
    m_identities.insert_or_assign(address, std::move(identity));
}

QCoro::Task<bool> DurableSignalSessionStore::containsSession(signal::ProtocolAddress address) {
    if (m_cache.contains(address)) co_return true;
    const auto blob = co_await m_sessions.loadSessionBlob(QString::fromStdString(address.name));
    co_return realBlob(blob);
}

// ---- engine ----

// One call's view of the stores, committed once the call succeeded.
struct SignalProtocolEngine::Staged {
    Staged(const signal::ProtocolAddress& a, std::optional<signal::SessionRecord> current,
           const signal::IdentityKeyPair& local, std::uint32_t registrationId, std::optional<signal::IdentityKey> known,
           IdentityChangePolicy policy, FirstIdentity first = std::nullopt)
        : address(a), sessions(a, std::move(current)), identities(local, registrationId, a, known, policy, std::move(first)) {}
    signal::ProtocolAddress address;
    StagedSessionStore sessions;
    StagedIdentityStore identities;
};

SignalProtocolEngine::SignalProtocolEngine(const QByteArray& identityKeyPair, QString localUserId, SessionStore& sessions,
                                           int registrationId, std::shared_ptr<Clock> clock)
    : m_localUserId(std::move(localUserId)), m_sessions(sessions), m_clock(std::move(clock)), m_durable(sessions),
      m_registrationId(static_cast<std::uint32_t>(registrationId)), m_preKeys(std::make_unique<EnginePreKeys>()) {
    callSignal([&] {
        signal::IdentityKeyPair pair = signal::IdentityKeyPair::deserialize(toBytes(identityKeyPair));
        m_identityPublicKey = toQByteArray(pair.publicKey().serialize());
        m_identity = std::make_unique<signal::IdentityKeyPair>(std::move(pair));
    });
}

SignalProtocolEngine::~SignalProtocolEngine() = default;

std::uint64_t SignalProtocolEngine::nowMs() const {
    return static_cast<std::uint64_t>(std::max<qint64>(0, m_clock->now().toMSecsSinceEpoch()));
}

void SignalProtocolEngine::loadLocalPrekeys(const QByteArray& kyberRecord, const QList<QByteArray>& oneTimeRecords,
                                            const QByteArray& signedRecord) {
    callSignal([&] {
        for (const QByteArray& r : oneTimeRecords) {
            signal::PreKeyRecord record = signal::PreKeyRecord::deserialize(toBytes(r));
            m_preKeys->storePreKey(record.id(), record);
        }
        signal::SignedPreKeyRecord signedPre = signal::SignedPreKeyRecord::deserialize(toBytes(signedRecord));
        m_preKeys->storeSignedPreKey(signedPre.id(), signedPre);
        signal::KyberPreKeyRecord kyber = signal::KyberPreKeyRecord::deserialize(toBytes(kyberRecord));
        m_preKeys->storeKyberPreKey(kyber.id(), kyber);
    });
}

QCoro::Task<std::vector<OrderedJson>> SignalProtocolEngine::topUpOneTimePrekeys(int lowWater, int count,
                                                                                OneTimePrekeysChangedHandler persist) {
    auto turn = co_await m_queue.acquire();
    if (m_preKeys->oneTimeCount() >= lowWater || count <= 0) co_return std::vector<OrderedJson>{};
    GeneratedOneTimePrekeys fresh = SignalMaterial::generateOneTimePrekeys(m_preKeys->nextOneTimeId(), count);
    QList<QByteArray> all = m_preKeys->oneTimeRecords();
    all.append(fresh.records);
    if (persist) {
        auto saving = persist(all);
        co_await saving;
    }
    callSignal([&] {
        for (const QByteArray& r : fresh.records) {
            signal::PreKeyRecord record = signal::PreKeyRecord::deserialize(toBytes(r));
            m_preKeys->storePreKey(record.id(), record);
        }
    });
    co_return std::move(fresh.uploadForms);
}

int SignalProtocolEngine::oneTimePrekeyCount() const { return m_preKeys->oneTimeCount(); }

QCoro::Task<bool> SignalProtocolEngine::hasSession(QString peerUserId) {
    const signal::ProtocolAddress address = signalAddress(peerUserId);
    const bool stored = co_await m_durable.containsSession(address);
    if (!stored) co_return false;
    const auto record = co_await m_durable.loadSession(address);
    co_return record && record->hasUsableSenderChain(nowMs());
}

// Drops what was verified of a changed identity first, then writes the session with the identity,
// then lets the call's pre-key changes take effect.
QCoro::Task<void> SignalProtocolEngine::commit(QString peerUserId, Staged& staged) {
    if (staged.identities.changed() && m_identityChanged) {
        auto dropping = m_identityChanged(peerUserId);
        co_await dropping;
    }
    if (staged.sessions.stored) {
        std::optional<signal::IdentityKey> identity = staged.identities.identity(staged.address);
        if (!identity) identity = staged.sessions.stored->remoteIdentityKey();
        if (!identity) throw StateError("session without a peer identity");
        co_await m_durable.storeSession(staged.address, *staged.sessions.stored, *identity);
    }
    if (m_preKeys->commit() && m_preKeysChanged) {
        // The message has opened and its session is stored: a failure here must not undo that.
        try {
            auto saving = m_preKeysChanged(m_preKeys->oneTimeRecords());
            co_await saving;
        } catch (...) {
        }
    }
}

QCoro::Task<QByteArray> SignalProtocolEngine::encryptDm(QByteArray plaintext, QString peerUserId) {
    auto turn = co_await m_queue.acquire();
    const signal::ProtocolAddress address = signalAddress(peerUserId);
    const bool known = co_await m_durable.containsSession(address);
    if (!known) throw StateError("no Signal session for " + peerUserId);
    auto current = co_await m_durable.loadSession(address);
    auto identity = co_await m_durable.loadIdentity(address, current);
    m_preKeys->begin();
    Staged staged(address, std::move(current), *m_identity, m_registrationId, identity, IdentityChangePolicy::refuse);
    const std::uint64_t now = nowMs();
    const signal::CiphertextMessage message = callSignal([&] {
        signal::SessionCipher cipher(staged.sessions, staged.identities, *m_preKeys, *m_preKeys, *m_preKeys, address);
        return cipher.encrypt(toBytes(plaintext), now);
    });
    co_await commit(peerUserId, staged);
    QByteArray packed(1, static_cast<char>(message.type));
    packed.append(toQByteArray(message.serialized));
    co_return packed;
}

std::optional<QByteArray> SignalProtocolEngine::firstMessageIdentity(const QByteArray& ciphertext) {
    if (ciphertext.size() < 2 || static_cast<std::uint8_t>(ciphertext[0]) != static_cast<std::uint8_t>(signal::CiphertextType::PreKey))
        return std::nullopt;
    try {
        const signal::PreKeySignalMessage message = signal::PreKeySignalMessage::deserialize(toBytes(ciphertext.sliced(1)));
        return toQByteArray(message.identityKey().serialize());
    } catch (...) {
        return std::nullopt;
    }
}

QCoro::Task<QByteArray> SignalProtocolEngine::decryptDm(Envelope envelope, QString peerUserId,
                                                        IdentityChangePolicy policy, FirstIdentity firstIdentity) {
    auto turn = co_await m_queue.acquire();
    if (envelope.ciphertext.isEmpty()) throw ArgumentError("empty ciphertext envelope payload");
    const signal::ProtocolAddress address = signalAddress(peerUserId);
    const auto type = static_cast<signal::CiphertextType>(static_cast<std::uint8_t>(envelope.ciphertext[0]));
    const QByteArray body = envelope.ciphertext.sliced(1);
    auto current = co_await m_durable.loadSession(address);
    auto identity = co_await m_durable.loadIdentity(address, current);
    m_preKeys->begin();
    Staged staged(address, std::move(current), *m_identity, m_registrationId, identity, policy, std::move(firstIdentity));
    signal::DecryptWork work;
    // Off this thread. It touches only this call's staged stores and the pre-keys, which no other
    // operation uses until this one has finished (the queue).
    EnginePreKeys* preKeys = m_preKeys.get();
    auto opening = [&staged, &work, &body, &address, preKeys, type] {
        return callSignal([&] {
            signal::SessionCipher cipher(staged.sessions, staged.identities, *preKeys, *preKeys, *preKeys, address);
            struct KeepWork {
                signal::SessionCipher& cipher;
                signal::DecryptWork& work;
                ~KeepWork() { work = cipher.lastDecryptWork(); }
            } keep{cipher, work};
            return cipher.decrypt(type, toBytes(body));
        });
    };
    std::optional<signal::Bytes> plain;
    std::exception_ptr failure;
    try {
        signal::Bytes opened = co_await onWorker(std::move(opening));
        plain = std::move(opened);
    } catch (...) {
        failure = std::current_exception();
    }
    m_lastWork = work;
    if (failure) std::rethrow_exception(failure);
    co_await commit(peerUserId, staged);
    co_return toQByteArray(*plain);
}

// ---- open batch ----

class SignalProtocolEngine::OpenBatch final : public DmOpenBatch {
public:
    OpenBatch(SignalProtocolEngine& engine, SerialQueue::Guard turn) : m_engine(engine), m_turn(std::move(turn)) {}
    ~OpenBatch() override {
        if (!m_ended) abandoned();
    }

    QCoro::Task<std::vector<DmOpened>> open(std::vector<DmOpening> openings) override {
        if (m_ended || m_mustEnd) throw StateError("the open batch has ended");
        // Every peer's record and identity in memory first: the worker then touches nothing else.
        for (const DmOpening& o : openings) {
            const signal::ProtocolAddress address = signalAddress(o.peerUserId);
            if (m_peers.contains(address)) continue;
            auto loading = m_engine.m_durable.loadSession(address);
            std::optional<signal::SessionRecord> record = co_await loading;
            auto loadingIdentity = m_engine.m_durable.loadIdentity(address, record);
            std::optional<signal::IdentityKey> identity = co_await loadingIdentity;
            m_peers.emplace(address, Peer{std::move(record), std::move(identity), false});
        }
        struct Outcome {
            std::vector<DmOpened> results;
            std::optional<Staged> identityChange;  // the last opening, awaiting the identity handler
            signal::DecryptWork work;
        };
        auto outcome = std::make_shared<Outcome>();
        SignalProtocolEngine* engine = &m_engine;
        std::map<signal::ProtocolAddress, Peer>* peers = &m_peers;
        bool* mustEnd = &m_mustEnd;
        // Off this thread; the queue keeps every other operation of the engine away meanwhile.
        auto opening = [engine, peers, mustEnd, outcome, openings = std::move(openings)]() mutable {
            EnginePreKeys& preKeys = *engine->m_preKeys;
            for (DmOpening& o : openings) {
                DmOpened result;
                const signal::ProtocolAddress address = signalAddress(o.peerUserId);
                Peer& peer = peers->at(address);
                std::optional<Staged> staged;
                try {
                    if (o.envelope.ciphertext.isEmpty()) throw ArgumentError("empty ciphertext envelope payload");
                    const auto type =
                        static_cast<signal::CiphertextType>(static_cast<std::uint8_t>(o.envelope.ciphertext[0]));
                    const signal::Bytes body = toBytes(o.envelope.ciphertext.sliced(1));
                    preKeys.begin();
                    staged.emplace(address, peer.record, *engine->m_identity, engine->m_registrationId, peer.identity,
                                   o.policy, o.firstIdentity);
                    signal::Bytes plain = callSignal([&] {
                        signal::SessionCipher cipher(staged->sessions, staged->identities, preKeys, preKeys, preKeys,
                                                     address);
                        struct KeepWork {
                            signal::SessionCipher& cipher;
                            signal::DecryptWork& work;
                            ~KeepWork() { work = cipher.lastDecryptWork(); }
                        } keep{cipher, outcome->work};
                        return cipher.decrypt(type, body);
                    });
                    result.plaintext = toQByteArray(plain);
                } catch (...) {
                    result.failure = std::current_exception();
                    preKeys.begin();
                    outcome->results.push_back(std::move(result));
                    continue;
                }
                if (staged->identities.changed()) {
                    // The handler runs on the caller's thread before this advance is taken.
                    outcome->identityChange.emplace(std::move(*staged));
                    outcome->results.push_back(std::move(result));
                    *mustEnd = true;
                    break;
                }
                try {
                    takeAdvance(peer, *staged);
                } catch (...) {
                    result.plaintext.reset();
                    result.failure = std::current_exception();
                    preKeys.begin();
                }
                outcome->results.push_back(std::move(result));
                if (preKeys.hasStaged()) {
                    *mustEnd = true;
                    break;
                }
            }
        };
        co_await onWorker(std::move(opening));
        m_engine.m_lastWork = outcome->work;
        if (outcome->identityChange) {
            Staged& staged = *outcome->identityChange;
            DmOpened& last = outcome->results.back();
            try {
                if (m_engine.m_identityChanged) {
                    const QString peerUserId = QString::fromStdString(staged.address.name);
                    auto dropping = m_engine.m_identityChanged(peerUserId);
                    co_await dropping;
                }
                takeAdvance(m_peers.at(staged.address), staged);
            } catch (...) {
                last.plaintext.reset();
                last.failure = std::current_exception();
                m_engine.m_preKeys->begin();
            }
        }
        co_return std::move(outcome->results);
    }

    bool mustEnd() const override { return m_mustEnd; }

    std::vector<SessionWrite> sessionWrites() const override {
        std::vector<SessionWrite> out;
        for (const auto& [address, peer] : m_peers) {
            if (!peer.advanced) continue;
            out.push_back(SessionWrite{QString::fromStdString(address.name), toQByteArray(peer.record->serialize()),
                                       toQByteArray(peer.identity->serialize())});
        }
        return out;
    }

    QCoro::Task<void> committed() override {
        if (m_ended) co_return;
        m_ended = true;
        for (auto& [address, peer] : m_peers)
            if (peer.advanced) m_engine.m_durable.remember(address, *peer.record, *peer.identity);
        if (m_engine.m_preKeys->commit() && m_engine.m_preKeysChanged) {
            // The messages are stored with their sessions: a failure here must not undo that.
            try {
                auto saving = m_engine.m_preKeysChanged(m_engine.m_preKeys->oneTimeRecords());
                co_await saving;
            } catch (...) {
            }
        }
        m_turn.release();
    }

    void abandoned() override {
        if (m_ended) return;
        m_ended = true;
        m_engine.m_preKeys->begin();
        m_turn.release();
    }

private:
    struct Peer {
        std::optional<signal::SessionRecord> record;
        std::optional<signal::IdentityKey> identity;
        bool advanced;
    };

    // The record and identity the opening left become the peer's state for the rest of the batch.
    static void takeAdvance(Peer& peer, Staged& staged) {
        if (!staged.sessions.stored) return;
        std::optional<signal::IdentityKey> identity = staged.identities.identity(staged.address);
        if (!identity) identity = staged.sessions.stored->remoteIdentityKey();
        if (!identity) throw StateError("session without a peer identity");
        peer.record = std::move(*staged.sessions.stored);
        peer.identity = *identity;
        peer.advanced = true;
    }

    SignalProtocolEngine& m_engine;
    SerialQueue::Guard m_turn;
    std::map<signal::ProtocolAddress, Peer> m_peers;
    bool m_mustEnd = false;
    bool m_ended = false;
};

QCoro::Task<std::unique_ptr<DmOpenBatch>> SignalProtocolEngine::beginOpenBatch() {
    SerialQueue::Guard turn = co_await m_queue.acquire();
    std::unique_ptr<DmOpenBatch> batch = std::make_unique<OpenBatch>(*this, std::move(turn));
    co_return batch;
}

QCoro::Task<void> SignalProtocolEngine::ensureSessionFromBundle(PeerPrekeyBundle bundle) {
    auto turn = co_await m_queue.acquire();
    if (!bundle.isCompleteForPqxdh())
        throw StateError("incomplete PQXDH bundle for " + bundle.username + " (need signed + kyber prekeys)");
    co_await m_sessions.savePeerBundle(bundle);

    const signal::ProtocolAddress address = signalAddress(bundle.userId);
    auto current = co_await m_durable.loadSession(address);
    auto identity = co_await m_durable.loadIdentity(address, current);
    m_preKeys->begin();
    Staged staged(address, std::move(current), *m_identity, m_registrationId, identity, IdentityChangePolicy::accept);
    const std::uint64_t now = nowMs();
    callSignal([&] {
        signal::PreKeyBundle b{
            .registrationId = keyId(bundle.registrationId),
            .deviceId = 1,
            .preKeyId = std::nullopt,
            .preKeyPublic = std::nullopt,
            .signedPreKeyId = keyId(*bundle.signedPrekeyId),
            .signedPreKeyPublic = signal::PublicKey::deserialize(toBytes(*bundle.signedPrekeyPublicKey)),
            .signedPreKeySignature = toBytes(*bundle.signedPrekeySignature),
            .identityKey = signal::PublicKey::deserialize(toBytes(bundle.identityKey)),
            .kyberPreKeyId = keyId(*bundle.kyberPrekeyId),
            .kyberPreKeyPublic = signal::KyberPublicKey::deserialize(toBytes(*bundle.kyberPrekeyPublicKey)),
            .kyberPreKeySignature = toBytes(*bundle.kyberPrekeySignature),
        };
        if (bundle.oneTimePrekeyId && bundle.oneTimePrekeyPublicKey) {
            b.preKeyId = keyId(*bundle.oneTimePrekeyId);
            b.preKeyPublic = signal::PublicKey::deserialize(toBytes(*bundle.oneTimePrekeyPublicKey));
        }
        signal::SessionBuilder(staged.sessions, staged.identities, address).processPreKeyBundle(b, now);
    });
    co_await commit(bundle.userId, staged);
}

// ---- message service ----

MessageService::MessageService(CryptoEngine& engine, std::shared_ptr<Clock> clock)
    : m_engine(engine), m_clock(std::move(clock)) {}

QCoro::Task<Envelope> MessageService::sealDm(QString conversationId, QString envelopeId, QByteArray plaintext,
                                             QString peerUserId, QString senderDeviceId) {
    Envelope e;
    e.id = envelopeId;
    e.type = EnvelopeType::dm;
    e.senderDeviceId = senderDeviceId;
    e.conversationId = conversationId;
    e.ciphertext = co_await m_engine.encryptDm(plaintext, peerUserId);
    e.createdAt = m_clock->now().toUTC();
    co_return e;
}

QCoro::Task<QByteArray> MessageService::openDm(Envelope envelope, QString peerUserId, IdentityChangePolicy policy) {
    co_return co_await m_engine.decryptDm(std::move(envelope), peerUserId, policy);
}

}  // namespace velmor::crypto
