#include "velmor/signal/session_builder.h"

#include <chrono>

#include "crypto.h"
#include "ratchet.h"
#include "session_state.h"
#include "velmor/signal/errors.h"

namespace velmor::signal {

void SessionBuilder::processPreKeyBundle(const PreKeyBundle& bundle) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  processPreKeyBundle(bundle, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

void SessionBuilder::processPreKeyBundle(const PreKeyBundle& bundle, std::uint64_t nowMs) {
  detail::requireInitialized();
  if (bundle.preKeyId.has_value() != bundle.preKeyPublic.has_value())
    throw InvalidArgumentError("one-time pre-key id and key must come together");
  if (!identities_.isTrustedIdentity(remote_, bundle.identityKey, Direction::Sending))
    throw UntrustedIdentityError(remote_.name);
  if (!bundle.identityKey.verifySignature(bundle.signedPreKeyPublic.serialize(), bundle.signedPreKeySignature))
    throw BadSignatureError("signed pre-key signature does not verify");
  if (!bundle.identityKey.verifySignature(bundle.kyberPreKeyPublic.serialize(), bundle.kyberPreKeySignature))
    throw BadSignatureError("Kyber pre-key signature does not verify");

  KeyPair baseKey = KeyPair::generate();
  const IdentityKeyPair& ours = identities_.identityKeyPair();
  detail::AliceSession alice = detail::initializeAliceSession(detail::AliceParameters{
      ours, baseKey, bundle.identityKey, bundle.signedPreKeyPublic, bundle.preKeyPublic, bundle.kyberPreKeyPublic});
  detail::SessionState& state = alice.state;
  state.localRegistrationId = identities_.localRegistrationId();
  state.remoteRegistrationId = bundle.registrationId;
  state.pending = detail::PendingPreKey{bundle.preKeyId, bundle.signedPreKeyId, baseKey.publicKey,
                                        bundle.kyberPreKeyId, std::move(alice.kyberCiphertext), nowMs};

  SessionRecord record = sessions_.loadSession(remote_).value_or(SessionRecord());
  record.data().promote(std::move(state));
  identities_.saveIdentity(remote_, bundle.identityKey);
  sessions_.storeSession(remote_, record);
}

}  // namespace velmor::signal
