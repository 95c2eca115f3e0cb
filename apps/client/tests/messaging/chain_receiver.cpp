// Opens a signed-in device's folder and feeds queued envelopes through its incoming chain, saying
// "ready" just before, so a test can kill it while it receives.
// Arguments: device folder, service base URL, certificate pin, envelope file (one envelope a line:
// id, conversation id, sender device id, Base64 ciphertext, creation time in ms, tab-separated).
#include "crypto/velmor_secure_storage.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <memory>
#include <vector>

using namespace velmor;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 5) return 2;
    crypto::initSignalProtocol();
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QFile file(QString::fromLocal8Bit(argv[4]));
    if (!file.open(QIODevice::ReadOnly)) return 3;
    std::vector<IncomingEnvelope> envelopes;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.size() != 5) continue;
        IncomingEnvelope e;
        e.envelope.id = QString::fromUtf8(f[0]);
        e.envelope.conversationId = QString::fromUtf8(f[1]);
        e.envelope.senderDeviceId = QString::fromUtf8(f[2]);
        e.envelope.ciphertext = QByteArray::fromBase64(f[3]);
        e.envelope.createdAt = QDateTime::fromMSecsSinceEpoch(f[4].toLongLong(), Qt::UTC);
        envelopes.push_back(e);
    }
    if (envelopes.empty()) return 4;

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
    if (!scope->currentSession()) return 5;

    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<QCoro::Task<void>> steps;
    for (const IncomingEnvelope& e : envelopes) steps.push_back(scope->messaging().enqueuePersist(e));
    velmor::test::runTask(std::move(steps.back()));
    std::printf("done\n");
    std::fflush(stdout);
    velmor::test::runTask(scope->dispose());
    return 0;
}
