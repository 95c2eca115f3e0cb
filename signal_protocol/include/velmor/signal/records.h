#pragma once
// Pre-key records in the reference library's serialized forms.

#include <cstdint>

#include "velmor/signal/keys.h"
#include "velmor/signal/kyber_keys.h"

namespace velmor::signal {

class PreKeyRecord {
 public:
  PreKeyRecord(std::uint32_t id, KeyPair keyPair) : id_(id), keyPair_(std::move(keyPair)) {}
  static PreKeyRecord deserialize(ByteView serialized);
  SecretBytes serialize() const;

  std::uint32_t id() const noexcept { return id_; }
  const KeyPair& keyPair() const noexcept { return keyPair_; }

 private:
  std::uint32_t id_;
  KeyPair keyPair_;
};

class SignedPreKeyRecord {
 public:
  SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestampMs, KeyPair keyPair, Bytes signature)
      : id_(id), timestamp_(timestampMs), keyPair_(std::move(keyPair)), signature_(std::move(signature)) {}
  static SignedPreKeyRecord deserialize(ByteView serialized);
  SecretBytes serialize() const;

  std::uint32_t id() const noexcept { return id_; }
  std::uint64_t timestamp() const noexcept { return timestamp_; }
  const KeyPair& keyPair() const noexcept { return keyPair_; }
  const Bytes& signature() const noexcept { return signature_; }

 private:
  std::uint32_t id_;
  std::uint64_t timestamp_;
  KeyPair keyPair_;
  Bytes signature_;
};

class KyberPreKeyRecord {
 public:
  KyberPreKeyRecord(std::uint32_t id, std::uint64_t timestampMs, KyberKeyPair keyPair, Bytes signature)
      : id_(id), timestamp_(timestampMs), keyPair_(std::move(keyPair)), signature_(std::move(signature)) {}
  static KyberPreKeyRecord deserialize(ByteView serialized);
  SecretBytes serialize() const;

  std::uint32_t id() const noexcept { return id_; }
  std::uint64_t timestamp() const noexcept { return timestamp_; }
  const KyberKeyPair& keyPair() const noexcept { return keyPair_; }
  const Bytes& signature() const noexcept { return signature_; }

 private:
  std::uint32_t id_;
  std::uint64_t timestamp_;
  KyberKeyPair keyPair_;
  Bytes signature_;
};

}  // namespace velmor::signal
