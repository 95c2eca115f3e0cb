// Renders the settings screen and its flows (signed in, the link-a-device sheet with its QR code,
// the backup export prompt, the upload in progress, the restore choice, the restored message, the
// deletion page, the privacy policy) in both themes at 1280 × 720 and 800 × 720, over a signed-in
// device on the local service, for a person to look at. The QR code of each link-sheet picture is
// read back with zbarimg and must give the payload the sheet shows.
// Usage: velmor_settings_screenshots <output folder> (under Xvfb).
#include "data/local/app_database.h"
#include "network/api_client.h"
#include "features/common/screen_scope.h"
#include "features/settings/backup_controller.h"
#include "features/settings/settings_page_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "providers/session_state_bridge.h"
#include "providers/theme_mode.h"
#include "screenshot_support.h"
#include "ui/app_startup.h"
#include "ui/velmor_router.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/test/dev_service.h"
#include "velmor/test/memory_secret_store.h"
#include "velmor/test/signed_in_device.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QProcess>
#include <QQuickView>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

using namespace velmor;

namespace {

// The shots share one signed-in device, so what one leaves behind is there for later ones. The
// restore shots need a finished backup, which the uploading shot makes.
enum class Shot { settings, security, devices, link, exportPrompt, uploading, restoreChoice, restored, deletion, privacy };

struct Device : test::SignedInDevice {
    using SignedInDevice::SignedInDevice;
};

// Draws one picture with a fresh shell and view over the shared device: open the right page, bring
// it into the wanted state, save the picture, then undo what would disturb the next one. False
// means the page could not be set up, the picture was not saved, or the QR code did not match.
bool render(const QString& folder, const QString& name, Shot shot, bool dark, QSize size, Device& device,
            test::DevService& service) {
    test::MemorySecretStore shellStore;
    shellStore.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
    SessionStateBridge session(device.scope->session());
    test::QuietServices services;
    ShellScope::Options options = test::shellOptions(session, services, shellStore);
    options.themeMode = &device.scope->themeMode();
    ProviderScope* scope = device.scope.get();
    // Holds a plain pointer to the scope, which is fine because the device belongs to main() and
    // outlives this shell. The get() waits for the bytes, as the image source has to return them
    // directly.
    options.imageSources[QStringLiteral("avatar-user")] = [scope](const QString& id) { return scope->avatarBytes(id).get(); };
    // Declared before the view, so the view is destroyed first and never outlives the shell it
    // shows.
    auto shell = std::make_unique<ShellScope>(std::move(options));
    device.scope->themeMode().setMode(test::themeFor(dark));

    QQuickView view;
    provideScreenScope(view.engine(), scope);
    view.resize(size);
    const QString location = shot == Shot::deletion  ? QStringLiteral("/settings/delete-account")
                             : shot == Shot::privacy ? QStringLiteral("/settings/privacy")
                                                     : QStringLiteral("/settings");
    if (!test::startShell(view, *shell, location)) return false;
    view.show();
    test::settle(900);
    QQuickItem* page = test::findItem(view.rootObject(), QStringLiteral("settingsPage"));
    // The controller is looked up below the settings page. The deletion and privacy shots open
    // other locations, so page and controller may be null and are checked before use.
    auto* controller = page ? page->findChild<SettingsPageController*>() : nullptr;
    // Read anew at each call, because the last popup changes as the flows open their prompts and
    // sheets.
    const auto popup = [&] { return page ? page->property("lastPopup").value<QObject*>() : nullptr; };
    switch (shot) {
    case Shot::security:
    case Shot::devices:
        if (QQuickItem* scroll = test::findItem(view.rootObject(), QStringLiteral("settingsScroll"))) {
            // The furthest the page can scroll. With content 2000 high in a view of 720 it is
            // 1280, so the devices shot goes to 1280 and the security shot to 704.
            const qreal end = scroll->property("contentHeight").toReal() - scroll->height();
            scroll->setProperty("contentY", shot == Shot::devices ? end : end * 0.55);
        }
        test::settle(300);
        break;
    case Shot::link:
        if (!controller) return false;
        // Waits for the code itself; the settling after it gives the sheet time to appear with the
        // QR code drawn.
        test::runTask(controller->requestLinkCode());
        test::settle(700);
        break;
    case Shot::exportPrompt:
        if (!controller) return false;
        // Only opens the prompt. The passphrase is then put into its field for the picture, and
        // the prompt is not submitted.
        controller->backup()->beginExport();
        test::settle(300);
        if (QObject* prompt = popup())
            if (auto* field = prompt->property("field").value<QObject*>()) field->setProperty("text", QStringLiteral("correct horse battery"));
        test::settle(400);
        break;
    case Shot::uploading:
        if (!controller) return false;
        // Holds the upload for up to 5 seconds, otherwise it could be over before the picture is
        // taken. The rule must be in place before the export starts.
        service.devCall("POST", "/_dev/stall", OrderedJson{{"path", "/v1/backups"}, {"method", "PUT"}, {"seconds", 5}});
        // Started without waiting, since the picture shows it under way. The passphrase must be
        // the one the restored shot uses, or that backup could not be opened.
        controller->backup()->exportWith(QStringLiteral("correct horse battery"));
        test::spinUntil([&] { return controller->backup()->progressText().startsWith(QStringLiteral("Uploading")); });
        test::settle(500);
        break;
    case Shot::restoreChoice:
        if (!controller) return false;
        test::runTask(controller->backup()->listForRestore());
        test::settle(500);
        break;
    case Shot::restored:
        if (!controller) return false;
        {
            const auto backups = test::runTask(scope->apiClient().listBackups(*scope->currentSession()));
            // Takes the first backup that is ready and skips those in any other status, then
            // stops, so one restore is run at most.
            for (const auto& b : backups)
                if (b.status == QLatin1String("ready")) {
                    test::runTask(controller->backup()->restoreBackup(b.backupId, QStringLiteral("correct horse battery")));
                    break;
                }
        }
        test::settle(400);
        break;
    case Shot::deletion:
        if (QQuickItem* field = test::findItem(view.rootObject(), QStringLiteral("deleteConfirmField"))) {
            // Types only the start of the name: for a user name beginning with "ana_" the field
            // shows "@ana_". The picture is of a confirmation still being typed.
            field->setProperty("text", QStringLiteral("@") + scope->currentSession()->username.left(4));
            field->forceActiveFocus();
        }
        test::settle(300);
        break;
    default:
        break;
    }
    const QString file = test::shotFile(folder, QStringLiteral("settings-") + name, dark, size);
    bool ok = test::saveShot(view.grabWindow(), file);
    // Read back from the saved file, not from the window, so the check covers the picture a person
    // will see. The controller cannot be null here, as the link shot returned early without one.
    if (ok && shot == Shot::link) {
        // The QR code in the picture must read back as the payload the sheet shows.
        const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
        // A missing tool is reported but leaves the result as it was, so pictures can still be
        // made on a machine without it.
        if (zbar.isEmpty()) {
            std::fprintf(stderr, "zbarimg not found: the QR code was not read back\n");
        } else {
            QProcess reader;
            // With these options the tool prints just the decoded text, so trimming the line end
            // is enough to compare it with the payload.
            reader.start(zbar, {QStringLiteral("-q"), QStringLiteral("--raw"), file});
            reader.waitForFinished(20000);
            const QString read = QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
            const bool same = read == controller->linkPayload();
            std::printf("%s: the QR code reads %s\n", qPrintable(file), same ? "the same payload" : "something else");
            ok = same;
        }
    }
    // Lifts the stall and lets the export finish while its page still exists. This keeps the
    // upload from running on into the next picture and leaves the backup that the restore shots
    // need.
    if (shot == Shot::uploading) {
        service.devCall("DELETE", "/_dev/stall");
        test::spinUntil([&] { return !controller->backup()->busy(); });
    }
    // Closes the open popup and gives it time to go, and then the page is unloaded while the
    // shell, session and services it uses are still alive.
    if (QObject* open = popup()) QMetaObject::invokeMethod(open, "close");
    test::settle(300);
    view.setSource({});
    return ok;
}

}  // namespace

// Exits with 2 when no output folder was given, 1 when the pictures did not all succeed, and 0
// otherwise.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QString folder = test::outputFolder(argc, argv);
    if (folder.isEmpty()) return 2;
    test::ServiceRun run;
    bool ok = true;
    {
        // The block around the devices ends them before the service run and the work folder they
        // depend on.
        Device ana(run.service, run.work.filePath(QStringLiteral("ana")));
        test::signUp(*ana.scope, QStringLiteral("Ana Lima"), QStringLiteral("ana_") + run.tag);
        // A second device of the account, so the device list has one to revoke.
        Device laptop(run.service, run.work.filePath(QStringLiteral("laptop")));
        // The first device asks for the code and the second uses it, so both end up on one
        // account.
        const auto code = test::runTask(ana.scope->apiClient().createDeviceLinkCode(*ana.scope->currentSession()));
        test::runTask(laptop.scope->session().linkDeviceByCode(code.qrPayload));
        // One conversation with one message gives the local database some content. The message
        // names the conversation by the same id, "c-1", and is inserted after it.
        auto chat = LocalConversationsCompanion::insert(QStringLiteral("c-1"), QStringLiteral("dm"));
        chat.peerUsername = std::optional<QString>(QStringLiteral("ben"));
        test::runTask(ana.scope->database().localConversations.insert(chat));
        test::runTask(ana.scope->database().localMessages.insert(
            LocalMessagesCompanion::insert("m-1", "c-1", "d-1", "See you at eight", QDateTime::currentDateTimeUtc())));
        // The order of this list matters: the uploading shot comes before the two restore shots,
        // which look for the backup it made.
        ok = test::eachShot<Shot>({{QStringLiteral("signed-in"), Shot::settings},
                                   {QStringLiteral("signed-in-security"), Shot::security},
                                   {QStringLiteral("signed-in-devices"), Shot::devices},
                                   {QStringLiteral("link-device"), Shot::link},
                                   {QStringLiteral("export-prompt"), Shot::exportPrompt},
                                   {QStringLiteral("export-uploading"), Shot::uploading},
                                   {QStringLiteral("restore-choice"), Shot::restoreChoice},
                                   {QStringLiteral("restored"), Shot::restored},
                                   {QStringLiteral("delete-account"), Shot::deletion},
                                   {QStringLiteral("privacy"), Shot::privacy}},
                                  [&](const QString& name, Shot shot, bool dark, QSize size) {
                                      return render(folder, name, shot, dark, size, ana, run.service);
                                  });
    }
    return ok ? 0 : 1;
}
