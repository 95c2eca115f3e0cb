#pragma once
// Curve25519 keys with their serialized forms, identity key pairs and XEdDSA signatures.

#include <array>
#include <compare>
#include <cstdint>

#include "velmor/signal/bytes.h"
#include "velmor/signal/limits.h"

namespace velmor::signal {

class PublicKey {
 public:
  // Accepts exactly the 33-byte form: type byte 0x05 and the 32-byte u-coordinate.
  static PublicKey deserialize(ByteView serialized);
  static PublicKey fromRaw(std::span<const std::uint8_t, kCurveKeyBytes> raw);

  Bytes serialize() const;
  std::span<const std::uint8_t, kCurveKeyBytes> raw() const noexcept { return key_; }

  // XEdDSA verification; false for any malformed signature.
  bool verifySignature(ByteView message, ByteView signature) const;

  // The one encoding of a point of the prime-order group: bit 255 clear, u below 2^255 - 19, and no
  // small-order component. Other encodings (u + p, the top bit set, u replaced by 1/u) give the same
  // agreements under other bytes.
  bool isCanonical() const;

  bool operator==(const PublicKey& other) const noexcept;
  std::strong_ordering operator<=>(const PublicKey& other) const noexcept;

 private:
  PublicKey() = default;
  std::array<std::uint8_t, kCurveKeyBytes> key_{};
};

using IdentityKey = PublicKey;

class PrivateKey {
 public:
  static PrivateKey generate();
  // 32 bytes; clamped as X25519 requires.
  static PrivateKey deserialize(ByteView serialized);

  SecretBytes serialize() const { return key_; }
  PublicKey publicKey() const;
  // X25519; refuses a peer key that gives the all-zero secret.
  SecretBytes agree(const PublicKey& theirs) const;
  // XEdDSA signature (64 bytes) with fresh randomness.
  Bytes sign(ByteView message) const;

 private:
  PrivateKey() : key_(kCurveKeyBytes) {}
  SecretBytes key_;
};

struct KeyPair {
  PublicKey publicKey;
  PrivateKey privateKey;
  static KeyPair generate();
  static KeyPair fromPrivate(PrivateKey privateKey);
};

class IdentityKeyPair {
 public:
  IdentityKeyPair(IdentityKey publicKey, PrivateKey privateKey)
      : publicKey_(publicKey), privateKey_(std::move(privateKey)) {}
  static IdentityKeyPair generate();
  // The reference library's form: protobuf with the serialized public key (1) and private key (2).
  static IdentityKeyPair deserialize(ByteView serialized);
  SecretBytes serialize() const;

  const IdentityKey& publicKey() const noexcept { return publicKey_; }
  const PrivateKey& privateKey() const noexcept { return privateKey_; }

 private:
  IdentityKey publicKey_;
  PrivateKey privateKey_;
};

}  // namespace velmor::signal
