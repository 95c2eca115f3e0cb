#include "velmor/test/signed_in_device.h"

#include "network/api_client.h"
#include "providers/session_controller.h"
#include "velmor/platform/linux_data_protection.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

namespace velmor::test {

SignedInDevice::SignedInDevice(DevService& s, QString f, SignedInDeviceOptions o)
    : service(s), folder(std::move(f)), options(std::move(o)) {
    QDir().mkpath(folder);
    if (options.openNow) open();
}

SignedInDevice::~SignedInDevice() { close(); }

QString SignedInDevice::vaultFolder() const { return QDir(folder).filePath(options.vault); }

void SignedInDevice::open(std::optional<QString> apiBase) {
    store = std::make_unique<DesktopEncryptedFileSecretStore>(
        vaultFolder(), std::make_shared<platform::LinuxDataProtection>(folder.toStdString() + "/dp.key", false),
        [](const QString& p) { platform::restrictOwner(p.toStdString()); });
    ProviderScopeConfig config;
    config.apiBase = apiBase.value_or(service.baseUrl);
    config.tlsPins = {service.pin};
    config.appDataFolder = folder;
    config.secrets = store.get();
    config.clock = options.clock;
    if (options.configure) options.configure(config);
    scope = std::make_unique<ProviderScope>(config);
    if (options.waitForRestore) runTask(scope->session().whenRestored());
}

void SignedInDevice::close() {
    if (scope) runTask(scope->dispose());
    scope.reset();
    store.reset();
}

void SignedInDevice::restart(std::optional<QString> apiBase) {
    close();
    open(std::move(apiBase));
    if (!options.waitForRestore) runTask(scope->session().whenRestored());
}

QString uniqueName(const QString& prefix) {
    static int counter = 0;
    return QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
}

QString deviceFolder(const TempAppData& appData, const QString& name) {
    const QString folder = QDir(appData.path()).filePath(name);
    QDir().mkpath(folder);
    return folder;
}

QString emailProof(ApiClient& api, const QString& username) {
    const AuthStartResult start = runTask(api.authStart("email", username + "@example.org"));
    return runTask(api.authVerify(start.challengeId, start.devCode.value_or(QString()))).accountProof;
}

void signUp(ProviderScope& scope, const QString& displayName, const QString& username) {
    const QString proof = emailProof(scope.apiClient(), username);
    runTask(scope.session().registerAccount(displayName, username, proof));
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout.count()) {
        if (check()) return true;
        spinUntil([] { return false; }, std::chrono::milliseconds(25));
    }
    return check();
}

}  // namespace velmor::test
