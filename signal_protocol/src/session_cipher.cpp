#include "velmor/signal/session_cipher.h"

#include <algorithm>

#include "crypto.h"
#include "ratchet.h"
#include "session_state.h"
#include "velmor/signal/errors.h"
#include "velmor/signal/limits.h"

namespace velmor::signal {
namespace {

using detail::ChainKey;
using detail::MessageKeys;
using detail::ReceiverChain;
using detail::SessionRecordData;
using detail::SessionState;

ReceiverChain* findReceiverChain(SessionState& state, const PublicKey& ratchetKey) {
  for (auto& chain : state.receiverChains) {
    if (chain.ratchetKey == ratchetKey) return &chain;
  }
  return nullptr;
}

// The receiving chain for the sender's ratchet key, stepping the DH ratchet when it is new.
ReceiverChain& receiverChainFor(SessionState& state, const PublicKey& theirRatchet) {
  if (ReceiverChain* chain = findReceiverChain(state, theirRatchet)) return *chain;
  if (!state.senderChain) throw InvalidMessageError("session cannot receive");
  auto [receiverRoot, receiverChain] =
      detail::createChain(state.rootKey, theirRatchet, state.senderChain->ratchetKey.privateKey);
  KeyPair ourNewRatchet = KeyPair::generate();
  auto [senderRoot, senderChain] = detail::createChain(receiverRoot, theirRatchet, ourNewRatchet.privateKey);
  state.rootKey = std::move(senderRoot);
  state.receiverChains.push_back(ReceiverChain{theirRatchet, std::move(receiverChain), {}});
  while (state.receiverChains.size() > kMaxReceiverChains) state.receiverChains.erase(state.receiverChains.begin());
  std::uint32_t currentIndex = state.senderChain->chainKey.index;
  state.previousCounter = currentIndex > 0 ? currentIndex - 1 : 0;
  state.senderChain = detail::SenderChain{std::move(ourNewRatchet), std::move(senderChain)};
  return state.receiverChains.back();
}

MessageKeys messageKeysFor(ReceiverChain& chain, std::uint32_t counter) {
  const std::uint32_t index = chain.chainKey.index;
  if (index > counter) {
    auto it = std::find_if(chain.skipped.begin(), chain.skipped.end(),
                           [counter](const MessageKeys& k) { return k.index == counter; });
    if (it == chain.skipped.end()) throw DuplicateMessageError(index, counter);
    MessageKeys keys = std::move(*it);
    chain.skipped.erase(it);
    return keys;
  }
  if (counter - index > kMaxForwardJumps) throw InvalidMessageError("message from too far into the future");
  ChainKey current = chain.chainKey;
  while (current.index < counter) {
    chain.skipped.push_front(detail::messageKeysFor(current));
    while (chain.skipped.size() > kMaxMessageKeys) chain.skipped.pop_back();
    current = detail::nextChainKey(current);
  }
  MessageKeys keys = detail::messageKeysFor(current);
  chain.chainKey = detail::nextChainKey(current);
  return keys;
}

enum class Failure { None, Mac, Other };

// Opens the message with one state, changing only that state (the caller works on a copy).
std::optional<Bytes> decryptWithState(SessionState& state, const SignalMessage& message, Failure& failure) {
  if (message.messageVersion() != state.version) {
    failure = Failure::Other;
    return std::nullopt;
  }
  ReceiverChain& chain = receiverChainFor(state, message.senderRatchetKey());
  MessageKeys keys = messageKeysFor(chain, message.counter());
  if (!message.verifyMac(state.remoteIdentity, state.localIdentity, keys.macKey.view())) {
    failure = Failure::Mac;
    return std::nullopt;
  }
  auto plaintext = detail::aes256CbcDecrypt(keys.cipherKey.view(), keys.iv.view(), message.body());
  if (!plaintext) {
    failure = Failure::Other;
    return std::nullopt;
  }
  state.pending.reset();
  return plaintext;
}

// Tries the current state, then the archived ones; a state that opens the message becomes current.
Bytes decryptWithRecord(SessionRecordData& record, const SignalMessage& message, const std::string& name) {
  if (!record.current && record.previous.empty()) throw NoSessionError(name);
  bool allMac = true;
  auto attempt = [&](const SessionState& original) -> std::optional<std::pair<SessionState, Bytes>> {
    SessionState copy = original;
    Failure failure = Failure::None;
    try {
      auto plaintext = decryptWithState(copy, message, failure);
      if (plaintext) return std::make_pair(std::move(copy), std::move(*plaintext));
    } catch (const DuplicateMessageError&) {
      throw;
    } catch (const InvalidMessageError&) {
      failure = Failure::Other;
    } catch (const InvalidKeyError&) {
      failure = Failure::Other;
    }
    if (failure != Failure::Mac) allMac = false;
    return std::nullopt;
  };
  if (record.current) {
    if (auto opened = attempt(*record.current)) {
      record.current = std::move(opened->first);
      return std::move(opened->second);
    }
  }
  for (std::size_t i = 0; i < record.previous.size(); ++i) {
    if (auto opened = attempt(record.previous[i])) {
      record.previous.erase(record.previous.begin() + static_cast<std::ptrdiff_t>(i));
      record.promote(std::move(opened->first));
      return std::move(opened->second);
    }
  }
  if (allMac) throw InvalidMacError();
  throw InvalidMessageError("message does not decrypt");
}

}  // namespace

CiphertextMessage SessionCipher::encrypt(ByteView plaintext) {
  detail::requireInitialized();
  auto record = sessions_.loadSession(remote_);
  if (!record || !record->hasCurrentState()) throw NoSessionError(remote_.name);
  SessionState& state = *record->data().current;

  if (!identities_.isTrustedIdentity(remote_, state.remoteIdentity, Direction::Sending))
    throw UntrustedIdentityError(remote_.name);

  detail::SenderChain& sender = *state.senderChain;
  MessageKeys keys = detail::messageKeysFor(sender.chainKey);
  Bytes body = detail::aes256CbcEncrypt(keys.cipherKey.view(), keys.iv.view(), plaintext);
  SignalMessage message =
      SignalMessage::create(keys.macKey.view(), sender.ratchetKey.publicKey, sender.chainKey.index,
                            state.previousCounter, std::move(body), state.localIdentity, state.remoteIdentity);
  CiphertextMessage out;
  if (state.pending) {
    const detail::PendingPreKey& p = *state.pending;
    PreKeySignalMessage pre =
        PreKeySignalMessage::create(state.localRegistrationId, p.preKeyId, p.signedPreKeyId, p.kyberPreKeyId,
                                    p.kyberCiphertext, p.baseKey, state.localIdentity, std::move(message));
    out = CiphertextMessage{CiphertextType::PreKey, pre.serialized()};
  } else {
    out = CiphertextMessage{CiphertextType::Whisper, message.serialized()};
  }
  sender.chainKey = detail::nextChainKey(sender.chainKey);

  identities_.saveIdentity(remote_, state.remoteIdentity);
  sessions_.storeSession(remote_, *record);
  return out;
}

Bytes SessionCipher::decrypt(const SignalMessage& message) {
  detail::requireInitialized();
  auto record = sessions_.loadSession(remote_);
  if (!record) throw NoSessionError(remote_.name);
  Bytes plaintext = decryptWithRecord(record->data(), message, remote_.name);
  const IdentityKey& theirs = record->data().current->remoteIdentity;
  if (!identities_.isTrustedIdentity(remote_, theirs, Direction::Receiving)) {
    secureWipe(plaintext.data(), plaintext.size());
    throw UntrustedIdentityError(remote_.name);
  }
  identities_.saveIdentity(remote_, theirs);
  sessions_.storeSession(remote_, *record);
  return plaintext;
}

Bytes SessionCipher::decrypt(const PreKeySignalMessage& message) {
  detail::requireInitialized();
  if (!identities_.isTrustedIdentity(remote_, message.identityKey(), Direction::Receiving))
    throw UntrustedIdentityError(remote_.name);
  SessionRecord record = sessions_.loadSession(remote_).value_or(SessionRecord());
  SessionRecordData& data = record.data();

  // A repeat of a pre-key message whose session already exists opens with that session.
  std::optional<std::uint32_t> usedPreKey;
  bool usedKyber = false;
  auto matches = [&](const SessionState& s) {
    return s.version == message.messageVersion() && s.aliceBaseKey == message.baseKey();
  };
  bool known = false;
  if (data.current && matches(*data.current)) {
    known = true;
  } else {
    for (std::size_t i = 0; i < data.previous.size(); ++i) {
      if (matches(data.previous[i])) {
        SessionState state = std::move(data.previous[i]);
        data.previous.erase(data.previous.begin() + static_cast<std::ptrdiff_t>(i));
        data.promote(std::move(state));
        known = true;
        break;
      }
    }
  }
  if (!known) {
    auto signedPreKey = signedPreKeys_.loadSignedPreKey(message.signedPreKeyId());
    if (!signedPreKey)
      throw InvalidPreKeyIdError(ErrorCode::InvalidSignedPreKeyId, "signed pre-key", message.signedPreKeyId());
    auto kyberPreKey = kyberPreKeys_.loadKyberPreKey(message.kyberPreKeyId());
    if (!kyberPreKey)
      throw InvalidPreKeyIdError(ErrorCode::InvalidKyberPreKeyId, "Kyber pre-key", message.kyberPreKeyId());
    std::optional<PreKeyRecord> oneTime;
    if (message.preKeyId()) {
      oneTime = preKeys_.loadPreKey(*message.preKeyId());
      if (!oneTime) throw InvalidPreKeyIdError(ErrorCode::InvalidPreKeyId, "pre-key", *message.preKeyId());
    }
    SessionState state = detail::initializeBobSession(detail::BobParameters{
        identities_.identityKeyPair(), signedPreKey->keyPair(), oneTime ? &oneTime->keyPair() : nullptr,
        kyberPreKey->keyPair(), message.identityKey(), message.baseKey(), message.kyberCiphertext()});
    state.localRegistrationId = identities_.localRegistrationId();
    state.remoteRegistrationId = message.registrationId();
    data.promote(std::move(state));
    usedPreKey = message.preKeyId();
    usedKyber = true;
  }

  Bytes plaintext = decryptWithRecord(data, message.message(), remote_.name);
  identities_.saveIdentity(remote_, message.identityKey());
  sessions_.storeSession(remote_, record);
  if (usedPreKey) preKeys_.removePreKey(*usedPreKey);
  if (usedKyber) kyberPreKeys_.markKyberPreKeyUsed(message.kyberPreKeyId());
  return plaintext;
}

Bytes SessionCipher::decrypt(CiphertextType type, ByteView serialized) {
  switch (type) {
    case CiphertextType::PreKey:
      return decrypt(PreKeySignalMessage::deserialize(serialized));
    case CiphertextType::Whisper:
      return decrypt(SignalMessage::deserialize(serialized));
  }
  throw InvalidMessageError("unknown message type");
}

}  // namespace velmor::signal
