#pragma once

#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/text.h"

namespace velmor {

// A peer's pre-key bundle as the service hands it out. FormatError when "user", "device" or the
// Base64 "identity_key" is missing or malformed, a present key object lacks its keys, or a number
// is of another type (a number with a fraction counts by its integer part).
crypto::PeerPrekeyBundle bundleFromJson(const OrderedJson& json);

}  // namespace velmor
