#include "velmor/platform/user_verification.h"

#include <security/pam_appl.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmor::platform {

namespace {

// Answers PAM's hidden prompt with the password, and nothing else: a module that asks for more
// (a new password, a visible answer) is refused.
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || !responses) return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!answers) return PAM_BUF_ERR;
    const char* password = static_cast<const char*>(data);
    bool answered = false;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            if (answered) break;
            answers[i].resp = ::strdup(password);
            if (!answers[i].resp) break;
            answered = true;
            continue;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            continue;
        default:
            break;
        }
        for (int j = 0; j < count; ++j) {
            if (answers[j].resp) {
                ::explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                std::free(answers[j].resp);
            }
        }
        std::free(answers);
        return PAM_CONV_ERR;
    }
    *responses = answers;
    return PAM_SUCCESS;
}

}  // namespace

std::string currentAccountName() {
    const uid_t uid = ::geteuid();
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return {};
    return found->pw_name;
}

PasswordCheck checkAccountPassword(const std::string& account, const char* password, const char* service) {
    if (account.empty() || !password) return PasswordCheck::refused;
    const pam_conv conversation{&converse, const_cast<char*>(password)};
    pam_handle_t* handle = nullptr;
    if (::pam_start(service, account.c_str(), &conversation, &handle) != PAM_SUCCESS || !handle)
        return PasswordCheck::unavailable;
    const int status = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, status);
    switch (status) {
    case PAM_SUCCESS: return PasswordCheck::passed;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
    case PAM_PERM_DENIED: return PasswordCheck::refused;
    default: return PasswordCheck::unavailable;
    }
}

bool accountPasswordCheckAvailable(const char* service) {
    const std::string account = currentAccountName();
    if (account.empty()) return false;
    const pam_conv conversation{&converse, const_cast<char*>("")};
    pam_handle_t* handle = nullptr;
    const int started = ::pam_start(service, account.c_str(), &conversation, &handle);
    if (handle) ::pam_end(handle, started);
    return started == PAM_SUCCESS;
}

}  // namespace velmor::platform
