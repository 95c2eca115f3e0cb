#pragma once
// The two wire messages of a one-to-one session.

#include <cstdint>
#include <optional>

#include "velmor/signal/keys.h"

namespace velmor::signal {

enum class CiphertextType : std::uint8_t {
  Whisper = 2,  // SignalMessage
  PreKey = 3,   // PreKeySignalMessage
};

// Version byte, protobuf body, truncated MAC.
class SignalMessage {
 public:
  static SignalMessage deserialize(ByteView serialized);

  std::uint8_t messageVersion() const noexcept { return version_; }
  const PublicKey& senderRatchetKey() const noexcept { return ratchetKey_; }
  std::uint32_t counter() const noexcept { return counter_; }
  std::uint32_t previousCounter() const noexcept { return previousCounter_; }
  const Bytes& body() const noexcept { return ciphertext_; }
  const Bytes& serialized() const noexcept { return serialized_; }

  bool verifyMac(const IdentityKey& sender, const IdentityKey& receiver, ByteView macKey) const;

 private:
  friend class SessionCipher;
  SignalMessage(std::uint8_t version, PublicKey ratchetKey, std::uint32_t counter,
                std::uint32_t previousCounter, Bytes ciphertext, Bytes serialized)
      : version_(version), ratchetKey_(ratchetKey), counter_(counter), previousCounter_(previousCounter),
        ciphertext_(std::move(ciphertext)), serialized_(std::move(serialized)) {}
  static SignalMessage create(ByteView macKey, const PublicKey& ratchetKey, std::uint32_t counter,
                              std::uint32_t previousCounter, Bytes ciphertext, const IdentityKey& sender,
                              const IdentityKey& receiver);

  std::uint8_t version_;
  PublicKey ratchetKey_;
  std::uint32_t counter_;
  std::uint32_t previousCounter_;
  Bytes ciphertext_;
  Bytes serialized_;
};

// Version byte and protobuf body carrying the first SignalMessage of a new session.
class PreKeySignalMessage {
 public:
  static PreKeySignalMessage deserialize(ByteView serialized);

  std::uint8_t messageVersion() const noexcept { return version_; }
  std::uint32_t registrationId() const noexcept { return registrationId_; }
  std::optional<std::uint32_t> preKeyId() const noexcept { return preKeyId_; }
  std::uint32_t signedPreKeyId() const noexcept { return signedPreKeyId_; }
  std::uint32_t kyberPreKeyId() const noexcept { return kyberPreKeyId_; }
  const Bytes& kyberCiphertext() const noexcept { return kyberCiphertext_; }
  const PublicKey& baseKey() const noexcept { return baseKey_; }
  const IdentityKey& identityKey() const noexcept { return identityKey_; }
  const SignalMessage& message() const noexcept { return message_; }
  const Bytes& serialized() const noexcept { return serialized_; }

 private:
  friend class SessionCipher;
  PreKeySignalMessage(std::uint8_t version, std::uint32_t registrationId, std::optional<std::uint32_t> preKeyId,
                      std::uint32_t signedPreKeyId, std::uint32_t kyberPreKeyId, Bytes kyberCiphertext,
                      PublicKey baseKey, IdentityKey identityKey, SignalMessage message, Bytes serialized)
      : version_(version), registrationId_(registrationId), preKeyId_(preKeyId), signedPreKeyId_(signedPreKeyId),
        kyberPreKeyId_(kyberPreKeyId), kyberCiphertext_(std::move(kyberCiphertext)), baseKey_(baseKey),
        identityKey_(identityKey), message_(std::move(message)), serialized_(std::move(serialized)) {}
  static PreKeySignalMessage create(std::uint32_t registrationId, std::optional<std::uint32_t> preKeyId,
                                    std::uint32_t signedPreKeyId, std::uint32_t kyberPreKeyId,
                                    Bytes kyberCiphertext, const PublicKey& baseKey,
                                    const IdentityKey& identityKey, SignalMessage message);

  std::uint8_t version_;
  std::uint32_t registrationId_;
  std::optional<std::uint32_t> preKeyId_;
  std::uint32_t signedPreKeyId_;
  std::uint32_t kyberPreKeyId_;
  Bytes kyberCiphertext_;
  PublicKey baseKey_;
  IdentityKey identityKey_;
  SignalMessage message_;
  Bytes serialized_;
};

// What the session cipher produces: the type value and the serialized message of that type.
struct CiphertextMessage {
  CiphertextType type;
  Bytes serialized;
};

}  // namespace velmor::signal
