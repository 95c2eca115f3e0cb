#include "features/contacts/people_context.h"

#include "conversations/contacts_store.h"
#include "network/api_client.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "features/common/screen_shell.h"

#include <QHash>
#include <QPointer>
#include <QQmlEngine>

namespace velmor {

std::optional<QString> PeopleServices::ownUserId() const {
    if (!session) return std::nullopt;
    const std::optional<Session> current = session();
    if (!current) return std::nullopt;
    return current->userId;
}

namespace {

QHash<const QObject*, PeopleServices>& provided() {
    static QHash<const QObject*, PeopleServices> map;
    return map;
}

void addShell(PeopleServices& services, ScreenShell* shell) {
    if (!shell) return;
    QPointer<QObject> guard(shell->shellObject());
    services.shell = shell->services();
    services.navigate = [guard, shell](const QString& location) {
        if (guard) shell->go(location);
    };
}

}  // namespace

PeopleServices peopleServicesOf(ProviderScope& scope, ScreenShell* shell) {
    ProviderScope* s = &scope;
    PeopleServices services;
    services.contacts = &scope.contacts();
    services.contactsController = &scope.contactsController();
    services.session = [s] { return s->currentSession(); };
    services.searchUsers = [s](Session session, QString query) {
        return s->apiClient().searchUsers(std::move(session), std::move(query));
    };
    services.startDm = [s](QString username) { return s->messaging().startDm(std::move(username)); };
    services.clock = scope.clock();
    addShell(services, shell);
    return services;
}

void providePeople(ScreenShell* shell, ProviderScope& scope) { providePeople(shell, peopleServicesOf(scope, shell)); }

void providePeople(ScreenShell* shell, PeopleServices services) {
    if (!shell) return;
    if (!services.shell) addShell(services, shell);
    const QObject* key = shell->shellObject();
    const bool first = !provided().contains(key);
    provided().insert(key, std::move(services));
    if (first) QObject::connect(key, &QObject::destroyed, [key] { provided().remove(key); });
}

PeopleServices peopleServicesFor(const QObject* qmlObject) {
    QQmlEngine* engine = qmlEngine(qmlObject);
    if (!engine) return {};
    ScreenShell* shell = screenShellOf(engine);
    if (!shell) return {};
    return provided().value(shell->shellObject());
}

}  // namespace velmor
