#include "providers/messaging_controller.h"

#include <QPointer>

namespace velmor {

MessagingController::MessagingController(ProviderScope& scope, QObject* parent) : QObject(parent), m_scope(scope) {}

MessagingController::~MessagingController() = default;

void MessagingController::publish(const MessagingState& state) {
    if (state == m_state) return;
    m_state = state;
    emit stateChanged();
}

QCoro::Task<void> MessagingController::start(Session session) {
    QPointer<MessagingController> self(this);
    auto stopping = stop();
    co_await stopping;
    if (!self) co_return;
    m_runSession = session;
    m_started = true;
}

QCoro::Task<void> MessagingController::stop() {
    m_started = false;
    m_runSession.reset();
    publish(MessagingState{});
    co_return;
}

}  // namespace velmor
