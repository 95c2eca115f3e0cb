#include "velmor/crypto/errors.h"

namespace velmor::crypto {

AuthenticationError::AuthenticationError() : VelmorError("message authentication failed") {}

}  // namespace velmor::crypto
