#pragma once
// A peer's session: the current state and archived earlier states. Serialized in this library's
// own versioned format (it never leaves the device).

#include <cstdint>
#include <memory>
#include <optional>

#include "velmor/signal/keys.h"

namespace velmor::signal {

namespace detail {
struct SessionRecordData;
}

class SessionRecord {
 public:
  SessionRecord();
  SessionRecord(const SessionRecord& other);
  SessionRecord(SessionRecord&& other) noexcept;
  SessionRecord& operator=(const SessionRecord& other);
  SessionRecord& operator=(SessionRecord&& other) noexcept;
  ~SessionRecord();

  static SessionRecord deserialize(ByteView serialized);
  SecretBytes serialize() const;

  // A current state that can send.
  bool hasCurrentState() const noexcept;
  // Moves the current state to the archive (the next pre-key bundle or message starts afresh).
  void archiveCurrentState();
  std::size_t archivedStateCount() const noexcept;

  std::optional<IdentityKey> remoteIdentityKey() const;
  std::optional<std::uint32_t> remoteRegistrationId() const;
  std::optional<std::uint32_t> localRegistrationId() const;
  // True while the current state still sends pre-key messages (no reply opened yet).
  bool hasUnacknowledgedPreKey() const noexcept;
  // A current state that can send at nowMs: one whose first message went unanswered for longer
  // than kMaxUnacknowledgedSessionAgeMs cannot.
  bool hasUsableSenderChain(std::uint64_t nowMs) const noexcept;
  // Skipped message keys across every state and chain.
  std::size_t skippedKeyCount() const noexcept;

  detail::SessionRecordData& data() noexcept { return *data_; }
  const detail::SessionRecordData& data() const noexcept { return *data_; }

 private:
  std::unique_ptr<detail::SessionRecordData> data_;
};

}  // namespace velmor::signal
