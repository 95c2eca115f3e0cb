#include "features/common/screen_scope.h"

#include <QQmlEngine>
#include <QVariant>

namespace velmor {

namespace {
constexpr const char* kScopeProperty = "_velmorScreenScope";
}

void provideScreenScope(QQmlEngine* engine, ProviderScope* scope) {
    if (engine) engine->setProperty(kScopeProperty, QVariant::fromValue(static_cast<void*>(scope)));
}

ProviderScope* screenScopeOf(const QObject* qmlObject) {
    QQmlEngine* engine = qmlObject ? qmlEngine(qmlObject) : nullptr;
    if (!engine) return nullptr;
    return static_cast<ProviderScope*>(engine->property(kScopeProperty).value<void*>());
}

}  // namespace velmor
