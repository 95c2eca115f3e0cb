#pragma once

#include <cstddef>
#include <cstdint>

#include "velmor/signal/address.h"
#include "velmor/signal/messages.h"
#include "velmor/signal/stores.h"

namespace velmor::signal {

// What the last decrypt of a cipher cost: chain steps (one HMAC each) and the session states it
// tried. A message whose MAC checks out with no state costs at most kMaxChainStepsPerMessage; one
// that opens, at most one more walk to the forward limit.
struct DecryptWork {
  std::size_t chainSteps = 0;
  std::size_t statesTried = 0;
};

// Seals and opens the messages of one peer's session. The record is written back to the session
// store only after an operation succeeded; a failed one leaves every store as it was.
class SessionCipher {
 public:
  SessionCipher(SessionStore& sessions, IdentityKeyStore& identities, PreKeyStore& preKeys,
                SignedPreKeyStore& signedPreKeys, KyberPreKeyStore& kyberPreKeys, ProtocolAddress remote)
      : sessions_(sessions), identities_(identities), preKeys_(preKeys), signedPreKeys_(signedPreKeys),
        kyberPreKeys_(kyberPreKeys), remote_(std::move(remote)) {}

  // A PreKeySignalMessage until the peer's first reply has been opened, a SignalMessage after.
  // NoSessionError when the first message has gone unanswered too long (at nowMs, Unix ms);
  // InvalidArgumentError when the message would be larger than a peer accepts.
  CiphertextMessage encrypt(ByteView plaintext, std::uint64_t nowMs);
  CiphertextMessage encrypt(ByteView plaintext);

  Bytes decrypt(const PreKeySignalMessage& message);
  Bytes decrypt(const SignalMessage& message);
  // Parses by type value (2 or 3) and opens.
  Bytes decrypt(CiphertextType type, ByteView serialized);

  const DecryptWork& lastDecryptWork() const noexcept { return work_; }

 private:
  SessionStore& sessions_;
  IdentityKeyStore& identities_;
  PreKeyStore& preKeys_;
  SignedPreKeyStore& signedPreKeys_;
  KyberPreKeyStore& kyberPreKeys_;
  ProtocolAddress remote_;
  DecryptWork work_;
};

}  // namespace velmor::signal
