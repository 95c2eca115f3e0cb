#include "ui/app_startup.h"

#include "config/run_config.h"
#include "features/attachments/attachment_pictures.h"
#include "push/push_settings.h"
#include "velmor/domain/errors.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickView>
#include <QResource>

namespace velmor {

ShellScope::ShellScope(Options options) {
    ShellServices* services = options.services;
    if (!services) {
        m_ownServices = std::make_unique<DesktopShellServices>();
        services = m_ownServices.get();
    }
    ThemeModeController* themeMode = options.themeMode;
    if (!themeMode) {
        m_system = std::make_unique<SystemColorScheme>();
        m_themeMode = std::make_unique<ThemeModeController>(m_system.get());
        themeMode = m_themeMode.get();
    }
    VelmorSecretStore& store = options.secretStore ? *options.secretStore : createVelmorSecureStorage();
    m_gate = std::make_unique<WelcomeFlightGateController>(
        store, options.welcomeKey.isEmpty() ? welcomeSeenKey() : options.welcomeKey);
    PendingConversation* pending = options.pendingConversation;
    if (!pending) {
        m_pending = std::make_unique<PendingConversation>();
        pending = m_pending.get();
    }
    ShellContext::Parts parts;
    parts.session = options.session;
    parts.services = services;
    parts.themeMode = themeMode;
    parts.welcomeGate = m_gate.get();
    parts.pendingConversation = pending;
    parts.clock = options.clock;
    parts.silentUpdateCheck = std::move(options.silentUpdateCheck);
    parts.images = std::make_shared<ImageSourceTable>();
    // The attachment screens keep their own pictures (thumbnails, the viewer's picture).
    parts.images->add(QString::fromLatin1(attachment_pictures::kSourceName), attachment_pictures::source());
    for (auto& [name, source] : options.imageSources) parts.images->add(name, std::move(source));
    m_context = std::make_unique<ShellContext>(std::move(parts));
}

ShellScope::~ShellScope() = default;

void loadBundledFonts() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    QDirIterator it(QStringLiteral(":/velmor/fonts"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // An uncompressed resource is read where the library's image lies: a path would be read
        // into the heap once for the database and again for each face opened.
        const QResource resource(path);
        if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression && resource.data()) {
            QFontDatabase::addApplicationFontFromData(
                QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()), qsizetype(resource.size())));
        } else {
            QFontDatabase::addApplicationFont(path);
        }
    }
}

void initUiBindings(QQmlEngine& engine) {
    static bool styled = false;
    if (!styled) {
        styled = true;
        QQuickStyle::setStyle(QStringLiteral("Basic"));
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    loadBundledFonts();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
}

QUrl rootViewUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Velmor/qml/VelmorApp.qml")); }

void startApplication(QQuickView& view, const StartupSteps& steps, const std::function<ShellContext*()>& makeContext) {
    initUiBindings(*view.engine());
    assertReleaseApiBase(steps.apiBase);
    if (steps.initNativeCrypto) {
        try {
            steps.initNativeCrypto();
        } catch (...) {
        }
    }
    if (steps.initSignalLibrary) steps.initSignalLibrary();
    // Only sets its once-only flag here; it completes without waiting.
    QCoro::connect(PushBootstrap::ensureInitialized(), &view, [] {});

    ShellContext* made = makeContext();
    if (!made) throw StateError(QStringLiteral("no shell context"));
    ShellContext& context = *made;

    context.attach(view.engine());
    context.watchWindow(&view);
    if (context.welcomeGate()) context.welcomeGate()->start();
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setSource(rootViewUrl());
    if (view.status() != QQuickView::Ready) {
        QStringList messages;
        for (const QQmlError& e : view.errors()) messages << e.toString();
        throw StateError(QStringLiteral("root view failed: ") + messages.join(QLatin1Char('\n')));
    }
}

}  // namespace velmor
