#pragma once

#include "velmor/signal/address.h"
#include "velmor/signal/messages.h"
#include "velmor/signal/stores.h"

namespace velmor::signal {

// Seals and opens the messages of one peer's session. The record is written back to the session
// store only after an operation succeeded; a failed one leaves every store as it was.
class SessionCipher {
 public:
  SessionCipher(SessionStore& sessions, IdentityKeyStore& identities, PreKeyStore& preKeys,
                SignedPreKeyStore& signedPreKeys, KyberPreKeyStore& kyberPreKeys, ProtocolAddress remote)
      : sessions_(sessions), identities_(identities), preKeys_(preKeys), signedPreKeys_(signedPreKeys),
        kyberPreKeys_(kyberPreKeys), remote_(std::move(remote)) {}

  // A PreKeySignalMessage until the peer's first reply has been opened, a SignalMessage after.
  CiphertextMessage encrypt(ByteView plaintext);

  Bytes decrypt(const PreKeySignalMessage& message);
  Bytes decrypt(const SignalMessage& message);
  // Parses by type value (2 or 3) and opens.
  Bytes decrypt(CiphertextType type, ByteView serialized);

 private:
  SessionStore& sessions_;
  IdentityKeyStore& identities_;
  PreKeyStore& preKeys_;
  SignedPreKeyStore& signedPreKeys_;
  KyberPreKeyStore& kyberPreKeys_;
  ProtocolAddress remote_;
};

}  // namespace velmor::signal
