// Opens a signed-in device's folder and deletes its account, saying "ready" just before, so a test
// can kill it anywhere in the deletion. Arguments: device folder, service base URL, certificate pin,
// and "cut" to end the process the moment the deletion has returned, closing nothing (what the
// database had not written through by then is for the test to take away, as a power cut would).
#include "crypto/velmor_secure_storage.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace velmor;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4 && argc != 5) return 2;
    const bool cut = argc == 5 && QByteArray(argv[4]) == "cut";
    crypto::initSignalProtocol();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    DesktopEncryptedFileSecretStore store(
        QDir(folder).filePath(QStringLiteral("vault")),
        std::make_shared<platform::LinuxDataProtection>(folder.toStdString() + "/dp.key", false),
        [](const QString& p) { platform::restrictOwner(p.toStdString()); });
    ProviderScopeConfig config;
    config.apiBase = QString::fromLocal8Bit(argv[2]);
    config.tlsPins = {QString::fromLocal8Bit(argv[3])};
    config.appDataFolder = folder;
    config.secrets = &store;
    auto scope = std::make_unique<ProviderScope>(config);
    velmor::test::runTask(scope->session().whenRestored());
    const std::optional<Session> session = scope->currentSession();
    if (!session) return 5;

    std::printf("ready\n");
    std::fflush(stdout);
    try {
        velmor::test::runTask(scope->session().deleteAccount(session->username));
    } catch (...) {
        return 6;
    }
    std::printf("done\n");
    std::fflush(stdout);
    if (cut) std::_Exit(0);
    velmor::test::runTask(scope->dispose());
    return 0;
}
