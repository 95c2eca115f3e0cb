// Renders every step of the sign-in screen, against the local service, in both themes at 1280 × 720
// and 800 × 720 into PNG files, for a person to look at. Usage: velmor_auth_screenshots <folder>
// (run it under Xvfb or another display).
#include "velmor/test/memory_secret_store.h"
#include "../ui/screenshot_support.h"
#include "features/common/screen_scope.h"
#include "features/auth/auth_page_controller.h"
#include "providers/session_state_bridge.h"
#include "test_device.h"
#include "ui/app_startup.h"
#include "velmor/crypto/signal_material.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace velmor;
using namespace velmor::test;

namespace {

// Asks the local service for the codes it has issued and picks the one filed under `destination`.
// An unreadable answer, a missing `codes` object or an unknown destination gives an empty string,
// which a script then submits like a wrong code.
QString codeFor(DevService& service, const QString& destination) {
    const auto answer = parseJsonObject(service.devCall("GET", "/_dev/codes"));
    if (!answer || !(*answer)["codes"].is_object()) return {};
    return jsonString((*answer)["codes"], destination.toUtf8().constData()).value_or(QString());
}

// The state of one look, that is one theme at one size, shared by its sessions. `ok` starts true
// and is only ever set to false, so one failed step fails the look while later pictures are still
// taken.
struct Run {
    DevService& service;
    QString folder;
    bool dark;
    QSize size;
    int counter = 0;
    bool ok = true;

    // Lets the page settle before saving, so the picture shows the outcome of the step just made.
    // A failed save is also kept in `ok`, which is why the scripts can ignore the result.
    bool shoot(QQuickView& view, const QString& name) {
        settle(450);
        if (saveShot(view, folder, QStringLiteral("auth-") + name, dark, size)) return true;
        ok = false;
        return false;
    }

    // One device, one window at "/auth"; `script` drives the page and takes the pictures.
    void session(const QString& deviceName, const std::function<void(TestDevice&)>& before,
                 const std::function<void(QQuickView&, AuthPageController&, TestDevice&)>& script) {
        // Declared first so that it is destroyed last: the device below keeps its files inside
        // this folder.
        TempAppData appData;
        TestDevice device(service, QDir(appData.path()).filePath(deviceName));
        // Runs ahead of the bridge and the shell, so it may close and reopen the device without
        // leaving them with a session that is gone.
        if (before) before(device);
        // TestDevice does not wait for the restore by itself. After `before` this may be a newly
        // opened session, so it is fetched again here.
        runTask(device.session().whenRestored());
        SessionStateBridge bridge(device.session());
        MemorySecretStore store;
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        QuietServices services;
        ShellScope scope(shellOptions(bridge, services, store));
        scope.themeMode()->setMode(themeFor(dark));
        {
            // The inner block destroys the view before the shell scope, the bridge and the device
            // that its pages use.
            QQuickView view;
            view.resize(size);
            provideScreenScope(view.engine(), device.scope.get());
            if (!startShell(view, scope, QStringLiteral("/auth"))) {
                ok = false;
                return;
            }
            view.show();
            settle(300);
            auto* page = view.rootObject()->findChild<QQuickItem*>(QStringLiteral("authPage"));
            // A missing page and a property of another type both end as null here, and both fail
            // the look.
            auto* auth = page ? page->property("controller").value<AuthPageController*>() : nullptr;
            if (!auth) {
                std::fprintf(stderr, "no sign-in page\n");
                ok = false;
                return;
            }
            spinUntil([&] { return auth->configLoaded(); });
            script(view, *auth, device);
            // The stall and fail rules live in the shared service, not in this device, so they are
            // lifted here. Otherwise the stall set for picture 8 would still be there for the next
            // session.
            service.devCall("DELETE", "/_dev/stall");
            service.devCall("DELETE", "/_dev/fail");
            // With the stall lifted a held request can finish while its page still exists.
            spinUntil([&] { return !auth->busy(); }, std::chrono::seconds(5));
        }
        settle(50);
    }
};

// The submit calls start a request and return at once. Scripts wait here before a picture that
// should show the service's answer.
void waitIdle(AuthPageController& auth) { spinUntil([&] { return !auth.busy(); }, std::chrono::seconds(20)); }

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString folder = outputFolder(argc, argv);
    // Exit code 2 means no usable folder, 1 that a look failed, 0 that the pictures were saved.
    if (folder.isEmpty()) return 2;
    crypto::initSignalProtocol();
    DevService& service = DevService::get();
    int n = 0;
    const bool ok = eachLook([&](bool dark, QSize size) {
        Run run{service, folder, dark, size};
        // `n` lives outside the lambda, so each look gets its own name. In process 4242 the second
        // look uses shot4242_2 and does not collide with the account registered by the first.
        const QString name = QStringLiteral("shot%1_%2").arg(QCoreApplication::applicationPid()).arg(++n);
        const QString email = name + QStringLiteral("@example.org");
        run.session(QStringLiteral("a"), {}, [&](QQuickView& view, AuthPageController& auth, TestDevice&) {
            run.shoot(view, QStringLiteral("1-destination"));
            auth.setDestination(QStringLiteral("someone"));
            auth.submitDestination();
            run.shoot(view, QStringLiteral("2-destination-error"));
            auth.setChannel(AuthPageController::Channel::Phone);
            auth.setDestination(QStringLiteral("+1 555 123 4567"));
            run.shoot(view, QStringLiteral("3-destination-phone"));
            auth.setChannel(AuthPageController::Channel::Email);
            auth.setDestination(email);
            auth.submitDestination();
            waitIdle(auth);
            run.shoot(view, QStringLiteral("4-code"));
            auth.setCode(QStringLiteral("000000"));
            auth.submitCode();
            waitIdle(auth);
            run.shoot(view, QStringLiteral("5-code-refused"));
            // The code can be read only now, after the destination was submitted and the service
            // has issued one for it.
            auth.setCode(codeFor(service, email));
            auth.submitCode();
            waitIdle(auth);
            auth.setUsername(name);
            auth.setDisplayName(QStringLiteral("Ada Lovelace"));
            run.shoot(view, QStringLiteral("6-profile"));
            auth.setAgeConfirmed(true);
            run.shoot(view, QStringLiteral("7-profile-confirmed"));
            // Holding the register call keeps the page in its working state for picture 8. There
            // is no waitIdle after createAccount, because it would wait for the held request.
            OrderedJson stall = OrderedJson::object();
            stall["path"] = "/v1/auth/register";
            service.devCall("POST", "/_dev/stall", stall);
            auth.createAccount();
            run.shoot(view, QStringLiteral("8-restoring"));
        });
        run.session(QStringLiteral("b"), {}, [&](QQuickView& view, AuthPageController& auth, TestDevice&) {
            auth.showLinkCode();
            run.shoot(view, QStringLiteral("9-link-code"));
            auth.setDeviceCode(QStringLiteral("velmor:link:not-a-real-code"));
            auth.linkByCode();
            waitIdle(auth);
            run.shoot(view, QStringLiteral("10-link-code-refused"));
        });
        run.session(
            QStringLiteral("c"),
            [&](TestDevice& d) {
                // A signed-in device whose next start finds the service failing.
                runTask(d.session().whenRestored());
                // The suffix keeps this account apart from the one the first session registers
                // under `name`.
                const QString other = name + QStringLiteral("_u");
                signUp(*d.scope, QStringLiteral("U"), other);
                // The rule is set after the sign-up and before the reopening, so the sign-up
                // succeeds and the restore of the saved session meets status 503 on /v1/me.
                OrderedJson rule = OrderedJson::object();
                rule["status"] = 503;
                rule["path"] = "/v1/me";
                service.devCall("POST", "/_dev/fail", rule);
                d.close();
                d.open(service.baseUrl);
            },
            [&](QQuickView& view, AuthPageController&, TestDevice&) { run.shoot(view, QStringLiteral("11-unreachable")); });
        return run.ok;
    });
    return ok ? 0 : 1;
}
