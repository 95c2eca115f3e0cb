#pragma once

// A device of the program over the local service: its own folder, encrypted vault, database and
// provider scope; and the e-mail sign-up that gives it an account.
#include "crypto/velmor_secure_storage.h"
#include "providers/provider_scope.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/support.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {
class ApiClient;
}

namespace velmor::test {

struct SignedInDeviceOptions {
    // The vault's folder, inside the device's folder.
    QString vault = QStringLiteral("vault");
    // none: the system clock.
    std::shared_ptr<Clock> clock = nullptr;
    // Fills the rest of the scope's settings (a messenger, sign-in settings) at each open.
    std::function<void(ProviderScopeConfig&)> configure = nullptr;
    // Each open waits until the scope has restored its session.
    bool waitForRestore = true;
    // Opens in the constructor; false: the owner sets its options first and calls open().
    bool openNow = true;
};

class SignedInDevice {
public:
    SignedInDevice(DevService& service, QString folder, SignedInDeviceOptions options = {});
    virtual ~SignedInDevice();
    SignedInDevice(const SignedInDevice&) = delete;
    SignedInDevice& operator=(const SignedInDevice&) = delete;

    // No base URL: the local service's.
    void open(std::optional<QString> apiBase = std::nullopt);
    void close();
    // Closes everything and opens it again, as a restart of the program does; waits for the restore.
    void restart(std::optional<QString> apiBase = std::nullopt);
    QString vaultFolder() const;

    DevService& service;
    QString folder;
    SignedInDeviceOptions options;
    std::unique_ptr<DesktopEncryptedFileSecretStore> store;
    std::unique_ptr<ProviderScope> scope;
};

// `prefix`_<process id>_<n>: a name no other run or device of this run has.
QString uniqueName(const QString& prefix);
// `name` as a folder under the test's application data, made.
QString deviceFolder(const TempAppData& appData, const QString& name);
// An account proof for the e-mail address `username`@example.org.
QString emailProof(ApiClient& api, const QString& username);
// Registers `username` from `scope` with an e-mail proof.
void signUp(ProviderScope& scope, const QString& displayName, const QString& username);

// Lets the event loop run until `check` holds (a delivery over the socket), at most `timeout`;
// whether it held at the end.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(15));

// A device in its own folder with a new account `prefix`_<pid>_<n> (shown as `prefix`).
template <class Device = SignedInDevice, class... Args>
std::unique_ptr<Device> makeDevice(DevService& service, const TempAppData& appData, const QString& prefix,
                                   Args&&... args) {
    const QString name = uniqueName(prefix);
    auto device = std::make_unique<Device>(service, deviceFolder(appData, name), std::forward<Args>(args)...);
    signUp(*device->scope, prefix, name);
    return device;
}

}  // namespace velmor::test
