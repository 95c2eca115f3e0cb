#pragma once

class QObject;
class QQmlEngine;

namespace velmor {

class ProviderScope;

// The provider scope that the screens of one QML engine work over. The entry (or a test) provides
// it before loading any screen; a screen controller made by QML reads it when its item is complete.
void provideScreenScope(QQmlEngine* engine, ProviderScope* scope);
// Null when the object was not made by an engine that has a scope.
ProviderScope* screenScopeOf(const QObject* qmlObject);

}  // namespace velmor
