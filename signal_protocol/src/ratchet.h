#pragma once
// PQXDH key agreement and the symmetric steps of the Double Ratchet. Internal.

#include <optional>
#include <utility>

#include "session_state.h"
#include "velmor/signal/kyber_keys.h"

namespace velmor::signal::detail {

MessageKeys messageKeysFor(const ChainKey& chain);
ChainKey nextChainKey(const ChainKey& chain);
// One DH ratchet step: a new root key and the chain key it yields.
std::pair<SecretBytes, ChainKey> createChain(const SecretBytes& rootKey, const PublicKey& theirRatchet,
                                             const PrivateKey& ourRatchet);

struct AliceParameters {
  const IdentityKeyPair& ourIdentity;
  const KeyPair& ourBaseKey;
  const IdentityKey& theirIdentity;
  const PublicKey& theirSignedPreKey;
  const std::optional<PublicKey>& theirOneTimePreKey;
  const KyberPublicKey& theirKyberPreKey;
};

struct AliceSession {
  SessionState state;
  Bytes kyberCiphertext;
};

AliceSession initializeAliceSession(const AliceParameters& p);

struct BobParameters {
  const IdentityKeyPair& ourIdentity;
  const KeyPair& ourSignedPreKey;
  const KeyPair* ourOneTimePreKey;
  const KyberKeyPair& ourKyberPreKey;
  const IdentityKey& theirIdentity;
  const PublicKey& theirBaseKey;
  ByteView kyberCiphertext;
};

SessionState initializeBobSession(const BobParameters& p);

}  // namespace velmor::signal::detail
