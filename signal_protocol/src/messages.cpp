#include "velmor/signal/messages.h"

#include <algorithm>

#include "crypto.h"
#include "proto_util.h"
#include "velmor/signal/errors.h"
#include "velmor/signal/limits.h"
#include "wire.pb.h"

namespace velmor::signal {
namespace {

constexpr std::uint8_t kVersionByte = static_cast<std::uint8_t>((kCiphertextVersion << 4) | kCiphertextVersion);

void checkVersion(std::uint8_t versionByte) {
  std::uint8_t version = versionByte >> 4;
  if (version < kCiphertextVersion) throw InvalidMessageError("legacy message version");
  if (version > kCiphertextVersion) throw InvalidMessageError("unrecognised message version");
}

PublicKey messageKey(const std::string& bytes) {
  try {
    return PublicKey::deserialize(detail::viewOf(bytes));
  } catch (const InvalidKeyError&) {
    throw InvalidMessageError("bad key in message");
  }
}

std::array<std::uint8_t, 32> computeMac(ByteView macKey, const IdentityKey& sender, const IdentityKey& receiver,
                                        ByteView versionAndBody) {
  std::uint8_t senderBytes[kSerializedPublicKeyBytes] = {kDjbKeyType};
  std::uint8_t receiverBytes[kSerializedPublicKeyBytes] = {kDjbKeyType};
  std::copy(sender.raw().begin(), sender.raw().end(), senderBytes + 1);
  std::copy(receiver.raw().begin(), receiver.raw().end(), receiverBytes + 1);
  return detail::hmacSha256(macKey, {ByteView(senderBytes), ByteView(receiverBytes), versionAndBody});
}

}  // namespace

SignalMessage SignalMessage::deserialize(ByteView serialized) {
  detail::requireInitialized();
  if (serialized.size() > kMaxSerializedMessageBytes) throw InvalidMessageError("message too large");
  if (serialized.size() < 1 + kMacBytes) throw InvalidMessageError("message too short");
  checkVersion(serialized[0]);
  wire::SignalMessage proto;
  if (!detail::parseProto(proto, serialized.subspan(1, serialized.size() - 1 - kMacBytes)) ||
      detail::unknownHoldsKnownField(proto.unknown_fields(), {1, 2, 3, 4}))
    throw InvalidMessageError("bad message encoding");
  if (!proto.has_ratchet_key() || !proto.has_counter() || !proto.has_ciphertext())
    throw InvalidMessageError("incomplete message");
  const std::string& ct = proto.ciphertext();
  return SignalMessage(serialized[0] >> 4, messageKey(proto.ratchet_key()), proto.counter(), proto.previous_counter(),
                       Bytes(ct.begin(), ct.end()), Bytes(serialized.begin(), serialized.end()));
}

SignalMessage SignalMessage::create(ByteView macKey, const PublicKey& ratchetKey, std::uint32_t counter,
                                    std::uint32_t previousCounter, Bytes ciphertext, const IdentityKey& sender,
                                    const IdentityKey& receiver) {
  wire::SignalMessage proto;
  Bytes ratchet = ratchetKey.serialize();
  proto.set_ratchet_key(ratchet.data(), ratchet.size());
  proto.set_counter(counter);
  proto.set_previous_counter(previousCounter);
  proto.set_ciphertext(ciphertext.data(), ciphertext.size());
  Bytes serialized;
  serialized.reserve(1 + proto.ByteSizeLong() + kMacBytes);
  serialized.push_back(kVersionByte);
  Bytes body = detail::serializeProto(proto);
  serialized.insert(serialized.end(), body.begin(), body.end());
  auto mac = computeMac(macKey, sender, receiver, serialized);
  serialized.insert(serialized.end(), mac.begin(), mac.begin() + kMacBytes);
  return SignalMessage(kCiphertextVersion, ratchetKey, counter, previousCounter, std::move(ciphertext),
                       std::move(serialized));
}

bool SignalMessage::verifyMac(const IdentityKey& sender, const IdentityKey& receiver, ByteView macKey) const {
  ByteView all(serialized_);
  auto mac = computeMac(macKey, sender, receiver, all.first(all.size() - kMacBytes));
  return constantTimeEqual(ByteView(mac.data(), kMacBytes), all.last(kMacBytes));
}

PreKeySignalMessage PreKeySignalMessage::deserialize(ByteView serialized) {
  detail::requireInitialized();
  if (serialized.size() > kMaxSerializedMessageBytes) throw InvalidMessageError("message too large");
  if (serialized.empty()) throw InvalidMessageError("message too short");
  checkVersion(serialized[0]);
  wire::PreKeySignalMessage proto;
  if (!detail::parseProto(proto, serialized.subspan(1)) ||
      detail::unknownHoldsKnownField(proto.unknown_fields(), {1, 2, 3, 4, 5, 6, 7, 8}))
    throw InvalidMessageError("bad message encoding");
  if (!proto.has_signed_pre_key_id() || !proto.has_base_key() || !proto.has_identity_key() || !proto.has_message())
    throw InvalidMessageError("incomplete pre-key message");
  if (!proto.has_kyber_pre_key_id() || !proto.has_kyber_ciphertext())
    throw InvalidMessageError("pre-key message without Kyber pre-key");
  SignalMessage inner = SignalMessage::deserialize(detail::viewOf(proto.message()));
  const std::string& ct = proto.kyber_ciphertext();
  return PreKeySignalMessage(serialized[0] >> 4, proto.registration_id(),
                             proto.has_pre_key_id() ? std::optional(proto.pre_key_id()) : std::nullopt,
                             proto.signed_pre_key_id(), proto.kyber_pre_key_id(), Bytes(ct.begin(), ct.end()),
                             messageKey(proto.base_key()), messageKey(proto.identity_key()), std::move(inner),
                             Bytes(serialized.begin(), serialized.end()));
}

PreKeySignalMessage PreKeySignalMessage::create(std::uint32_t registrationId, std::optional<std::uint32_t> preKeyId,
                                                std::uint32_t signedPreKeyId, std::uint32_t kyberPreKeyId,
                                                Bytes kyberCiphertext, const PublicKey& baseKey,
                                                const IdentityKey& identityKey, SignalMessage message) {
  wire::PreKeySignalMessage proto;
  proto.set_registration_id(registrationId);
  if (preKeyId) proto.set_pre_key_id(*preKeyId);
  proto.set_signed_pre_key_id(signedPreKeyId);
  proto.set_kyber_pre_key_id(kyberPreKeyId);
  proto.set_kyber_ciphertext(kyberCiphertext.data(), kyberCiphertext.size());
  Bytes base = baseKey.serialize();
  Bytes identity = identityKey.serialize();
  proto.set_base_key(base.data(), base.size());
  proto.set_identity_key(identity.data(), identity.size());
  proto.set_message(message.serialized().data(), message.serialized().size());
  Bytes serialized;
  serialized.push_back(kVersionByte);
  Bytes body = detail::serializeProto(proto);
  serialized.insert(serialized.end(), body.begin(), body.end());
  return PreKeySignalMessage(kCiphertextVersion, registrationId, preKeyId, signedPreKeyId, kyberPreKeyId,
                             std::move(kyberCiphertext), baseKey, identityKey, std::move(message),
                             std::move(serialized));
}

}  // namespace velmor::signal
