#include "velmor/signal/kyber_keys.h"

#include <algorithm>
#include <type_traits>

#include "crypto.h"
#include "velmor/signal/errors.h"
#include "velmor/signal/kyber1024.h"
#include "velmor/signal/limits.h"

namespace velmor::signal {
namespace {

template <typename Out>
Out stripType(ByteView serialized, std::size_t rawBytes, const char* what) {
  if (serialized.empty()) throw InvalidKeyError(std::string("empty ") + what);
  if (serialized[0] != kKyber1024KeyType) throw InvalidKeyError(std::string("bad ") + what + " type");
  if (serialized.size() != rawBytes + 1) throw InvalidKeyError(std::string("bad ") + what + " length");
  ByteView raw = serialized.subspan(1);
  if constexpr (std::is_same_v<Out, Bytes>) {
    return Bytes(raw.begin(), raw.end());
  } else {
    return Out(raw);
  }
}

}  // namespace

KyberPublicKey KyberPublicKey::deserialize(ByteView serialized) {
  detail::requireInitialized();
  KyberPublicKey key;
  key.key_ = stripType<Bytes>(serialized, kyber1024::kPublicKeyBytes, "Kyber public key");
  return key;
}

Bytes KyberPublicKey::serialize() const {
  Bytes out;
  out.reserve(key_.size() + 1);
  out.push_back(kKyber1024KeyType);
  out.insert(out.end(), key_.begin(), key_.end());
  return out;
}

KyberPublicKey::Encapsulated KyberPublicKey::encapsulate() const {
  detail::requireInitialized();
  kyber1024::Encapsulation enc = kyber1024::encapsulate(key_);
  Encapsulated out{SecretBytes(enc.sharedSecret), {}};
  secureWipe(enc.sharedSecret.data(), enc.sharedSecret.size());
  out.ciphertext.reserve(enc.ciphertext.size() + 1);
  out.ciphertext.push_back(kKyber1024KeyType);
  out.ciphertext.insert(out.ciphertext.end(), enc.ciphertext.begin(), enc.ciphertext.end());
  return out;
}

KyberSecretKey KyberSecretKey::deserialize(ByteView serialized) {
  detail::requireInitialized();
  KyberSecretKey key;
  key.key_ = stripType<SecretBytes>(serialized, kyber1024::kSecretKeyBytes, "Kyber secret key");
  return key;
}

SecretBytes KyberSecretKey::serialize() const {
  SecretBytes out(key_.size() + 1);
  out[0] = kKyber1024KeyType;
  std::copy_n(key_.data(), key_.size(), out.data() + 1);
  return out;
}

SecretBytes KyberSecretKey::decapsulate(ByteView serializedCiphertext) const {
  detail::requireInitialized();
  if (serializedCiphertext.empty() || serializedCiphertext[0] != kKyber1024KeyType)
    throw InvalidKeyError("bad Kyber ciphertext type");
  if (serializedCiphertext.size() != kyber1024::kCiphertextBytes + 1)
    throw InvalidKeyError("bad Kyber ciphertext length");
  auto ss = kyber1024::decapsulate(serializedCiphertext.subspan(1), key_.view());
  SecretBytes out(ss);
  secureWipe(ss.data(), ss.size());
  return out;
}

KyberKeyPair KyberKeyPair::generate() {
  detail::requireInitialized();
  kyber1024::KeyPair pair = kyber1024::generateKeyPair();
  KyberPublicKey pub;
  pub.key_ = std::move(pair.publicKey);
  KyberSecretKey sec;
  sec.key_ = SecretBytes(pair.secretKey);
  secureWipe(pair.secretKey.data(), pair.secretKey.size());
  return KyberKeyPair{std::move(pub), std::move(sec)};
}

}  // namespace velmor::signal
