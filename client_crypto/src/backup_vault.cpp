#include "velmor/crypto/backup_vault.h"

#include "primitives.h"
#include "velmor/crypto/errors.h"
#include "velmor/domain/errors.h"
#include "worker.h"

#include <sodium.h>

#include <stdexcept>

namespace velmor::crypto {

using namespace detail;

namespace {

// Argon2id with the vault's parameters. libsodium fixes the lane count at 1, which is what the
// format uses, and accepts 16-byte salts only (checked by the callers).
SecretBytes deriveKey(const SecretBytes& passphrase, const QByteArray& salt) {
    if (salt.size() != crypto_pwhash_SALTBYTES) throw std::logic_error("salt of the wrong length");
    ensureSodium();
    SecretBytes key(QByteArray(kAesKeyBytes, '\0'));
    const int rc = crypto_pwhash_argon2id(
        reinterpret_cast<unsigned char*>(key.bytes().data()), static_cast<unsigned long long>(kAesKeyBytes),
        passphrase.bytes().constData(), static_cast<unsigned long long>(passphrase.bytes().size()),
        reinterpret_cast<const unsigned char*>(salt.constData()), BackupVault::kIterations,
        static_cast<size_t>(BackupVault::kMemoryKiB) * 1024u, crypto_pwhash_argon2id_ALG_ARGON2ID13);
    if (rc != 0) throw std::runtime_error("backup key derivation failed (out of memory)");
    return key;
}

}  // namespace

QByteArray BackupVaultBlob::encode() const {
    if (salt.size() >= 256 || nonce.size() >= 256) throw StateError("salt/nonce too long for wire format");
    QByteArray out;
    out.reserve(3 + salt.size() + nonce.size() + cipherText.size());
    out.append(static_cast<char>(version & 0xff));
    out.append(static_cast<char>(salt.size()));
    out.append(salt);
    out.append(static_cast<char>(nonce.size()));
    out.append(nonce);
    out.append(cipherText);
    return out;
}

BackupVaultBlob BackupVaultBlob::decode(const QByteArray& bytes) {
    const qsizetype n = bytes.size();
    if (n < 4) throw FormatError("backup blob too short");
    const qsizetype s = static_cast<unsigned char>(bytes[1]);
    if (n < 2 + s) throw FormatError("backup salt truncated");
    if (n == 2 + s) throw FormatError("backup nonce missing");
    const qsizetype nn = static_cast<unsigned char>(bytes[2 + s]);
    if (n < 3 + s + nn) throw FormatError("backup nonce truncated");
    if (n == 3 + s + nn) throw FormatError("backup ciphertext missing");
    BackupVaultBlob blob;
    blob.version = static_cast<unsigned char>(bytes[0]);
    blob.salt = bytes.mid(2, s);
    blob.nonce = bytes.mid(3 + s, nn);
    blob.cipherText = bytes.mid(3 + s + nn);
    return blob;
}

QCoro::Task<BackupVaultBlob> BackupVault::seal(OrderedJson document, QString passphrase) {
    if (passphrase.isEmpty()) throw ArgumentError("password must not be empty");
    if (!document.is_object()) throw ArgumentError("backup document must be a JSON object");
    auto secret = std::make_shared<SecretBytes>(passphrase.toUtf8());
    QByteArray plaintext = toJsonBytes(document);
    auto work = [secret, plaintext = std::move(plaintext)]() mutable {
        BackupVaultBlob blob;
        blob.version = 1;
        blob.salt = randomBytes(kSaltBytes);
        const SecretBytes key = deriveKey(*secret, blob.salt);
        blob.nonce = randomBytes(kGcmNonceBytes);
        blob.cipherText = aesGcmSeal(key.bytes(), blob.nonce, plaintext);
        wipe(plaintext);
        return blob;
    };
    co_return co_await onWorker(std::move(work));
}

QCoro::Task<OrderedJson> BackupVault::open(BackupVaultBlob blob, QString passphrase) {
    if (passphrase.isEmpty()) throw ArgumentError("password must not be empty");
    if (blob.version != 1) throw FormatError(QStringLiteral("unsupported backup version %1").arg(blob.version));
    if (blob.cipherText.size() < kGcmTagBytes) throw FormatError("backup ciphertext too short");
    // The format allows any salt and nonce length; this build derives and decrypts with 16 and 12.
    if (blob.salt.size() != kSaltBytes) throw FormatError("unsupported backup salt length");
    if (blob.nonce.size() != kGcmNonceBytes) throw FormatError("unsupported backup nonce length");
    auto secret = std::make_shared<SecretBytes>(passphrase.toUtf8());
    auto work = [secret, blob = std::move(blob)] {
        const SecretBytes key = deriveKey(*secret, blob.salt);
        const qsizetype body = blob.cipherText.size() - kGcmTagBytes;
        auto plain = aesGcmOpen(key.bytes(), blob.nonce, QByteArrayView(blob.cipherText).first(body),
                                QByteArrayView(blob.cipherText).sliced(body));
        if (!plain) throw AuthenticationError();
        return std::move(*plain);
    };
    QByteArray plaintext = co_await onWorker(std::move(work));
    SecretBytes guard(std::move(plaintext));
    const auto text = decodeUtf8Strict(guard.bytes());
    std::optional<OrderedJson> document;
    if (text) document = parseJsonObject(text->toUtf8());
    if (!document) throw FormatError("backup plaintext must be a JSON object");
    co_return std::move(*document);
}

}  // namespace velmor::crypto
