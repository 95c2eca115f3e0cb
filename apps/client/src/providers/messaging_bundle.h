#pragma once

#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/text.h"

namespace velmor {

// A peer's pre-key bundle as the service hands it out. FormatError when "user", "device" or the
// Base64 "identity_key" is missing or malformed, or a present key object lacks its keys.
crypto::PeerPrekeyBundle bundleFromJson(const OrderedJson& json);

}  // namespace velmor
