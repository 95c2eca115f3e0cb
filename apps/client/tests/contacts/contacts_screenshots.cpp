// Renders the contacts screen, a contact sheet and the add dialog in both themes at 1280 × 720 and
// 800 × 720 into PNG files, over a real SQLite file holding a few contacts, for a person to look at.
// Usage: velmor_contacts_screenshots <output folder> (run it under Xvfb or another display).
#include "velmor/test/memory_secret_store.h"
#include "../ui/screenshot_support.h"
#include "data/local/app_database.h"
#include "features/contacts/contacts_store.h"
#include "features/contacts/people_context.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace velmor;

namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

void fill(ContactsController& contacts) {
    struct Row {
        const char *id, *username, *name, *nickname, *note;
    };
    const Row rows[] = {
        {"u-01", "ann_lee", "Ann Lee", "", "Book club on Thursdays"},
        {"u-02", "jo_doe", "Jo Doe", "Coach", "Runs the Saturday training; bring the long boots and the spare whistle"},
        {"u-03", "maria_k", "Maria Kowalska", "", ""},
        {"u-04", "bo_r", "Bo Rasmussen", "Bo", ""},
        {"u-05", "zed_00", "", "", ""},
        {"u-06", "emile", "Émile Zola", "", "Met at the library"},
        {"u-07", "nine_lives", "Kit", "9 lives", ""},
        {"u-08", "carla_v", "Carla Vega", "", ""},
        {"u-09", "dan_p", "Dan Park", "Danny", "Neighbour, flat 4"},
    };
    for (const auto& r : rows)
        test::runTask(contacts.save(QString::fromUtf8(r.id), QString::fromUtf8(r.username), QString::fromUtf8(r.name),
                                    QString::fromUtf8(r.nickname), QString::fromUtf8(r.note)));
}

enum class Extra { None, Sheet, AddDialog, Empty };

bool render(const QString& folder, const QString& name, Extra extra, bool dark, QSize size) {
    QTemporaryDir data;
    test::MemorySecretStore store;
    store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
    ProviderScopeConfig config;
    config.apiBase = QStringLiteral("https://api.example.test");
    config.appDataFolder = data.path();
    config.secrets = &store;
    auto providers = std::make_unique<ProviderScope>(config);
    if (extra != Extra::Empty) fill(providers->contactsController());

    SettableSessionStateSource session(SessionStateSource::Form::SignedIn);
    test::QuietServices services;
    auto scope = std::make_unique<ShellScope>(test::shellOptions(session, services, store));
    scope->themeMode()->setMode(dark ? ThemeModeController::Mode::Dark : ThemeModeController::Mode::Light);
    providePeople(scope->context(), *providers);
    {
        QQuickView view;
        view.resize(size);
        if (!test::startShell(view, *scope, QStringLiteral("/contacts"), name)) return false;
        view.show();
        test::settle(700);
        QQuickItem* page = findItem(view.rootObject(), QStringLiteral("contactsPage"));
        if (!page) {
            std::fprintf(stderr, "%s: no contacts page\n", qPrintable(name));
            return false;
        }
        if (extra == Extra::Sheet)
            QMetaObject::invokeMethod(page, "openSheet", Q_ARG(QVariant, QVariant(QStringLiteral("u-02"))));
        if (extra == Extra::AddDialog) QMetaObject::invokeMethod(page, "openAddDialog");
        test::settle(extra == Extra::None || extra == Extra::Empty ? 100 : 600);
        if (!test::saveShot(view, folder, name, dark, size)) return false;
    }
    scope.reset();
    test::runTask(providers->dispose());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("VELMOR_UI_TEST", "true");
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    bool ok = true;
    for (bool dark : {false, true})
        for (QSize size : {QSize(1280, 720), QSize(800, 720)}) {
            ok = render(folder, QStringLiteral("contacts"), Extra::None, dark, size) && ok;
            ok = render(folder, QStringLiteral("contact-sheet"), Extra::Sheet, dark, size) && ok;
            ok = render(folder, QStringLiteral("contacts-add"), Extra::AddDialog, dark, size) && ok;
            ok = render(folder, QStringLiteral("contacts-empty"), Extra::Empty, dark, size) && ok;
        }
    return ok ? 0 : 1;
}
