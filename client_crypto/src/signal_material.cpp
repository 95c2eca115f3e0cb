/*
 * Generates the pre-key material for the Signal protocol and keeps it, along with a separate
 * Ed25519 identity, as text entries in a secret store. SignalMaterial builds key records and the
 * JSON forms for upload without touching storage. SignalKeystore writes a generated set to the
 * store and reads it back, while IdentityKeystore creates its seed on first use and derives the
 * public key from it. Binary values are stored as Base64, and both keystores pass entry names
 * through an optional scope. Stored values that cannot be decoded raise FormatError, whereas
 * absent ones lead to an empty result or a newly created identity.
 */
#include "velmor/crypto/signal_material.h"

#include "primitives.h"
#include "signal_bridge.h"
#include "velmor/domain/errors.h"

#include <QDateTime>

#include <sodium.h>

namespace velmor::crypto {

using namespace detail;

namespace {

// These names locate existing entries, so changing one makes values already stored under it
// unreachable: load() would then return nullopt, and a changed seed name would make ensure()
// create a new identity.
constexpr char kIdentity[] = "velmor.signal.identity";
constexpr char kRegistrationId[] = "velmor.signal.registration_id";
constexpr char kSignedRecord[] = "velmor.signal.spk_record";
constexpr char kKyberRecord[] = "velmor.signal.kyber_record";
constexpr char kOneTimeRecords[] = "velmor.signal.otk_records";
constexpr char kEdSeed[] = "velmor.identity.seed";
constexpr char kEdPublic[] = "velmor.identity.public";

std::string b64(signal::ByteView v) { return toStd(encodeBase64(toQByteArray(v))); }

// Strict decoding turns a damaged entry into a FormatError instead of partial key bytes. The label
// in what goes into the message, never the stored text.
QByteArray decodeStored(const QString& text, const char* what) {
    auto bytes = decodeBase64Strict(text.toLatin1());
    if (!bytes) throw FormatError(QStringLiteral("stored %1 is not valid Base64").arg(QLatin1String(what)));
    return std::move(*bytes);
}

// With no scope set, the plain name is the storage key. Reads and writes must use the same scope
// to find the same entry.
QString scoped(const SecretKeyScope& scope, const char* name) {
    const QString key = QString::fromLatin1(name);
    return scope ? scope(key) : key;
}

}  // namespace

void initSignalProtocol() { signal::initialize(); }
bool signalProtocolInitialised() { return signal::isInitialized(); }

// randombytes_uniform(16383) yields 0 to 16382, so adding 1 gives an id from 1 to 16383 and never
// zero.
int SignalMaterial::randomRegistrationId() {
    ensureSodium();
    return static_cast<int>(randombytes_uniform(16383)) + 1;
}

// The signed and Kyber pre-keys are both signed with the identity key created here, so the parts
// of one set belong together and can't be mixed with those of another. Nothing is stored until the
// result is passed to persistGenerated().
GeneratedSignalPrekeySet SignalMaterial::generate() {
    return callSignal([] {
        GeneratedSignalPrekeySet set;
        const signal::IdentityKeyPair identity = signal::IdentityKeyPair::generate();
        const signal::PrivateKey& signer = identity.privateKey();
        set.registrationId = randomRegistrationId();

        // First id 1 and count 5 give one-time pre-keys with ids 1 to 5.
        GeneratedOneTimePrekeys oneTime = generateOneTimePrekeys(1, 5);
        set.oneTimePrekeyRecords = std::move(oneTime.records);
        set.oneTimePrekeyUploadForms = std::move(oneTime.uploadForms);

        {
            signal::KeyPair pair = signal::KeyPair::generate();
            // The public key is serialized before the pair is moved into the record below. The
            // signature covers exactly these bytes, which are also the ones uploaded.
            const signal::Bytes pub = pair.publicKey.serialize();
            signal::Bytes signature = signer.sign(pub);
            const auto now = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
            set.signedPrekeyUploadForm = {{"key_id", 1}, {"public_key", b64(pub)}, {"signature", b64(signature)}};
            set.signedPrekeyRecord = toQByteArray(signal::SignedPreKeyRecord(1, now, std::move(pair), std::move(signature)).serialize());
        }
        {
            signal::KyberKeyPair pair = signal::KyberKeyPair::generate();
            const signal::Bytes pub = pair.publicKey.serialize();
            signal::Bytes signature = signer.sign(pub);
            const auto now = static_cast<std::uint64_t>(QDateTime::currentMSecsSinceEpoch());
            // The form must be filled before the next statement, which moves the signature away.
            set.kyberPrekeyUploadForm = {{"key_id", 1}, {"public_key", b64(pub)}, {"signature", b64(signature)}};
            set.kyberPrekeyRecord = toQByteArray(signal::KyberPreKeyRecord(1, now, std::move(pair), std::move(signature)).serialize());
        }

        set.identityPublicKey = toQByteArray(identity.publicKey().serialize());
        set.identityKeyPair = toQByteArray(identity.serialize());
        return set;
    });
}

// Ids run upwards from firstId: firstId 6 and count 3 give 6, 7 and 8. A count of zero or less
// generates no keys. Each pass adds one record and one form, so equal positions in the two lists
// describe the same key.
GeneratedOneTimePrekeys SignalMaterial::generateOneTimePrekeys(std::uint32_t firstId, int count) {
    return callSignal([&] {
        GeneratedOneTimePrekeys out;
        for (int i = 0; i < count; ++i) {
            const std::uint32_t id = firstId + static_cast<std::uint32_t>(i);
            signal::KeyPair pair = signal::KeyPair::generate();
            const signal::Bytes pub = pair.publicKey.serialize();
            out.records.append(toQByteArray(signal::PreKeyRecord(id, std::move(pair)).serialize()));
            OrderedJson form = OrderedJson::object();
            form["key_id"] = id;
            form["public_key"] = b64(pub);
            form["one_time"] = true;
            out.uploadForms.push_back(std::move(form));
        }
        return out;
    });
}

// Rebuilds the upload form from the private record, reusing its stored id and signature, so no
// identity key is needed to sign again.
OrderedJson SignalMaterial::signedPrekeyUploadForm(const QByteArray& record) {
    return callSignal([&] {
        const signal::SignedPreKeyRecord r = signal::SignedPreKeyRecord::deserialize(toBytes(record));
        return OrderedJson{{"key_id", r.id()}, {"public_key", b64(r.keyPair().publicKey.serialize())},
                           {"signature", b64(r.signature())}};
    });
}

OrderedJson SignalMaterial::kyberPrekeyUploadForm(const QByteArray& record) {
    return callSignal([&] {
        const signal::KyberPreKeyRecord r = signal::KyberPreKeyRecord::deserialize(toBytes(record));
        return OrderedJson{{"key_id", r.id()}, {"public_key", b64(r.keyPair().publicKey.serialize())},
                           {"signature", b64(r.signature())}};
    });
}

// ---- Signal keystore ----

SignalKeystore::SignalKeystore(VelmorSecretStore& secrets, SecretKeyScope scope)
    : m_secrets(secrets), m_scope(std::move(scope)) {}

QString SignalKeystore::key(const char* name) const { return scoped(m_scope, name); }

// The set is taken by value so that it stays alive in the coroutine across each suspension. In a
// store with no earlier entries, stopping partway leaves at least one entry missing, which load()
// reports as nullopt.
QCoro::Task<void> SignalKeystore::persistGenerated(GeneratedSignalPrekeySet set) {
    co_await m_secrets.write(key(kIdentity), encodeBase64(set.identityKeyPair));
    co_await m_secrets.write(key(kRegistrationId), QString::number(set.registrationId));
    co_await m_secrets.write(key(kSignedRecord), encodeBase64(set.signedPrekeyRecord));
    co_await m_secrets.write(key(kKyberRecord), encodeBase64(set.kyberPrekeyRecord));
    OrderedJson records = OrderedJson::array();
    for (const QByteArray& r : set.oneTimePrekeyRecords) records.push_back(toStd(encodeBase64(r)));
    co_await m_secrets.write(key(kOneTimeRecords), QString::fromUtf8(toJsonBytes(records)));
}

// Replaces the whole stored list, so pass every record that should remain, not just new ones.
QCoro::Task<void> SignalKeystore::saveOneTimePrekeyRecords(QList<QByteArray> records) {
    // Starting from an explicit array makes an empty list serialize as [] rather than null, which
    // load() would reject.
    OrderedJson list = OrderedJson::array();
    for (const QByteArray& r : records) list.push_back(toStd(encodeBase64(r)));
    co_await m_secrets.write(key(kOneTimeRecords), QString::fromUtf8(toJsonBytes(list)));
}

// Restores the private records, the identity key pair and the registration id. The separate
// identity public key and the upload forms are not stored, so they stay unset here; the signed and
// Kyber forms can be rebuilt from their records.
QCoro::Task<std::optional<GeneratedSignalPrekeySet>> SignalKeystore::load() {
    const auto identity = co_await m_secrets.read(key(kIdentity));
    const auto registration = co_await m_secrets.read(key(kRegistrationId));
    const auto signedRecord = co_await m_secrets.read(key(kSignedRecord));
    const auto kyberRecord = co_await m_secrets.read(key(kKyberRecord));
    const auto oneTime = co_await m_secrets.read(key(kOneTimeRecords));
    // One absent entry makes the whole set count as absent. A one-time list stored as [] is still
    // present and yields a set without one-time records.
    if (!identity || !registration || !signedRecord || !kyberRecord || !oneTime) co_return std::nullopt;

    GeneratedSignalPrekeySet set;
    set.identityKeyPair = decodeStored(*identity, "identity key pair");
    const auto records = parseJson(oneTime->toUtf8());
    if (!records || !records->is_array()) throw FormatError("stored one-time pre-keys are not a JSON array");
    for (const auto& r : *records) {
        if (!r.is_string()) throw FormatError("stored one-time pre-keys are not a JSON array of text");
        set.oneTimePrekeyRecords.append(decodeStored(fromStd(r.get<std::string>()), "one-time pre-key"));
    }
    bool ok = false;
    set.registrationId = registration->toInt(&ok, 10);
    if (!ok) throw FormatError("stored registration id is not an integer");
    set.signedPrekeyRecord = decodeStored(*signedRecord, "signed pre-key");
    set.kyberPrekeyRecord = decodeStored(*kyberRecord, "Kyber pre-key");
    co_return set;
}

// ---- Ed25519 identity ----

IdentityKeystore::IdentityKeystore(VelmorSecretStore& secrets, SecretKeyScope scope)
    : m_secrets(secrets), m_scope(std::move(scope)) {}

QString IdentityKeystore::key(const char* name) const { return scoped(m_scope, name); }

namespace {
QByteArray publicFromSeed(const QByteArray& seed) {
    // libsodium reads a fixed number of bytes from the seed pointer, so a shorter array would be
    // read past its end.
    if (seed.size() != crypto_sign_SEEDBYTES) throw FormatError("stored identity seed has the wrong length");
    ensureSodium();
    QByteArray pk(crypto_sign_PUBLICKEYBYTES, Qt::Uninitialized);
    // The call fills in both halves of the key pair, but only the public half is returned.
    SecretBytes sk(QByteArray(crypto_sign_SECRETKEYBYTES, Qt::Uninitialized));
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.bytes().data()),
                             reinterpret_cast<const unsigned char*>(seed.constData()));
    return pk;
}
}  // namespace

// Overwrites an existing identity without checking, which is why ensure() looks for a seed first.
QCoro::Task<QByteArray> IdentityKeystore::createAndPersist() {
    SecretBytes seed(randomBytes(crypto_sign_SEEDBYTES));
    const QByteArray pub = publicFromSeed(seed.bytes());
    // The seed goes first because the public key can be derived from it again. If the second write
    // fails, publicKeyBytes() still recovers the same identity.
    co_await m_secrets.write(key(kEdSeed), encodeBase64(seed.bytes()));
    co_await m_secrets.write(key(kEdPublic), encodeBase64(pub));
    co_return pub;
}

// Only the seed decides whether an identity exists. A stored public key without a seed is replaced
// together with it.
QCoro::Task<void> IdentityKeystore::ensure() {
    const auto seed = co_await m_secrets.read(key(kEdSeed));
    if (!seed) co_await createAndPersist();
}

QCoro::Task<QByteArray> IdentityKeystore::publicKeyBytes() {
    co_await ensure();
    const auto pub = co_await m_secrets.read(key(kEdPublic));
    // The stored public key is returned as decoded, without comparing it to the seed.
    if (pub) co_return decodeStored(*pub, "identity public key");
    const auto seed = co_await m_secrets.read(key(kEdSeed));
    // Covers a seed that has disappeared since ensure() ran, as the store may change while this
    // coroutine is suspended.
    if (!seed) co_return co_await createAndPersist();
    SecretBytes seedBytes(decodeStored(*seed, "identity seed"));
    // The derived key is returned but not written back, so later calls derive it again while the
    // public entry is absent.
    co_return publicFromSeed(seedBytes.bytes());
}

}  // namespace velmor::crypto
