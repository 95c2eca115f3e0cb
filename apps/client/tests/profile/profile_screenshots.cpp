// Renders the conversation profile sheet (one-to-one; a group seen by its owner and by a member) and
// the report dialog in both themes at 1280 × 720 and 800 × 720 into PNG files, over a real SQLite
// file with a saved contact and a member list as the service gives it, for a person to look at.
// Usage: velmor_profile_screenshots <output folder> (run it under Xvfb or another display).
#include "../ui/screenshot_support.h"
#include "conversations/contacts_store.h"
#include "features/profile/profile_services.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/test/support.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <cstdio>

using namespace velmor;

namespace {

// Builds one record with the four keys of the service's member list. An empty name is kept as an
// empty display_name, as for zed_00 below.
OrderedJson member(const char* id, const char* username, const char* name, const char* role) {
    OrderedJson m = OrderedJson::object();
    m["id"] = id;
    m["username"] = username;
    m["display_name"] = name;
    m["role"] = role;
    return m;
}

enum class Shot { OneToOne, GroupOwner, GroupMember, Report };

// Takes one picture with its own providers, shell and window, so no state is shared with the shot
// before. Returns false when the shell does not start, the QML cannot be created or the picture is
// not saved.
bool render(const QString& folder, const QString& name, Shot shot, bool dark, QSize size) {
    test::LocalProviders providers;
    // Waits until the contact is stored, so u-02 is already a saved contact when the sheet opens
    // for that user.
    test::runTask(providers->contactsController().save("u-02", "jo_doe", "Jo Doe", QStringLiteral("Coach")));
    test::QuietShell shell(dark);

    const bool asOwner = shot == Shot::GroupOwner;
    ProfileServices profile;
    profile.contacts = &providers->contacts();
    profile.contactsController = &providers->contactsController();
    profile.blocked = &providers->blockedUsers();
    profile.blockedController = &providers->blockedUsersController();
    profile.shell = &shell.services;
    // The id decides whose view is drawn: u-01 is the owner in the list below and u-04 a plain
    // member. asOwner is captured by value because the lambda is copied along with the services.
    profile.session = [asOwner] {
        return std::optional<Session>(Session{asOwner ? "u-01" : "u-04", "me", "Me", "d", "t", false});
    };
    profile.listMembers = [](Session, QString) -> QCoro::Task<std::vector<OrderedJson>> {
        co_return std::vector<OrderedJson>{member("u-01", "ann_lee", "Ann Lee", "owner"),
                                           member("u-02", "jo_doe", "Jo Doe", "admin"),
                                           member("u-03", "maria_k", "Maria Kowalska", "member"),
                                           member("u-04", "bo_r", "Bo Rasmussen", "member"),
                                           member("u-05", "zed_00", "", "member")};
    };
    {
        // Declared after providers, shell and profile and so destroyed before them, since profile
        // holds plain pointers into the first two.
        QQuickView view;
        // Has to come before create() below, as the QML made by this engine works with these
        // services.
        provideProfileServices(view.engine(), profile);
        view.resize(size);
        if (!test::startShell(view, *shell.scope, QStringLiteral("/chats"), name)) return false;
        view.show();
        test::settle(500);
        QQmlComponent component(view.engine());
        component.setData(shot == Shot::Report ? "import Velmor\nReportUserDialog { conversationId: \"c-1\"; userId: \"u-02\"; username: \"jo_doe\" }"
                                               : "import Velmor\nPeerProfileSheet { }",
                          QUrl());
        // The caller owns what create() returns, hence the delete further down. Null means that
        // the QML did not load, and errorString() says why.
        QObject* made = component.create();
        if (!made) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(component.errorString()));
            return false;
        }
        // create() gives an item no visual parent, and without one it is not drawn. An object that
        // is not an item skips this line.
        if (auto* item = qobject_cast<QQuickItem*>(made)) item->setParentItem(view.rootObject());
        switch (shot) {
        case Shot::OneToOne:
            // Name, number and order of the arguments have to match the QML function. They go as
            // QVariant, the type of untyped QML parameters. The last two are the peer's id and
            // username.
            QMetaObject::invokeMethod(made, "open", Q_ARG(QVariant, "c-1"), Q_ARG(QVariant, "Jo Doe"), Q_ARG(QVariant, false),
                                      Q_ARG(QVariant, false), Q_ARG(QVariant, "u-02"), Q_ARG(QVariant, "jo_doe"));
            break;
        case Shot::GroupOwner:
        case Shot::GroupMember:
            // Both group shots make the same call; they differ by the session's id alone. A group
            // has no single peer, so the last two arguments are empty.
            QMetaObject::invokeMethod(made, "open", Q_ARG(QVariant, "g-1"), Q_ARG(QVariant, "Saturday training"),
                                      Q_ARG(QVariant, true), Q_ARG(QVariant, false), Q_ARG(QVariant, ""), Q_ARG(QVariant, ""));
            break;
        case Shot::Report:
            // The parent is set before open(), so that the dialog belongs to the window when it
            // appears.
            made->setProperty("parent", QVariant::fromValue(view.rootObject()));
            QMetaObject::invokeMethod(made, "open");
            // Found by objectName at any depth. If there is no such field, the dialog is drawn
            // without a reason.
            if (QObject* field = made->findChild<QObject*>(QStringLiteral("reasonField")))
                field->setProperty("text", QStringLiteral("Sends links to a fake login page"));
            break;
        }
        test::settle(700);
        // The result is kept in a variable because the object has to live until the picture is
        // taken and be deleted before the view goes.
        const bool ok = test::saveShot(view, folder, name, dark, size);
        delete made;
        return ok;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Set before the application is constructed, so that code reading it at startup already sees
    // it.
    qputenv("VELMOR_UI_TEST", "true");
    QGuiApplication app(argc, argv);
    const QString folder = test::outputFolder(argc, argv);
    if (folder.isEmpty()) return 2;
    const bool ok = test::eachShot<Shot>({{QStringLiteral("profile-dm"), Shot::OneToOne},
                                          {QStringLiteral("profile-group-owner"), Shot::GroupOwner},
                                          {QStringLiteral("profile-group-member"), Shot::GroupMember},
                                          {QStringLiteral("profile-report"), Shot::Report}},
                                         [&](const QString& name, Shot shot, bool dark, QSize size) {
                                             return render(folder, name, shot, dark, size);
                                         });
    return ok ? 0 : 1;
}
