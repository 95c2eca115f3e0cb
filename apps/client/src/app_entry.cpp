#include "app_entry.h"

#include "features/common/screen_scope.h"

#include "config/run_config.h"
#include "features/contacts/people_context.h"
#include "features/nearby/nearby_page_controller.h"
#include "features/auth/auth_page_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "providers/session_state_bridge.h"
#include "ui/app_startup.h"
#include "ui/app_lock_gate.h"
#include "ui/update_prompt.h"
#include "lock/app_lock_controller.h"
#include "lock/password_gate.h"
#include "velmor/crypto/native_crypto.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/platform/files.h"

#include <QCoroTask>

#include <QCborMap>
#include <QDir>
#include <QQmlEngine>
#include <QQuickView>

namespace velmor {

namespace {

// The objects of one run: the provider scope (made after the start-up checks have passed; it opens
// nothing until something reads it) and the shell over it.
struct AppRun {
    std::unique_ptr<ProviderScope> providers;
    std::unique_ptr<SessionStateBridge> session;
    std::unique_ptr<ShellScope> scope;
    // The app lock and the updater of the shell.
    std::unique_ptr<AccountPasswordGate> lockPrompt;
    std::unique_ptr<AppLockController> appLock;
    std::unique_ptr<AppLockGateController> lockLayer;
    std::unique_ptr<AppLockContext> lockContext;
    std::unique_ptr<UpdatePromptController> updates;
    std::unique_ptr<UpdatesContext> updatesContext;

    void shutdown() {
        updatesContext.reset();
        updates.reset();
        lockContext.reset();
        lockLayer.reset();
        appLock.reset();
        lockPrompt.reset();
        scope.reset();
        session.reset();
        providers.reset();  // controllers first, the database last
    }
};

// Takes the profile's lock file before anything of the profile is opened and keeps it until the
// process ends: the vault's last writes and the database's last statements may still be running
// after the shell is gone. A second instance of the profile stops here, having opened nothing.
void holdProfile() {
    // Made before the process's secret store, so it goes after it at exit.
    static std::unique_ptr<platform::InstanceLock> held;
    if (held) return;
    const QString file = QDir(appSupportDir()).filePath(profileDbFileName(QStringLiteral("velmor.lock")));
    auto lock = std::make_unique<platform::InstanceLock>(std::filesystem::path(file.toStdU16String()));
    if (lock->state() != platform::InstanceLock::State::heldElsewhere) {
        held = std::move(lock);
        return;
    }
    throw StateError(QStringLiteral("Velmor is already running with the profile \"%1\"; to run another instance "
                                    "beside it, start it with VELMOR_PROFILE set to another name.")
                         .arg(kDevProfile()));
}

}  // namespace

}  // namespace velmor

extern "C" VELMOR_APP_EXPORT void velmorAppMain(velmor::AppHost* host) {
    using namespace velmor;
    if (!host || !host->view) throw StateError(QStringLiteral("no window"));
    holdProfile();
    auto run = std::make_shared<AppRun>();
    StartupSteps steps;
    steps.apiBase = host->serviceBase.isEmpty() ? kApiBase() : host->serviceBase;
    // The makers' library is optional: its load fails quietly and start-up goes on.
    steps.initNativeCrypto = [] { QCoro::waitFor(crypto::initNativeCrypto()); };
    steps.initSignalLibrary = [] { crypto::initSignalProtocol(); };
    Messenger* messenger = host->messenger;
    QQmlEngine* engine = host->view->engine();
    QQuickView* view = host->view;
    const QString serviceBase = host->serviceBase;
    const QStringList servicePins = host->servicePins;
    auto makeContext = [run, messenger, engine, view, serviceBase, servicePins]() -> ShellContext* {
        ProviderScopeConfig config;
        config.messenger = messenger;
        if (!serviceBase.isEmpty()) {
            config.apiBase = serviceBase;
            config.tlsPins = servicePins;
        }
        run->providers = std::make_unique<ProviderScope>(config);
        provideScreenScope(engine, run->providers.get());
        // The router listens to the session from its creation: this first read starts the restore.
        run->session = std::make_unique<SessionStateBridge>(run->providers->session());
        ShellScope::Options options;
        options.session = run->session.get();
        options.themeMode = &run->providers->themeMode();
        options.pendingConversation = &run->providers->pendingPushConversation();
        ProviderScope* providers = run->providers.get();
        options.imageSources[QStringLiteral("avatar-user")] = [providers](const QString& userId) {
            return providers->avatarBytes(userId).get();
        };
        options.imageSources[QStringLiteral("avatar-conversation")] = [providers](const QString& conversationId) {
            return providers->conversationAvatarBytes(conversationId).get();
        };
        AppRun* self = run.get();
        options.silentUpdateCheck = [self] {
            if (self->updates) self->updates->silentCheck();
        };
        run->scope = std::make_unique<ShellScope>(std::move(options));
        providePeople(run->scope->context(), *run->providers);

        run->lockPrompt = std::make_unique<AccountPasswordGate>();
        run->appLock = std::make_unique<AppLockController>(run->providers->secretStore(), *run->lockPrompt);
        run->lockLayer = std::make_unique<AppLockGateController>(*run->appLock, *run->session);
        run->lockLayer->watchWindow(view);
        // A lock that can never open offers the settings screen's sign-out, which removes the local data.
        run->lockLayer->setSignOut([self, providers] {
            QCoro::connect(providers->session().signOut(), self->lockLayer.get(), [] {});
        });
        run->lockContext = std::make_unique<AppLockContext>(run->lockLayer.get(), run->appLock.get(), run->lockPrompt.get());
        run->lockContext->attach(engine);
        run->updates = std::make_unique<UpdatePromptController>(run->scope->context()->services(), [] {
            return std::make_shared<AppUpdater>();
        });
        run->updatesContext = std::make_unique<UpdatesContext>(run->updates.get());
        run->updatesContext->attach(engine);
        return run->scope->context();
    };
    startApplication(*host->view, steps, makeContext);
    host->shutdown = [run]() mutable { run->shutdown(); };
}
