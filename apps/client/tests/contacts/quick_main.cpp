// Qt Quick tests of the contacts screens: each test file gets its own engine, shell and provider
// scope over a real SQLite file in a temporary folder (signed out: the saved contacts are local).
#include "velmor/test/memory_secret_store.h"
#include "../ui/shell_support.h"
#include "data/local/app_database.h"
#include "conversations/contacts_store.h"
#include "features/contacts/people_context.h"
#include "providers/provider_scope.h"
#include "ui/app_startup.h"
#include "velmor/test/support.h"

#include <QQmlContext>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include <memory>

namespace velmor::test {

// What a test file steers: the saved contacts, and what the screens told the shell.
class ContactsFixture : public QObject {
    Q_OBJECT
public:
    explicit ContactsFixture(QQmlEngine* engine) {
        store.values.insert(QStringLiteral("seen"), QStringLiteral("1"));
        ProviderScopeConfig config;
        config.apiBase = QStringLiteral("https://api.example.test");
        config.appDataFolder = folder.path();
        config.secrets = &store;
        config.clock = clock;
        providers = std::make_unique<ProviderScope>(config);
        scope = std::make_unique<ShellScope>(shellOptions(session, services, store));
        scope->context()->attach(engine);
        PeopleServices people = peopleServicesOf(*providers, scope->context());
        people.navigate = [this](const QString& location) { navigated << location; };
        providePeople(scope->context(), people);
    }
    ~ContactsFixture() override {
        scope.reset();
        runTask(providers->dispose());
    }

    Q_INVOKABLE bool save(const QString& id, const QString& username, const QString& name, const QString& nickname,
                          const QString& note) {
        return runTask(providers->contactsController().save(id, username, name, nickname, note));
    }
    Q_INVOKABLE void remove(const QString& id) { runTask(providers->contactsController().remove(id)); }
    Q_INVOKABLE QString nickname(const QString& id) {
        const auto row = runTask(providers->database().localContacts.selectByKey(id));
        return row ? row->nickname : QStringLiteral("<none>");
    }
    Q_INVOKABLE bool saved(const QString& id) { return runTask(providers->database().localContacts.selectByKey(id)).has_value(); }
    // The watched contacts equal the table (every write so far has reached the watchers).
    Q_INVOKABLE bool storeMatchesDatabase() {
        ContactsStore& watched = providers->contacts();
        if (!watched.loaded()) return false;
        const auto rows = runTask(
            providers->database().localContacts.select(SqlSelect().orderBy(LocalContactsTable::username.asc())));
        return rows == watched.contacts();
    }
    Q_INVOKABLE QStringList messages() const { return services.messages; }
    Q_INVOKABLE QStringList copied() const { return services.copied; }
    Q_INVOKABLE QStringList navigatedTo() const { return navigated; }

    QTemporaryDir folder;
    MemorySecretStore store;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RecordingServices services;
    SettableSessionStateSource session{SessionStateSource::Form::SignedIn};
    std::unique_ptr<ProviderScope> providers;
    std::unique_ptr<ShellScope> scope;
    QStringList navigated;
};

class Setup : public QuickTestSetup {
public:
    Setup() : QuickTestSetup(QStringLiteral("Fixture"), [](QQmlEngine* engine) -> QObject* { return new ContactsFixture(engine); }) {}
};

}  // namespace velmor::test

QUICK_TEST_MAIN_WITH_SETUP(velmor_contacts, velmor::test::Setup)

#include "quick_main.moc"
