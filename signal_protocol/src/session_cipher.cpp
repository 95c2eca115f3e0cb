#include "velmor/signal/session_cipher.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "chain_walk.h"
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

// The first half of a DH ratchet step: the root key and receiving chain for a new ratchet key.
using ChainStart = std::pair<SecretBytes, ChainKey>;

// The receiving chain for the sender's ratchet key, stepping the DH ratchet when it is new (with
// the first half already worked out when `start` is given).
ReceiverChain& receiverChainFor(SessionState& state, const PublicKey& theirRatchet, const ChainStart* start) {
  if (ReceiverChain* chain = findReceiverChain(state, theirRatchet)) return *chain;
  if (!state.senderChain) throw InvalidMessageError("session cannot receive");
  auto [receiverRoot, receiverChain] =
      start ? *start : detail::createChain(state.rootKey, theirRatchet, state.senderChain->ratchetKey.privateKey);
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

enum class Failure { None, Mac, Other };

// Steps left for opening the message with one state.
struct Budget {
  DecryptWork& work;
  std::uint32_t remaining = kMaxForwardJumps;
};

// Opens the message with one state, changing only that state (the caller works on a copy). The
// chain is walked with chain keys only; the skipped message keys are derived and kept only once the
// MAC has checked out, so a forgery costs one HMAC per step and leaves nothing behind.
std::optional<Bytes> decryptWithState(SessionState& state, const SignalMessage& message, bool mayRatchet,
                                      Budget& budget, Failure& failure, const ChainStart* start = nullptr) {
  if (message.messageVersion() != state.version) {
    failure = Failure::Other;
    return std::nullopt;
  }
  ReceiverChain* chain = findReceiverChain(state, message.senderRatchetKey());
  if (!chain) {
    // A new chain starts at 0: no DH step for a message the budget could not reach anyway.
    if (!mayRatchet || message.counter() > budget.remaining) {
      failure = Failure::Other;
      return std::nullopt;
    }
    chain = &receiverChainFor(state, message.senderRatchetKey(), start);
  }
  const std::uint32_t counter = message.counter();
  const std::uint32_t index = chain->chainKey.index;
  ++budget.work.statesTried;

  if (index > counter) {
    auto it = std::find_if(chain->skipped.begin(), chain->skipped.end(),
                           [counter](const MessageKeys& k) { return k.index == counter; });
    if (it == chain->skipped.end()) throw DuplicateMessageError(index, counter);
    if (!message.verifyMac(state.remoteIdentity, state.localIdentity, it->macKey.view())) {
      failure = Failure::Mac;
      return std::nullopt;
    }
    auto plaintext = detail::aes256CbcDecrypt(it->cipherKey.view(), it->iv.view(), message.body());
    if (!plaintext) {
      failure = Failure::Other;
      return std::nullopt;
    }
    chain->skipped.erase(it);
    state.pending.reset();
    return plaintext;
  }

  const std::uint32_t jump = counter - index;
  if (jump > kMaxForwardJumps) throw InvalidMessageError("message from too far into the future");
  if (jump > budget.remaining) {
    failure = Failure::Other;
    return std::nullopt;
  }
  budget.remaining -= jump;
  budget.work.chainSteps += jump;
  std::vector<ChainKey> kept;  // the chain keys whose message keys are kept if the MAC checks out
  kept.reserve(std::min<std::size_t>(jump, kMaxMessageKeys));
  ChainKey current = chain->chainKey;
  while (current.index < counter) {
    if (counter - current.index <= kMaxMessageKeys) kept.push_back(current);
    current = detail::nextChainKey(current);
  }
  MessageKeys keys = detail::messageKeysFor(current);
  if (!message.verifyMac(state.remoteIdentity, state.localIdentity, keys.macKey.view())) {
    failure = Failure::Mac;
    return std::nullopt;
  }
  auto plaintext = detail::aes256CbcDecrypt(keys.cipherKey.view(), keys.iv.view(), message.body());
  if (!plaintext) {
    failure = Failure::Other;
    return std::nullopt;
  }
  for (const ChainKey& k : kept) {
    chain->skipped.push_front(detail::messageKeysFor(k));
    while (chain->skipped.size() > kMaxMessageKeys) chain->skipped.pop_back();
  }
  chain->chainKey = detail::nextChainKey(current);
  state.pending.reset();
  return plaintext;
}

// How one state stands towards the message before anything is opened.
struct Candidate {
  SessionState* state;
  std::optional<std::size_t> archived;  // index in the archive; none for the current state
  bool mayRatchet;
  enum class Kind { Refused, Walk, Direct } kind = Kind::Refused;
  std::size_t walk = 0;  // index into the chain walks when kind is Walk
  std::optional<ChainStart> newChain = std::nullopt;  // the DH ratchet's first half, for a state without the chain
};

// Tries the current state, then the archived states that already have a chain for the message's
// ratchet key, then the other archived states (which need a DH ratchet step first), newest first; a
// state that opens the message becomes current. Every state may walk as far as the forward limit,
// as the reference does. The walks of all states run interleaved and only check the MAC; a state
// is opened for real only when its MAC checked out. So a forged message costs at most one walk to
// the forward limit per state and changes nothing.
Bytes decryptWithRecord(SessionRecordData& record, const SignalMessage& message, const std::string& name,
                        DecryptWork& work, bool currentOnly = false) {
  if (!record.current && record.previous.empty()) throw NoSessionError(name);
  const PublicKey& theirRatchet = message.senderRatchetKey();
  const std::uint32_t counter = message.counter();

  std::vector<Candidate> candidates;
  if (record.current) candidates.push_back({&*record.current, std::nullopt, true});
  for (int pass = 0; !currentOnly && pass < 2; ++pass) {
    const bool withChain = pass == 0;
    for (std::size_t i = 0; i < record.previous.size(); ++i) {
      SessionState& state = record.previous[i];
      if ((findReceiverChain(state, theirRatchet) != nullptr) == withChain) candidates.push_back({&state, i, !withChain});
    }
  }

  // First what needs no work: a state that holds the message's key or has passed its counter.
  for (Candidate& c : candidates) {
    const SessionState& state = *c.state;
    if (state.version != message.messageVersion()) continue;
    if (const ReceiverChain* chain = findReceiverChain(*c.state, theirRatchet)) {
      const std::uint32_t index = chain->chainKey.index;
      if (index > counter) {
        c.kind = Candidate::Kind::Direct;  // a kept key or a duplicate
      } else if (counter - index <= kMaxForwardJumps) {
        c.kind = Candidate::Kind::Walk;
      }
    } else if (c.mayRatchet && state.senderChain && counter <= kMaxForwardJumps) {
      c.kind = Candidate::Kind::Walk;
    }
  }
  // The walks of every state, side by side, run once the first state that needs one comes up.
  std::vector<detail::ChainWalk> walks;
  std::uint64_t planned = 0;
  std::size_t walkedUpTo = 0;
  auto walkAll = [&](std::size_t upTo) {
    walks.reserve(candidates.size());
    const std::size_t first = walks.size();
    const std::uint64_t plannedBefore = planned;
    for (std::size_t ci = walkedUpTo; ci < upTo; ++ci) {
      Candidate& c = candidates[ci];
      if (c.kind != Candidate::Kind::Walk) continue;
      SessionState& state = *c.state;
      ChainKey start;
      if (const ReceiverChain* chain = findReceiverChain(state, theirRatchet)) {
        start = chain->chainKey;
      } else {
        try {
          c.newChain = detail::createChain(state.rootKey, theirRatchet, state.senderChain->ratchetKey.privateKey);
          start = c.newChain->second;
        } catch (const InvalidKeyError&) {
          c.kind = Candidate::Kind::Refused;
          continue;
        }
      }
      const std::uint32_t jump = counter - start.index;
      if (planned + jump > kMaxChainStepsPerMessage) {
        c.kind = Candidate::Kind::Refused;
        continue;
      }
      planned += jump;
      c.walk = walks.size();
      walks.push_back({std::move(start), counter});
    }
    detail::walkChains(std::span(walks).subspan(first));
    work.chainSteps += static_cast<std::size_t>(planned - plannedBefore);
    walkedUpTo = upTo;
  };

  bool allMac = true;
  bool tried = false;
  for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
    Candidate& c = candidates[ci];
    tried = true;
    // The current state alone first: it opens nearly every message; the others walk side by side
    // only when it does not.
    if (c.kind == Candidate::Kind::Walk && ci >= walkedUpTo) walkAll(ci == 0 && record.current ? 1 : candidates.size());
    if (c.kind == Candidate::Kind::Refused) {
      allMac = false;
      continue;
    }
    if (c.kind == Candidate::Kind::Walk) {
      ++work.statesTried;
      MessageKeys keys = detail::messageKeysFor(walks[c.walk].key);
      if (!message.verifyMac(c.state->remoteIdentity, c.state->localIdentity, keys.macKey.view())) continue;
    }
    // The MAC checked out (or the key is a kept one): open it with a copy of the state.
    SessionState copy = *c.state;
    Failure failure = Failure::None;
    Budget budget{work};
    std::optional<Bytes> plaintext;
    try {
      plaintext = decryptWithState(copy, message, c.mayRatchet, budget, failure, c.newChain ? &*c.newChain : nullptr);
    } catch (const DuplicateMessageError&) {
      throw;
    } catch (const InvalidMessageError&) {
      failure = Failure::Other;
    } catch (const InvalidKeyError&) {
      failure = Failure::Other;
    }
    if (plaintext) {
      if (c.archived) {
        record.previous.erase(record.previous.begin() + static_cast<std::ptrdiff_t>(*c.archived));
        record.promote(std::move(copy));
      } else {
        record.current = std::move(copy);
      }
      return std::move(*plaintext);
    }
    if (failure != Failure::Mac) allMac = false;
  }
  if (tried && allMac) throw InvalidMacError();
  throw InvalidMessageError("message does not decrypt");
}

std::uint64_t systemNowMs() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Wipes a plaintext that is not handed out after all.
struct WipeUnlessReleased {
  Bytes& bytes;
  bool released = false;
  ~WipeUnlessReleased() {
    if (!released && !bytes.empty()) secureWipe(bytes.data(), bytes.size());
  }
};

}  // namespace

CiphertextMessage SessionCipher::encrypt(ByteView plaintext) { return encrypt(plaintext, systemNowMs()); }

CiphertextMessage SessionCipher::encrypt(ByteView plaintext, std::uint64_t nowMs) {
  detail::requireInitialized();
  if (plaintext.size() > kMaxSerializedMessageBytes) throw InvalidArgumentError("message too large");
  auto record = sessions_.loadSession(remote_);
  if (!record || !record->hasCurrentState()) throw NoSessionError(remote_.name);
  SessionState& state = *record->data().current;
  // The reference stops using a session whose first message was never answered.
  if (state.pending && detail::pendingExpired(*state.pending, nowMs)) throw NoSessionError(remote_.name);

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
  // Nothing a peer would refuse leaves, and the chain does not move for it.
  if (out.serialized.size() > kMaxSerializedMessageBytes) throw InvalidArgumentError("message too large");
  sender.chainKey = detail::nextChainKey(sender.chainKey);

  identities_.saveIdentity(remote_, state.remoteIdentity);
  sessions_.storeSession(remote_, *record);
  return out;
}

Bytes SessionCipher::decrypt(const SignalMessage& message) {
  detail::requireInitialized();
  work_ = {};
  auto record = sessions_.loadSession(remote_);
  if (!record) throw NoSessionError(remote_.name);
  Bytes plaintext = decryptWithRecord(record->data(), message, remote_.name, work_);
  WipeUnlessReleased wipe{plaintext};
  const IdentityKey& theirs = record->data().current->remoteIdentity;
  if (!identities_.isTrustedIdentity(remote_, theirs, Direction::Receiving)) throw UntrustedIdentityError(remote_.name);
  record->data().capSkippedKeys(kMaxSkippedKeysPerRecord);
  identities_.saveIdentity(remote_, theirs);
  sessions_.storeSession(remote_, *record);
  wipe.released = true;
  return plaintext;
}

Bytes SessionCipher::decrypt(const PreKeySignalMessage& message) {
  detail::requireInitialized();
  work_ = {};
  if (!identities_.isTrustedIdentity(remote_, message.identityKey(), Direction::Receiving))
    throw UntrustedIdentityError(remote_.name);
  SessionRecord record = sessions_.loadSession(remote_).value_or(SessionRecord());
  SessionRecordData& data = record.data();

  // A repeat of a pre-key message whose session already exists opens with that session, and only
  // when it names the identity that session was made with.
  auto matches = [&](const SessionState& s) {
    return s.version == message.messageVersion() && s.aliceBaseKey == message.baseKey();
  };
  bool known = false;
  if (data.current && matches(*data.current)) {
    if (!(data.current->remoteIdentity == message.identityKey())) throw UntrustedIdentityError(remote_.name);
    known = true;
  } else {
    for (std::size_t i = 0; i < data.previous.size(); ++i) {
      if (matches(data.previous[i])) {
        if (!(data.previous[i].remoteIdentity == message.identityKey())) throw UntrustedIdentityError(remote_.name);
        SessionState state = std::move(data.previous[i]);
        data.previous.erase(data.previous.begin() + static_cast<std::ptrdiff_t>(i));
        data.promote(std::move(state));
        known = true;
        break;
      }
    }
  }
  std::optional<std::uint32_t> usedPreKey;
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
  }

  // A new session opens its first message itself or not at all.
  Bytes plaintext = decryptWithRecord(data, message.message(), remote_.name, work_, !known);
  WipeUnlessReleased wipe{plaintext};
  if (!known) kyberPreKeys_.markKyberPreKeyUsed(message.kyberPreKeyId(), message.signedPreKeyId(), message.baseKey());
  data.capSkippedKeys(kMaxSkippedKeysPerRecord);
  identities_.saveIdentity(remote_, message.identityKey());
  sessions_.storeSession(remote_, record);
  if (usedPreKey) preKeys_.removePreKey(*usedPreKey);
  wipe.released = true;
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
