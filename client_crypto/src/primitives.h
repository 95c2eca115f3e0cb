#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>
#include <utility>

namespace velmor::crypto::detail {

inline constexpr int kAesKeyBytes = 32;
inline constexpr int kGcmNonceBytes = 12;
inline constexpr int kGcmTagBytes = 16;

// Makes libsodium ready; safe to call from any thread, any number of times.
void ensureSodium();
// Secure random bytes (libsodium).
QByteArray randomBytes(qsizetype count);
// Overwrites the buffer with zeros in a way the compiler keeps.
void wipe(QByteArray& bytes);

// Bytes that are wiped when they go out of scope: keys, passphrases.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArray bytes) : m_bytes(std::move(bytes)) { m_bytes.detach(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::exchange(other.m_bytes, QByteArray())) {}
    SecretBytes& operator=(SecretBytes&&) = delete;
    ~SecretBytes() { wipe(m_bytes); }
    const QByteArray& bytes() const { return m_bytes; }
    QByteArray& bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

// AES-256-GCM without associated data. Returns ciphertext followed by the 16-byte tag.
QByteArray aesGcmSeal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext);
// Nothing when the tag does not authenticate (wrong key, nonce or data).
std::optional<QByteArray> aesGcmOpen(QByteArrayView key, QByteArrayView nonce, QByteArrayView ciphertext,
                                     QByteArrayView tag);

QByteArray sha256(QByteArrayView data);
QByteArray sha512(QByteArrayView data);

inline void putU32be(QByteArray& out, std::uint32_t v) {
    out.append(static_cast<char>((v >> 24) & 0xff));
    out.append(static_cast<char>((v >> 16) & 0xff));
    out.append(static_cast<char>((v >> 8) & 0xff));
    out.append(static_cast<char>(v & 0xff));
}

inline std::uint32_t getU32be(QByteArrayView in, qsizetype at) {
    const auto b = [&](qsizetype i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace velmor::crypto::detail
