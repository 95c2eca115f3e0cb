#pragma once

#include "velmor/domain/errors.h"

namespace velmor::crypto {

// Authenticated decryption refused the data: wrong key, nonce, passphrase or tag, or damaged bytes.
class AuthenticationError : public VelmorError {
public:
    AuthenticationError();
};

}  // namespace velmor::crypto
