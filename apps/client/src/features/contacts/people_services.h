#pragma once

#include "network/api_models.h"
#include "network/session.h"
#include "velmor/domain/clock.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace velmor {

class ContactsController;
class ContactsStore;
class ProviderScope;
class ScreenShell;
class ShellServices;

// What the people screens work with. In the application they come from the provider scope and the
// shell (people_context.h); a test hands in its own.
struct PeopleServices {
    ContactsStore* contacts = nullptr;
    ContactsController* contactsController = nullptr;
    // The current session; none while signed out.
    std::function<std::optional<Session>()> session;
    std::function<QCoro::Task<QList<UserSearchHit>>(Session, QString)> searchUsers;
    // Opens (or finds) the one-to-one chat with a username; gives its conversation id.
    std::function<QCoro::Task<QString>(QString)> startDm;
    std::function<void(QString)> navigate;
    ShellServices* shell = nullptr;
    std::shared_ptr<Clock> clock;

    bool complete() const { return contacts && contactsController && clock; }
    std::optional<QString> ownUserId() const;
};

// The services of a provider scope (contacts, session, user search, chats); `shell`, when given,
// adds navigation and the transient bar.
PeopleServices peopleServicesOf(ProviderScope& scope, ScreenShell* shell = nullptr);

}  // namespace velmor
