#pragma once

#include "features/contacts/people_services.h"

class QObject;

namespace velmor {

class ProviderScope;
class ScreenShell;

// Gives the people screens of a shell their services: the application calls providePeople once it
// has made the shell over a provider scope; a QML controller finds them through its engine's shell.
void providePeople(ScreenShell* shell, ProviderScope& scope);
void providePeople(ScreenShell* shell, PeopleServices services);
// The services for a QML-made controller; incomplete when its engine has no shell with people.
PeopleServices peopleServicesFor(const QObject* qmlObject);

}  // namespace velmor
