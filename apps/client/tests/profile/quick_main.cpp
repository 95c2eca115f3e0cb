// Qt Quick tests of the profile sheet, the report dialog and the display-name dialog: one engine,
// shell and provider scope per test file over a real SQLite file; the member list and the URL
// launcher are the fixture's, so a test sets the own role and what the launcher answers.
#include "velmor/test/memory_secret_store.h"
#include "../ui/shell_support.h"
#include "features/profile/profile_services.h"
#include "features/profile/report_mail.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/test/support.h"

#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>
#include <stdexcept>

namespace velmor::test {

// Gives the QML tests a real provider scope and shell with a scripted outside world. The fixture
// wires the contact and blocking stores to the database in its temporary folder, while member
// list, role changes, removals, display name and launcher are its own callbacks. A test sets the
// role or launcher answer, works the UI, and then reads the recorded messages, calls and launches.
// Those callbacks only record, so a role change or removal does not alter the next member list.
class ProfileFixture;

class FixtureLauncher final : public UrlLauncher {
public:
    // 1 opened, 0 not opened, -1 fails.
    int answer = 1;
    QList<QByteArray> links;
    QCoro::Task<bool> launch(QByteArray link) override {
        // The link is noted before the answer is looked at, so refused and failing launches count
        // too. The exception reaches whoever awaits the task.
        links << link;
        if (answer < 0) throw std::runtime_error("no handler");
        co_return answer == 1;
    }
};

class ProfileFixture : public QObject {
    Q_OBJECT
public:
    explicit ProfileFixture(QQmlEngine* engine) {
        // Filled before the provider scope and the shell get the store, so both start with the
        // value there.
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        ProviderScopeConfig config;
        config.apiBase = QStringLiteral("https://api.example.test");
        config.appDataFolder = folder.path();
        config.secrets = &store;
        providers = std::make_unique<ProviderScope>(config);
        scope = std::make_unique<ShellScope>(shellOptions(session, services, store));
        scope->context()->attach(engine);

        ProfileServices s;
        s.contacts = &providers->contacts();
        s.contactsController = &providers->contactsController();
        s.blocked = &providers->blockedUsers();
        s.blockedController = &providers->blockedUsersController();
        s.shell = &services;
        s.session = [] { return std::optional<Session>(Session{"u-me", "me_me", "Me", "d", "t", false}); };
        // The role is read on each load, so a change counts from the next one. There is one owner
        // as long as the own role is valid: with "owner" for the user, olga becomes admin;
        // otherwise she is the owner.
        s.listMembers = [this](Session, QString) -> QCoro::Task<std::vector<OrderedJson>> {
            auto row = [](const char* id, const char* username, const std::string& role) {
                OrderedJson m = OrderedJson::object();
                m["id"] = id;
                m["username"] = username;
                m["display_name"] = std::string(username) + " name";
                m["role"] = role;
                return m;
            };
            const std::string own = ownRole.toStdString();
            co_return std::vector<OrderedJson>{row("u-o", "olga", own == "owner" ? "admin" : "owner"),
                                               row("u-me", "me_me", own == "owner" ? "owner" : own),
                                               row("u-c", "carl", "member")};
        };
        s.setMemberRole = [this](Session, QString, QString userId, QString role) -> QCoro::Task<void> {
            calls << QStringLiteral("role ") + userId + " " + role;
            co_return;
        };
        s.removeMember = [this](Session, QString, QString userId) -> QCoro::Task<void> {
            calls << QStringLiteral("remove ") + userId;
            co_return;
        };
        s.updateDisplayName = [this](QString name) -> QCoro::Task<void> {
            calls << QStringLiteral("name ") + name;
            co_return;
        };
        s.launcher = launcher;
        s.supportAddress = QStringLiteral("support@example.org");
        provideProfileServices(engine, s);
    }
    // The shell goes first, then dispose() runs to its end while the store and the folder with the
    // database still exist.
    ~ProfileFixture() override {
        scope.reset();
        runTask(providers->dispose());
    }

    Q_INVOKABLE void setOwnRole(const QString& role) { ownRole = role; }
    Q_INVOKABLE void setLaunchAnswer(int answer) { launcher->answer = answer; }
    Q_INVOKABLE int launches() const { return static_cast<int>(launcher->links.size()); }
    Q_INVOKABLE QStringList messages() const { return services.messages; }
    // Returns the calls and empties the list, so each read covers only what happened since the
    // last one.
    Q_INVOKABLE QStringList takeCalls() {
        QStringList out = calls;
        calls.clear();
        return out;
    }
    // Clears the records only; the own role and the launcher's answer stay as set.
    Q_INVOKABLE void clear() {
        services.messages.clear();
        launcher->links.clear();
        calls.clear();
    }

    // Folder and store are declared before the providers that use them, and so are destroyed after
    // them.
    QTemporaryDir folder;
    MemorySecretStore store;
    RecordingServices services;
    SettableSessionStateSource session{SessionStateSource::Form::SignedIn};
    std::unique_ptr<ProviderScope> providers;
    std::unique_ptr<ShellScope> scope;
    // Made here and not in the constructor body, which already passes it on to the services.
    std::shared_ptr<FixtureLauncher> launcher = std::make_shared<FixtureLauncher>();
    QString ownRole = QStringLiteral("member");
    QStringList calls;
};

class Setup : public QuickTestSetup {
public:
    Setup() : QuickTestSetup(QStringLiteral("Fixture"), [](QQmlEngine* engine) -> QObject* { return new ProfileFixture(engine); }) {}
};

}  // namespace velmor::test

// The macro supplies main. The moc output is included below it because a Q_OBJECT class is
// declared in this .cpp file.
QUICK_TEST_MAIN_WITH_SETUP(velmor_profile, velmor::test::Setup)

#include "quick_main.moc"
