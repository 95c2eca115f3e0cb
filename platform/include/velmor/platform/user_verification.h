#pragma once

// Plain standard C++: the Windows side builds without Qt.
#include <string>

namespace velmor::platform {

// The result of checking a person's own account password.
enum class PasswordCheck { passed, refused, unavailable };

// The name of the account that runs this program; empty when it cannot be found.
std::string currentAccountName();

// Checks `password` for `account` with the system's authentication stack (PAM on Linux, under the
// service name `service`; without a configuration of its own PAM uses its "other" rules). The
// caller owns the password buffer and clears it; nothing here keeps, logs or copies it beyond the
// one answer PAM asks for, which PAM clears and frees. Blocks (a refusal may be delayed on
// purpose): call it off the UI thread.
PasswordCheck checkAccountPassword(const std::string& account, const char* password, const char* service = "velmor");

// Whether the authentication stack can be used at all.
bool accountPasswordCheckAvailable(const char* service = "velmor");

}  // namespace velmor::platform
