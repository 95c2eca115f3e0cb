#include "features/profile/profile_services.h"

#include "config/run_config.h"
#include "features/common/screen_scope.h"
#include "features/profile/report_mail.h"
#include "network/api_client.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "providers/session_controller.h"
#include "features/common/screen_shell.h"

#include <QHash>
#include <QPointer>
#include <QQmlEngine>

namespace velmor {

std::optional<QString> ProfileServices::ownUserId() const {
    if (!session) return std::nullopt;
    const std::optional<Session> current = session();
    if (!current) return std::nullopt;
    return current->userId;
}

ProfileServices profileServicesOf(ProviderScope& scope, ScreenShell* shell) {
    ProviderScope* s = &scope;
    ProfileServices services;
    services.contacts = &scope.contacts();
    services.contactsController = &scope.contactsController();
    services.blocked = &scope.blockedUsers();
    services.blockedController = &scope.blockedUsersController();
    services.session = [s] { return s->currentSession(); };
    services.listMembers = [s](Session session, QString id) {
        return s->apiClient().listConversationMembers(std::move(session), std::move(id));
    };
    services.addMember = [s](Session session, QString id, QString username) {
        return s->apiClient().addConversationMember(std::move(session), std::move(id), std::move(username));
    };
    services.removeMember = [s](Session session, QString id, QString userId) {
        return s->apiClient().removeConversationMember(std::move(session), std::move(id), std::move(userId));
    };
    services.setMemberRole = [s](Session session, QString id, QString userId, QString role) {
        return s->apiClient().setConversationMemberRole(std::move(session), std::move(id), std::move(userId),
                                                        std::move(role));
    };
    services.renameConversation = [s](QString id, QString title) {
        return s->messaging().renameConversation(std::move(id), std::move(title));
    };
    services.uploadConversationPhoto = [s](QString id, QByteArray bytes, QString type) {
        return s->messaging().uploadConversationPhoto(std::move(id), std::move(bytes), std::move(type));
    };
    services.removeConversationPhoto = [s](QString id) { return s->messaging().removeConversationPhoto(std::move(id)); };
    services.conversationHasPhoto = [s](QString id) -> QCoro::Task<bool> {
        auto reading = s->conversationAvatarBytes(id).get();
        const ProviderScope::OptionalBytes bytes = co_await reading;
        co_return bytes.has_value();
    };
    services.updateDisplayName = [s](QString name) { return s->session().updateDisplayName(std::move(name)); };
    services.launcher = std::make_shared<DesktopUrlLauncher>();
    services.supportAddress = kSupportEmail();
    if (shell) {
        QPointer<QObject> guard(shell->shellObject());
        services.shell = shell->services();
        services.navigate = [guard, shell](const QString& location) {
            if (guard) shell->go(location);
        };
    }
    return services;
}

namespace {

QHash<const QQmlEngine*, ProfileServices>& provided() {
    static QHash<const QQmlEngine*, ProfileServices> map;
    return map;
}

}  // namespace

void provideProfileServices(QQmlEngine* engine, ProfileServices services) {
    if (!engine) return;
    const bool first = !provided().contains(engine);
    provided().insert(engine, std::move(services));
    if (first) QObject::connect(engine, &QObject::destroyed, [engine] { provided().remove(engine); });
}

ProfileServices profileServicesFor(const QObject* qmlObject) {
    QQmlEngine* engine = qmlEngine(qmlObject);
    if (engine && provided().contains(engine)) return provided().value(engine);
    ProviderScope* scope = screenScopeOf(qmlObject);
    if (!scope) return {};
    ScreenShell* shell = screenShellOf(engine);
    return profileServicesOf(*scope, shell);
}

}  // namespace velmor
