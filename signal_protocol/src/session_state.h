#pragma once
// What a session record holds. Internal to the library.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "velmor/signal/bytes.h"
#include "velmor/signal/keys.h"

namespace velmor::signal::detail {

struct MessageKeys {
  std::uint32_t index = 0;
  SecretBytes cipherKey;  // 32
  SecretBytes macKey;     // 32
  SecretBytes iv;         // 16
};

struct ChainKey {
  SecretBytes key;  // 32
  std::uint32_t index = 0;
};

struct SenderChain {
  KeyPair ratchetKey;
  ChainKey chainKey;
};

struct ReceiverChain {
  PublicKey ratchetKey;
  ChainKey chainKey;
  std::deque<MessageKeys> skipped;  // newest first
};

// The pre-key message that opened this session, repeated on every message until a reply opens.
struct PendingPreKey {
  std::optional<std::uint32_t> preKeyId;
  std::uint32_t signedPreKeyId = 0;
  PublicKey baseKey;
  std::uint32_t kyberPreKeyId = 0;
  Bytes kyberCiphertext;
  std::uint64_t timestampMs = 0;
};

// True once the pending message has gone unanswered for longer than the limit.
bool pendingExpired(const PendingPreKey& pending, std::uint64_t nowMs) noexcept;

struct SessionState {
  std::uint8_t version = 0;
  IdentityKey localIdentity;
  IdentityKey remoteIdentity;
  SecretBytes rootKey;  // 32
  std::uint32_t previousCounter = 0;
  std::uint32_t localRegistrationId = 0;
  std::uint32_t remoteRegistrationId = 0;
  PublicKey aliceBaseKey;
  std::optional<SenderChain> senderChain;
  std::vector<ReceiverChain> receiverChains;  // oldest first
  std::optional<PendingPreKey> pending;
};

struct SessionRecordData {
  std::optional<SessionState> current;
  std::deque<SessionState> previous;  // most recent first

  // Makes a state current, archiving the one it replaces.
  void promote(SessionState state);
  void archiveCurrent();
  std::size_t skippedKeyCount() const noexcept;
  // Drops skipped keys beyond `limit`: archived states first (oldest first), then the current
  // state's older chains; within a chain the oldest keys.
  void capSkippedKeys(std::size_t limit);
};

}  // namespace velmor::signal::detail
