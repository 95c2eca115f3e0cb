// Renders the contacts screen, a contact sheet and the add dialog in both themes at 1280 × 720 and
// 800 × 720 into PNG files, over a real SQLite file holding a few contacts, for a person to look at.
// Usage: velmor_contacts_screenshots <output folder> (run it under Xvfb or another display).
#include "../ui/screenshot_support.h"
#include "data/local/app_database.h"
#include "conversations/contacts_store.h"
#include "features/contacts/people_context.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/test/support.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <cstdio>

using namespace velmor;

namespace {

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
    test::LocalProviders providers;
    if (extra != Extra::Empty) fill(providers->contactsController());
    test::QuietShell shell(dark);
    providePeople(shell.scope->context(), *providers);
    {
        QQuickView view;
        view.resize(size);
        if (!test::startShell(view, *shell.scope, QStringLiteral("/contacts"), name)) return false;
        view.show();
        test::settle(700);
        QQuickItem* page = test::findItem(view.rootObject(), QStringLiteral("contactsPage"));
        if (!page) {
            std::fprintf(stderr, "%s: no contacts page\n", qPrintable(name));
            return false;
        }
        if (extra == Extra::Sheet)
            QMetaObject::invokeMethod(page, "openSheet", Q_ARG(QVariant, QVariant(QStringLiteral("u-02"))));
        if (extra == Extra::AddDialog) QMetaObject::invokeMethod(page, "openAddDialog");
        test::settle(extra == Extra::None || extra == Extra::Empty ? 100 : 600);
        return test::saveShot(view, folder, name, dark, size);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("VELMOR_UI_TEST", "true");
    QGuiApplication app(argc, argv);
    const QString folder = test::outputFolder(argc, argv);
    if (folder.isEmpty()) return 2;
    const bool ok = test::eachShot<Extra>({{QStringLiteral("contacts"), Extra::None},
                                           {QStringLiteral("contact-sheet"), Extra::Sheet},
                                           {QStringLiteral("contacts-add"), Extra::AddDialog},
                                           {QStringLiteral("contacts-empty"), Extra::Empty}},
                                          [&](const QString& name, Extra extra, bool dark, QSize size) {
                                              return render(folder, name, extra, dark, size);
                                          });
    return ok ? 0 : 1;
}
