#include "velmor/crypto/media_cipher.h"

#include "primitives.h"
#include "velmor/crypto/errors.h"
#include "worker.h"

namespace velmor::crypto {

using namespace detail;

namespace {
void checkMaterial(const QByteArray& uploaded, const MediaKeyMaterial& material) {
    if (material.key.size() != kAesKeyBytes) throw ArgumentError("AES-256 key must be 32 bytes");
    if (material.nonce.size() != kGcmNonceBytes) throw ArgumentError("GCM nonce must be 12 bytes");
    if (uploaded.size() < kGcmTagBytes) throw ArgumentError("ciphertext too short");
}
}  // namespace

MediaCiphertext MediaCipher::encryptBlocking(const QByteArray& fileBytes) {
    MediaCiphertext out;
    out.material.key = randomBytes(kAesKeyBytes);
    out.material.nonce = randomBytes(kGcmNonceBytes);
    out.bytes = aesGcmSeal(out.material.key, out.material.nonce, fileBytes);
    return out;
}

QByteArray MediaCipher::decryptBlocking(const QByteArray& uploaded, const MediaKeyMaterial& material) {
    checkMaterial(uploaded, material);
    const qsizetype body = uploaded.size() - kGcmTagBytes;
    auto plain = aesGcmOpen(material.key, material.nonce, QByteArrayView(uploaded).first(body),
                            QByteArrayView(uploaded).sliced(body));
    if (!plain) throw AuthenticationError();
    return std::move(*plain);
}

QCoro::Task<MediaCiphertext> MediaCipher::encrypt(QByteArray fileBytes) {
    auto work = [bytes = std::move(fileBytes)] { return encryptBlocking(bytes); };
    co_return co_await onWorker(std::move(work));
}

QCoro::Task<QByteArray> MediaCipher::decrypt(QByteArray uploaded, MediaKeyMaterial material) {
    // Argument faults are reported before any work is handed off.
    checkMaterial(uploaded, material);
    auto work = [bytes = std::move(uploaded), material = std::move(material)] { return decryptBlocking(bytes, material); };
    co_return co_await onWorker(std::move(work));
}

}  // namespace velmor::crypto
