#include "ui/home_shell.h"

#include "conversations/conversation_prefs.h"
#include "common/shell_services.h"
#include "ui/velmor_router.h"

#include <QVariantMap>

namespace velmor {

HomeShellController::HomeShellController(VelmorRouter* router, ShellServices* services, QObject* parent)
    : QObject(parent), m_router(router), m_services(services) {}

QVariantList HomeShellController::destinations() const {
    auto dest = [](const char* label, const QString& tooltip, const char* icon) {
        return QVariantMap{{QStringLiteral("label"), QString::fromUtf8(label)},
                           {QStringLiteral("tooltip"), tooltip},
                           {QStringLiteral("icon"), QString::fromUtf8(icon)}};
    };
    return {dest("Chats", QStringLiteral("Your messages"), "chat_bubble"),
            dest("Contacts", QStringLiteral("People you saved"), "contacts"),
            dest("Nearby", QStringLiteral("Chat without internet when people are close"), "radar"),
            dest("Settings", QStringLiteral("Account, devices, and privacy"), "settings")};
}

void HomeShellController::tap(int index) {
    if (!m_router) return;
    if (index != m_router->branch() && m_services) m_services->selectionClick();
    m_router->goBranch(index);
}

void HomeShellController::noteRoutePath(const QString& path) { ViewingConversation::setRoutePath(path); }

}  // namespace velmor
