#pragma once

#include <cstdint>
#include <optional>

#include "velmor/signal/keys.h"
#include "velmor/signal/kyber_keys.h"

namespace velmor::signal {

// A peer's published keys. The one-time pre-key is optional; everything else is required.
struct PreKeyBundle {
  std::uint32_t registrationId = 0;
  std::uint32_t deviceId = 1;
  std::optional<std::uint32_t> preKeyId;
  std::optional<PublicKey> preKeyPublic;
  std::uint32_t signedPreKeyId = 0;
  PublicKey signedPreKeyPublic;
  Bytes signedPreKeySignature;
  IdentityKey identityKey;
  std::uint32_t kyberPreKeyId = 0;
  KyberPublicKey kyberPreKeyPublic;
  Bytes kyberPreKeySignature;
};

}  // namespace velmor::signal
