#pragma once

#include <cstdint>

#include "velmor/signal/address.h"
#include "velmor/signal/bundle.h"
#include "velmor/signal/stores.h"

namespace velmor::signal {

// Starts a session with a peer from its published bundle (the initiator's side of PQXDH).
class SessionBuilder {
 public:
  SessionBuilder(SessionStore& sessions, IdentityKeyStore& identities, ProtocolAddress remote)
      : sessions_(sessions), identities_(identities), remote_(std::move(remote)) {}

  // Verifies both pre-key signatures with the bundle's identity key, checks that identity is
  // trusted, and makes the new session current (an earlier one is archived). nowMs is kept with
  // the pending pre-key message.
  void processPreKeyBundle(const PreKeyBundle& bundle, std::uint64_t nowMs);
  void processPreKeyBundle(const PreKeyBundle& bundle);

 private:
  SessionStore& sessions_;
  IdentityKeyStore& identities_;
  ProtocolAddress remote_;
};

}  // namespace velmor::signal
