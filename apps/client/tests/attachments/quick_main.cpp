// Qt Quick tests of the attachment compose dialog: each test file's engine gets a fixture with an
// attachment controller over a scripted file picker.
#include "hostile_pictures.h"
#include "features/attachments/attachment_controller.h"
#include "features/chats/composer_controller.h"
#include "providers/provider_scope.h"
#include "../ui/shell_support.h"
#include "ui/app_startup.h"
#include "velmor/test/memory_secret_store.h"

#include <QBuffer>
#include <QImage>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

namespace velmor::test {

class PickingServices final : public ShellServices {
public:
    void copyText(const QString&) override {}
    bool openUrl(const QString&) override { return false; }
    void selectionClick() override {}
    QString standardFolder(Folder) const override { return {}; }
    QCoro::Task<std::optional<PickedFile>> pickFile(FileType, QStringList) override { co_return next; }
    std::optional<PickedFile> next;
};

class AttachmentFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(velmor::AttachmentController* controller READ controller CONSTANT)
public:
    explicit AttachmentFixture(QQmlEngine* engine) {
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        shell = std::make_unique<ShellScope>(shellOptions(session, services, store));
        shell->context()->attach(engine);
        ProviderScopeConfig config;
        config.appDataFolder = m_data.path();
        config.secrets = &providerSecrets;
        config.apiBase = QStringLiteral("https://127.0.0.1:9");
        providers = std::make_unique<ProviderScope>(config);
        composer = std::make_unique<ComposerController>(*providers, QStringLiteral("c1"), false, nullptr);
        attachments = std::make_unique<AttachmentController>(*providers);
        attachments->setConversationId(QStringLiteral("c1"));
        attachments->setComposer(composer.get());
        attachments->setServices(&services);
        connect(&services, &ShellServices::transientMessage, this, [this](const QString& t) { shown << t; });
    }
    AttachmentController* controller() const { return attachments.get(); }
    // The next pick: `kind` "picture" (a real PNG), "broken" (bytes of no picture), one of the
    // hostile pictures by its name, else text.
    Q_INVOKABLE void pickNext(const QString& name, const QString& kind) {
        QByteArray bytes = QByteArrayLiteral("some text");
        if (kind == QLatin1String("picture")) {
            QImage image(800, 400, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            QBuffer buffer(&bytes);
            bytes.clear();
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
        } else if (kind == QLatin1String("broken")) {
            bytes = QByteArrayLiteral("GIF89a but nothing more");
        } else {
            for (const HostilePicture& hostile : hostilePictures())
                if (hostile.name == kind) bytes = hostile.bytes;
        }
        services.next = PickedFile{name, {}, bytes};
    }
    Q_INVOKABLE QStringList messages() const { return shown; }

private:
    QTemporaryDir m_data;
    MemorySecretStore store;
    MemorySecretStore providerSecrets;
    SettableSessionStateSource session{SessionStateSource::Form::SignedIn};
    PickingServices services;
    std::unique_ptr<ShellScope> shell;
    std::unique_ptr<ProviderScope> providers;
    std::unique_ptr<ComposerController> composer;
    std::unique_ptr<AttachmentController> attachments;
    QStringList shown;
};

class Setup : public QuickTestSetup {
public:
    Setup()
        : QuickTestSetup(QStringLiteral("Fixture"),
                         [](QQmlEngine* engine) -> QObject* { return new AttachmentFixture(engine); }) {}
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_attachments, velmor::test::Setup)

#include "quick_main.moc"
