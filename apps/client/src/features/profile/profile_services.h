#pragma once

#include "network/session.h"
#include "velmor/domain/text.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QQmlEngine;

namespace velmor {

class BlockedUsers;
class BlockedUsersController;
class ContactsController;
class ContactsStore;
class ProviderScope;
class ScreenShell;
class ShellServices;
class UrlLauncher;

// What the profile sheet, the report dialog and the display-name dialog work with. In the
// application they come from the provider scope and the shell; a test hands in its own.
struct ProfileServices {
    ContactsStore* contacts = nullptr;
    ContactsController* contactsController = nullptr;
    BlockedUsers* blocked = nullptr;
    BlockedUsersController* blockedController = nullptr;
    // The current session; none while signed out.
    std::function<std::optional<Session>()> session;
    std::function<QCoro::Task<std::vector<OrderedJson>>(Session, QString)> listMembers;
    std::function<QCoro::Task<void>(Session, QString, QString)> addMember;        // conversation, username
    std::function<QCoro::Task<void>(Session, QString, QString)> removeMember;     // conversation, user id
    std::function<QCoro::Task<void>(Session, QString, QString, QString)> setMemberRole;  // conversation, user id, role
    std::function<QCoro::Task<void>(QString, QString)> renameConversation;
    std::function<QCoro::Task<void>(QString, QByteArray, QString)> uploadConversationPhoto;
    std::function<QCoro::Task<void>(QString)> removeConversationPhoto;
    // Whether the conversation's picture has a value (read now).
    std::function<QCoro::Task<bool>(QString)> conversationHasPhoto;
    std::function<QCoro::Task<void>(QString)> updateDisplayName;
    std::function<void(QString)> navigate;
    ShellServices* shell = nullptr;
    std::shared_ptr<UrlLauncher> launcher;
    QString supportAddress;

    std::optional<QString> ownUserId() const;
};

// The services of a provider scope; `shell`, when given, adds navigation and the transient bar.
ProfileServices profileServicesOf(ProviderScope& scope, ScreenShell* shell = nullptr);
// Services given to the controllers of one engine instead of its provider scope's (a tool or a test
// that renders the sheet over its own data).
void provideProfileServices(QQmlEngine* engine, ProfileServices services);
// For a QML-made controller: the services provided for its engine, else its engine's provider scope
// and shell; empty when it has neither.
ProfileServices profileServicesFor(const QObject* qmlObject);

}  // namespace velmor
