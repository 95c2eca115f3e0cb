#include "host_main.h"

#include "host_graphics.h"
#include "host_messenger.h"
#include "host_window.h"
#include "radio_plugins.h"
#include "velmor/platform/host_steps.h"

#ifdef VELMOR_TEST_INSPECTOR
#include "test_inspector.h"
#endif

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>

#include <cstdio>
#include <exception>
#include <memory>

namespace velmor::host {

namespace {

#ifdef Q_OS_WIN
// Re-applies the title-bar theme when the system's colourisation changes.
class TitleBarThemeFilter final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "windows_generic_MSG" || !message) return false;
        struct Msg {
            void* hwnd;
            unsigned message;
        };
        const auto* msg = static_cast<const Msg*>(message);
        platform::handleTitleBarThemeMessage(msg->hwnd, msg->message);
        return false;
    }
};
#endif

std::vector<std::string> programArguments(int argc, char** argv) {
#ifdef Q_OS_WIN
    return platform::entryArguments(argc, argv);
#else
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
#endif
}

}  // namespace

QString applicationLibraryPath() {
    const QDir data(QCoreApplication::applicationDirPath() + QStringLiteral("/data"));
    const QString beside = data.filePath(QFileInfo(QStringLiteral(VELMOR_APP_LIBRARY_PATH)).fileName());
    if (QFileInfo::exists(beside)) return beside;
    return QStringLiteral(VELMOR_APP_LIBRARY_PATH);
}

int runHostWith(VelmorAppMainFunction entry, const std::vector<std::string>& arguments) {
    if (!entry) return 1;
    HostMessenger messenger;
    HostWindow window(windowTitleFromEnvironment());
    if (!window.view() || !window.view()->engine()) return 1;

    PluginRegistry plugins;
    plugins.registerAll(messenger, radioPluginFactories());

    AppHost host;
    host.view = window.view();
    host.messenger = &messenger;
    host.arguments = arguments;
#ifdef VELMOR_TEST_INSPECTOR
    // A journey test names the inspector's socket and its own local service.
    const QString inspectorName = qEnvironmentVariable("VELMOR_INSPECTOR");
    if (!inspectorName.isEmpty()) {
        host.serviceBase = qEnvironmentVariable("VELMOR_INSPECTOR_SERVICE");
        host.servicePins = qEnvironmentVariable("VELMOR_INSPECTOR_PINS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    }
#endif
    try {
        entry(&host);
    } catch (const std::exception& e) {
        // Start-up stopped: nothing is shown.
        std::fprintf(stderr, "velmor: %s\n", e.what());
        plugins.shutdownAll();
        window.releaseView();
        if (host.shutdown) host.shutdown();
        return 1;
    }
#ifdef VELMOR_TEST_INSPECTOR
    std::unique_ptr<TestInspector> inspector;
    if (!inspectorName.isEmpty()) {
        inspector = std::make_unique<TestInspector>(window.view());
        if (!inspector->listen(inspectorName))
            std::fprintf(stderr, "velmor: the test inspector cannot listen on %s\n", qPrintable(inspectorName));
    }
#endif
    window.showOnFirstFrame();
    const int code = QGuiApplication::exec();
#ifdef VELMOR_TEST_INSPECTOR
    inspector.reset();
#endif

    // The radio goes first, then the engine with its messenger, then the application's scope.
    plugins.shutdownAll();
    window.releaseView();
    messenger.clear();
    if (host.shutdown) host.shutdown();
    return code;
}

int runHost(int argc, char** argv) {
#ifdef Q_OS_WIN
    platform::attachConsole();
    platform::initializeCom();
#endif
    const std::vector<std::string> arguments = programArguments(argc, argv);
    int code = 1;
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Lumeno"));
        QCoreApplication::setApplicationName(QStringLiteral("Velmor"));
        QGuiApplication app(argc, argv);
        chooseSceneGraph();
#ifdef Q_OS_WIN
        TitleBarThemeFilter themeFilter;
        app.installNativeEventFilter(&themeFilter);
#endif
        // Kept loaded for the life of the process: the engine runs its code until the end.
        QLibrary library(applicationLibraryPath());
        library.setLoadHints(QLibrary::ExportExternalSymbolsHint);
        auto entry = reinterpret_cast<VelmorAppMainFunction>(library.resolve(kVelmorAppMainSymbol));
        if (!entry) {
            std::fprintf(stderr, "velmor: %s\n", qPrintable(library.errorString()));
        } else {
            code = runHostWith(entry, arguments);
        }
    }
#ifdef Q_OS_WIN
    platform::uninitializeCom();
#endif
    return code;
}

}  // namespace velmor::host
