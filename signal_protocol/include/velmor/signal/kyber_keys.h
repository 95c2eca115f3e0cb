#pragma once
// Kyber1024 (round 3) keys in their serialized forms (type byte 0x08 first).

#include <utility>


#include "velmor/signal/bytes.h"

namespace velmor::signal {

class KyberPublicKey {
 public:
  static KyberPublicKey deserialize(ByteView serialized);
  Bytes serialize() const;
  ByteView raw() const noexcept { return key_; }

  struct Encapsulated {
    SecretBytes sharedSecret;
    Bytes ciphertext;  // serialized: type byte and the raw ciphertext
  };
  Encapsulated encapsulate() const;

  bool operator==(const KyberPublicKey& other) const noexcept { return key_ == other.key_; }

 private:
  friend struct KyberKeyPair;
  KyberPublicKey() = default;
  Bytes key_;
};

class KyberSecretKey {
 public:
  static KyberSecretKey deserialize(ByteView serialized);
  SecretBytes serialize() const;
  // A serialized ciphertext of the wrong type or length is refused; a well-formed but altered one
  // gives the implicit-rejection secret, as Kyber specifies.
  SecretBytes decapsulate(ByteView serializedCiphertext) const;

 private:
  friend struct KyberKeyPair;
  KyberSecretKey() = default;
  SecretBytes key_;
};

struct KyberKeyPair {
  KyberPublicKey publicKey;
  KyberSecretKey secretKey;
  static KyberKeyPair generate();
};

}  // namespace velmor::signal
