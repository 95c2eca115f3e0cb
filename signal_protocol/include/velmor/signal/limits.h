#pragma once
// Every bound the library enforces, in one place.

#include <cstddef>
#include <cstdint>

namespace velmor::signal {

// Wire version of the messages this library writes and accepts (PQXDH with Kyber pre-keys).
inline constexpr std::uint8_t kCiphertextVersion = 4;

// Serialized key sizes (type byte included).
inline constexpr std::uint8_t kDjbKeyType = 0x05;
inline constexpr std::size_t kCurveKeyBytes = 32;
inline constexpr std::size_t kSerializedPublicKeyBytes = 33;
inline constexpr std::uint8_t kKyber1024KeyType = 0x08;
inline constexpr std::size_t kSignatureBytes = 64;

// Truncated HMAC-SHA256 that ends every Signal message.
inline constexpr std::size_t kMacBytes = 8;

// How far ahead of a chain a message may be before it is refused outright.
inline constexpr std::uint32_t kMaxForwardJumps = 25'000;
// Skipped message keys kept per receiving chain; the oldest go first.
inline constexpr std::size_t kMaxMessageKeys = 2'000;
// Receiving chains kept per session state; the oldest go first.
inline constexpr std::size_t kMaxReceiverChains = 5;
// Archived session states kept per record besides the current one.
inline constexpr std::size_t kMaxArchivedStates = 40;
// Skipped message keys one record can hold: every chain of every state full, as the reference keeps
// them (about 35 MB serialized at most).
inline constexpr std::size_t kMaxSkippedKeysPerRecord = (kMaxArchivedStates + 1) * kMaxReceiverChains * kMaxMessageKeys;
// Chain steps one incoming message may cost across every state it is tried with: each state may
// walk to the forward limit.
inline constexpr std::uint32_t kMaxChainStepsPerMessage = (kMaxArchivedStates + 1) * kMaxForwardJumps;
// A session whose first message was never answered stops sending after this long.
inline constexpr std::uint64_t kMaxUnacknowledgedSessionAgeMs = 30ull * 24 * 60 * 60 * 1000;

// Largest serialized message or record the parsers look at.
inline constexpr std::size_t kMaxSerializedMessageBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxSessionRecordBytes = 64 * 1024 * 1024;

}  // namespace velmor::signal
