#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "velmor/signal/errors.h"
#include "velmor/signal/init.h"

namespace velmor::signal::detail {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Fetched once; OpenSSL's fetched algorithms are safe to share between threads.
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) throw CryptoError("HMAC unavailable");
  return mac;
}
// An HMAC-SHA-256 context without a key, its digest set once; each call works on a copy, so the
// digest is not looked up by name per call and no key outlives its call.
const EVP_MAC_CTX* hmacSha256Template() {
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(hmacAlgorithm());
    if (!c) return c;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(c, params) != 1) {
      EVP_MAC_CTX_free(c);
      return static_cast<EVP_MAC_CTX*>(nullptr);
    }
    return c;
  }();
  if (!ctx) throw CryptoError("HMAC unavailable");
  return ctx;
}
const EVP_CIPHER* aesCbc() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  if (!cipher) throw CryptoError("AES-256-CBC unavailable");
  return cipher;
}
const EVP_MD* sha512Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  if (!md) throw CryptoError("SHA-512 unavailable");
  return md;
}

const std::array<std::uint8_t, 32> kZeroSalt{};

}  // namespace

void requireInitialized() {
  if (!isInitialized()) throw StateError("Signal Protocol library not initialised");
}

void randomBytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

std::array<std::uint8_t, 32> hmacSha256(ByteView key, std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(hmacSha256Template()));
  if (!ctx) throw CryptoError("HMAC failed");
  // OpenSSL refuses an empty key pointer; any zero-length key is the same key.
  static const std::uint8_t kEmpty = 0;
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), nullptr) != 1)
    throw CryptoError("HMAC failed");
  for (ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) throw CryptoError("HMAC failed");
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t outLen = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1 || outLen != out.size())
    throw CryptoError("HMAC failed");
  return out;
}

SecretBytes hkdfSha256(ByteView ikm, std::optional<ByteView> salt, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) throw InvalidArgumentError("bad HKDF length");
  auto prk = hmacSha256(salt ? *salt : ByteView(kZeroSalt), {ikm});
  SecretBytes out(length);
  std::array<std::uint8_t, 32> block{};
  std::size_t blockLen = 0;
  std::size_t written = 0;
  for (std::uint8_t counter = 1; written < length; ++counter) {
    const std::uint8_t c[1] = {counter};
    block = hmacSha256(prk, {ByteView(block.data(), blockLen), info, ByteView(c, 1)});
    blockLen = block.size();
    std::size_t take = std::min(block.size(), length - written);
    std::copy_n(block.begin(), take, out.data() + written);
    written += take;
  }
  secureWipe(prk.data(), prk.size());
  secureWipe(block.data(), block.size());
  return out;
}

Bytes aes256CbcEncrypt(ByteView key, ByteView iv, ByteView plaintext) {
  if (key.size() != 32 || iv.size() != 16) throw InvalidArgumentError("bad AES key or IV length");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aesCbc(), key.data(), iv.data(), nullptr) != 1)
    throw CryptoError("AES-CBC failed");
  Bytes out(plaintext.size() + 16);
  int len1 = 0, len2 = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &len1, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len1, &len2) != 1)
    throw CryptoError("AES-CBC failed");
  out.resize(static_cast<std::size_t>(len1 + len2));
  return out;
}

std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  if (key.size() != 32 || iv.size() != 16) throw InvalidArgumentError("bad AES key or IV length");
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aesCbc(), key.data(), iv.data(), nullptr) != 1)
    throw CryptoError("AES-CBC failed");
  Bytes out(ciphertext.size() + 16);
  int len1 = 0, len2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len1, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    secureWipe(out.data(), out.size());
    return std::nullopt;
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len1, &len2) != 1) {
    secureWipe(out.data(), out.size());
    return std::nullopt;
  }
  // Wipe the tail the final block may have left behind before shrinking.
  std::size_t used = static_cast<std::size_t>(len1 + len2);
  secureWipe(out.data() + used, out.size() - used);
  out.resize(used);
  return out;
}

std::array<std::uint8_t, 64> sha512(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), sha512Algorithm(), nullptr) != 1) throw CryptoError("SHA-512 failed");
  for (ByteView part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
      throw CryptoError("SHA-512 failed");
  }
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) throw CryptoError("SHA-512 failed");
  return out;
}

}  // namespace velmor::signal::detail
