#include "primitives.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace velmor::crypto::detail {

void ensureSodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* u8(QByteArrayView v) { return reinterpret_cast<const unsigned char*>(v.data()); }
unsigned char* u8(QByteArray& v) { return reinterpret_cast<unsigned char*>(v.data()); }

CipherCtx gcmContext(QByteArrayView key, QByteArrayView nonce, bool encrypt) {
    if (key.size() != kAesKeyBytes || nonce.size() != kGcmNonceBytes)
        throw std::logic_error("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::bad_alloc();
    const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce))
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce));
    if (ok != 1) throw std::runtime_error("AES-256-GCM initialisation failed");
    return ctx;
}

// OpenSSL takes int lengths: feed long inputs in slices.
constexpr qsizetype kSlice = 1 << 30;

}  // namespace

QByteArray randomBytes(qsizetype count) {
    ensureSodium();
    QByteArray out(count, Qt::Uninitialized);
    if (count > 0) randombytes_buf(out.data(), static_cast<size_t>(count));
    return out;
}

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty() && !bytes.isDetached()) bytes.detach();
    if (!bytes.isEmpty()) sodium_memzero(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext) {
    CipherCtx ctx = gcmContext(key, nonce, true);
    QByteArray out(plaintext.size() + kGcmTagBytes, Qt::Uninitialized);
    qsizetype written = 0;
    for (qsizetype at = 0; at < plaintext.size(); at += kSlice) {
        const int n = static_cast<int>(std::min(kSlice, plaintext.size() - at));
        int len = 0;
        if (EVP_EncryptUpdate(ctx.get(), u8(out) + written, &len, u8(plaintext) + at, n) != 1)
            throw std::runtime_error("AES-256-GCM encryption failed");
        written += len;
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), u8(out) + written, &len) != 1)
        throw std::runtime_error("AES-256-GCM encryption failed");
    written += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, u8(out) + written) != 1)
        throw std::runtime_error("AES-256-GCM encryption failed");
    out.resize(written + kGcmTagBytes);
    return out;
}

std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext,
                                     QByteArrayView tag) {
    if (tag.size() != kGcmTagBytes) return std::nullopt;
    CipherCtx ctx = gcmContext(key, nonce, false);
    QByteArray out(ciphertext.size(), Qt::Uninitialized);
    qsizetype written = 0;
    for (qsizetype at = 0; at < ciphertext.size(); at += kSlice) {
        const int n = static_cast<int>(std::min(kSlice, ciphertext.size() - at));
        int len = 0;
        if (EVP_DecryptUpdate(ctx.get(), u8(out) + written, &len, u8(ciphertext) + at, n) != 1) {
            wipe(out);
            return std::nullopt;
        }
        written += len;
    }
    QByteArray tagCopy = tag.toByteArray();
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, u8(tagCopy)) != 1) {
        wipe(out);
        return std::nullopt;
    }
    int len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), u8(out) + written, &len) != 1) {
        // Unauthenticated plaintext never leaves this function.
        wipe(out);
        return std::nullopt;
    }
    out.resize(written + len);
    return out;
}

namespace {
QByteArray digest(const EVP_MD* md, QByteArrayView data) {
    QByteArray out(EVP_MD_get_size(md), Qt::Uninitialized);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), static_cast<size_t>(data.size()), u8(out), &len, md, nullptr) != 1)
        throw std::runtime_error("digest failed");
    out.resize(static_cast<qsizetype>(len));
    return out;
}
}  // namespace

QByteArray sha256(QByteArrayView data) { return digest(EVP_sha256(), data); }
QByteArray sha512(QByteArrayView data) { return digest(EVP_sha512(), data); }

}  // namespace velmor::crypto::detail
