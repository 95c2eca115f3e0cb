#pragma once

#include "ui/shell_context.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>

class QQmlEngine;
class QQuickView;

namespace velmor {

// The steps of start-up that other parts of the application provide.
struct StartupSteps {
    QString apiBase;                         // the service base URL of this build
    std::function<void()> initNativeCrypto;  // failures are swallowed
    std::function<void()> initSignalLibrary; // a failure ends start-up
};

// The shell's own objects of one run: services, theme mode, first-run gate and the context over
// them. The session state comes from outside (the provider graph).
class ShellScope {
public:
    struct Options {
        SessionStateSource* session = nullptr;     // required
        ShellServices* services = nullptr;         // default: the desktop's
        VelmorSecretStore* secretStore = nullptr;  // default: the process's store
        QString welcomeKey;                        // default: the profile's first-run key
        std::shared_ptr<Clock> clock;
        std::function<void()> silentUpdateCheck;
        ThemeModeController* themeMode = nullptr;      // default: the shell's own
        PendingConversation* pendingConversation = nullptr;  // default: the shell's own
        // The image provider's picture sources by name ("avatar-user", "avatar-conversation").
        std::map<QString, ImageBytesSource> imageSources;
    };
    explicit ShellScope(Options options);
    ~ShellScope();
    ShellContext* context() const { return m_context.get(); }
    ThemeModeController* themeMode() const { return m_context->themeMode(); }
    PendingConversation* pendingConversation() const { return m_context->pendingConversation(); }
    // The shell's own system scheme; none when the theme mode came from outside.
    SystemColorScheme* systemScheme() const { return m_system.get(); }

private:
    std::unique_ptr<ShellServices> m_ownServices;
    std::unique_ptr<SystemColorScheme> m_system;
    std::unique_ptr<ThemeModeController> m_themeMode;
    std::unique_ptr<WelcomeFlightGateController> m_gate;
    std::unique_ptr<PendingConversation> m_pending;
    std::unique_ptr<ShellContext> m_context;
};

// The bundled fonts, once per process, read in place from the library's resources.
void loadBundledFonts();

// The UI bindings: the Basic style under our own controls, the bundled fonts, the QML module's
// import path. Once per engine; the style and the fonts once per process.
void initUiBindings(QQmlEngine& engine);

// The start-up, in order: UI bindings, base URL check, native crypto, Signal library, push
// bootstrap, then the root view in `view` over the context that `makeContext` makes once the
// checks have passed. A failing check throws before anything is made or shown.
void startApplication(QQuickView& view, const StartupSteps& steps, const std::function<ShellContext*()>& makeContext);

// The URL of the root view.
QUrl rootViewUrl();

}  // namespace velmor
