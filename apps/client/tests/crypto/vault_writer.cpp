// Writes values to a vault one after another and reports each completed write on stdout, so a test can
// kill it at any moment and check that nothing acknowledged was lost.
#include "crypto/velmor_secure_storage.h"
#include "velmor/platform/data_protection.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 5) return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const std::filesystem::path keyFile = argv[2];
    const QString prefix = QString::fromLocal8Bit(argv[3]);
    const int count = std::atoi(argv[4]);
    velmor::DesktopEncryptedFileSecretStore store(
        folder, std::make_shared<velmor::platform::LinuxDataProtection>(keyFile, false),
        [](const QString& p) { velmor::platform::restrictOwner(p.toStdString()); });
    for (int i = 0; i < count; ++i) {
        velmor::test::runTask(store.write(prefix + QString::number(i), QStringLiteral("value-%1").arg(i)));
        std::printf("%d\n", i);
        std::fflush(stdout);
    }
    return 0;
}
