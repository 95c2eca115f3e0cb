#include "features/contacts/people_context.h"

#include "features/contacts/contacts_store.h"
#include "network/api_client.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "ui/shell_context.h"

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

QHash<const ShellContext*, PeopleServices>& provided() {
    static QHash<const ShellContext*, PeopleServices> map;
    return map;
}

void addShell(PeopleServices& services, ShellContext* shell) {
    if (!shell) return;
    QPointer<ShellContext> guard(shell);
    services.shell = shell->services();
    services.navigate = [guard](const QString& location) {
        if (guard) guard->router()->go(location);
    };
}

}  // namespace

PeopleServices peopleServicesOf(ProviderScope& scope, ShellContext* shell) {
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

void providePeople(ShellContext* shell, ProviderScope& scope) { providePeople(shell, peopleServicesOf(scope, shell)); }

void providePeople(ShellContext* shell, PeopleServices services) {
    if (!shell) return;
    if (!services.shell) addShell(services, shell);
    const bool first = !provided().contains(shell);
    provided().insert(shell, std::move(services));
    if (first) QObject::connect(shell, &QObject::destroyed, [shell] { provided().remove(shell); });
}

PeopleServices peopleServicesFor(const QObject* qmlObject) {
    QQmlEngine* engine = qmlEngine(qmlObject);
    if (!engine) return {};
    ShellContext* shell = ShellContext::create(engine, nullptr);
    if (!shell) return {};
    return provided().value(shell);
}

}  // namespace velmor
