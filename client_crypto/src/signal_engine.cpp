#include "velmor/crypto/signal_engine.h"

#include "signal_bridge.h"
#include "velmor/domain/errors.h"

#include <limits>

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

bool realBlob(const std::optional<QByteArray>& blob) {
    return blob && !blob->isEmpty() && !PlaceholderSessionBlob::isPlaceholder(*blob);
}

std::uint32_t keyId(qint64 id) {
    if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) throw ArgumentError("pre-key id out of range");
    return static_cast<std::uint32_t>(id);
}

}  // namespace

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

QCoro::Task<void> DurableSignalSessionStore::storeSession(signal::ProtocolAddress address, signal::SessionRecord record) {
    const QByteArray blob = toQByteArray(record.serialize());
    co_await m_sessions.saveSessionBlob(QString::fromStdString(address.name), blob);
    m_cache.insert_or_assign(address, std::move(record));
}

QCoro::Task<bool> DurableSignalSessionStore::containsSession(signal::ProtocolAddress address) {
    if (m_cache.contains(address)) co_return true;
    const auto blob = co_await m_sessions.loadSessionBlob(QString::fromStdString(address.name));
    co_return realBlob(blob);
}

// ---- engine ----

SignalProtocolEngine::SignalProtocolEngine(const QByteArray& identityKeyPair, QString localUserId, SessionStore& sessions,
                                           int registrationId)
    : m_localUserId(std::move(localUserId)), m_sessions(sessions), m_durable(sessions) {
    callSignal([&] {
        signal::IdentityKeyPair pair = signal::IdentityKeyPair::deserialize(toBytes(identityKeyPair));
        m_identityPublicKey = toQByteArray(pair.publicKey().serialize());
        m_local = std::make_unique<signal::InMemoryProtocolStore>(std::move(pair), static_cast<std::uint32_t>(registrationId));
    });
}

SignalProtocolEngine::~SignalProtocolEngine() = default;

void SignalProtocolEngine::loadLocalPrekeys(const QByteArray& kyberRecord, const QList<QByteArray>& oneTimeRecords,
                                            const QByteArray& signedRecord) {
    callSignal([&] {
        for (const QByteArray& r : oneTimeRecords) {
            signal::PreKeyRecord record = signal::PreKeyRecord::deserialize(toBytes(r));
            m_local->preKeys.storePreKey(record.id(), record);
        }
        signal::SignedPreKeyRecord signedPre = signal::SignedPreKeyRecord::deserialize(toBytes(signedRecord));
        m_local->signedPreKeys.storeSignedPreKey(signedPre.id(), signedPre);
        signal::KyberPreKeyRecord kyber = signal::KyberPreKeyRecord::deserialize(toBytes(kyberRecord));
        m_local->kyberPreKeys.storeKyberPreKey(kyber.id(), kyber);
    });
}

QCoro::Task<bool> SignalProtocolEngine::hasSession(QString peerUserId) {
    co_return co_await m_durable.containsSession(signalAddress(peerUserId));
}

QCoro::Task<QByteArray> SignalProtocolEngine::encryptDm(QByteArray plaintext, QString peerUserId) {
    auto turn = co_await m_queue.acquire();
    const signal::ProtocolAddress address = signalAddress(peerUserId);
    const bool known = co_await m_durable.containsSession(address);
    if (!known) throw StateError("no Signal session for " + peerUserId);
    auto current = co_await m_durable.loadSession(address);
    StagedSessionStore staged(address, std::move(current));
    const signal::CiphertextMessage message = callSignal([&] {
        signal::SessionCipher cipher(staged, m_local->identities, m_local->preKeys, m_local->signedPreKeys,
                                     m_local->kyberPreKeys, address);
        return cipher.encrypt(toBytes(plaintext));
    });
    if (staged.stored) co_await m_durable.storeSession(address, *staged.stored);
    QByteArray packed(1, static_cast<char>(message.type));
    packed.append(toQByteArray(message.serialized));
    co_return packed;
}

QCoro::Task<QByteArray> SignalProtocolEngine::decryptDm(Envelope envelope, QString peerUserId) {
    auto turn = co_await m_queue.acquire();
    if (envelope.ciphertext.isEmpty()) throw ArgumentError("empty ciphertext envelope payload");
    const signal::ProtocolAddress address = signalAddress(peerUserId);
    const auto type = static_cast<signal::CiphertextType>(static_cast<std::uint8_t>(envelope.ciphertext[0]));
    const QByteArray body = envelope.ciphertext.sliced(1);
    auto current = co_await m_durable.loadSession(address);
    StagedSessionStore staged(address, std::move(current));
    signal::Bytes plain = callSignal([&] {
        signal::SessionCipher cipher(staged, m_local->identities, m_local->preKeys, m_local->signedPreKeys,
                                     m_local->kyberPreKeys, address);
        return cipher.decrypt(type, toBytes(body));
    });
    if (staged.stored) co_await m_durable.storeSession(address, *staged.stored);
    co_return toQByteArray(plain);
}

QCoro::Task<void> SignalProtocolEngine::ensureSessionFromBundle(PeerPrekeyBundle bundle) {
    auto turn = co_await m_queue.acquire();
    if (!bundle.isCompleteForPqxdh())
        throw StateError("incomplete PQXDH bundle for " + bundle.username + " (need signed + kyber prekeys)");
    co_await m_sessions.savePeerBundle(bundle);

    const signal::ProtocolAddress address = signalAddress(bundle.userId);
    auto current = co_await m_durable.loadSession(address);
    StagedSessionStore staged(address, std::move(current));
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
        signal::SessionBuilder(staged, m_local->identities, address).processPreKeyBundle(b);
    });
    if (staged.stored) co_await m_durable.storeSession(address, *staged.stored);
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

QCoro::Task<QByteArray> MessageService::openDm(Envelope envelope, QString peerUserId) {
    co_return co_await m_engine.decryptDm(std::move(envelope), peerUserId);
}

}  // namespace velmor::crypto
