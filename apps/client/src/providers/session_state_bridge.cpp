#include "providers/session_state_bridge.h"

#include <variant>

namespace velmor {

SessionStateBridge::SessionStateBridge(SessionController& controller, QObject* parent)
    : SessionStateSource(parent), m_controller(&controller) {
    connect(&controller, &SessionController::stateChanged, this, &SessionStateSource::changed);
}

SessionStateSource::Form SessionStateBridge::form() const {
    if (!m_controller) return Form::SignedOut;
    struct Visitor {
        Form operator()(const session_state::Loading&) const { return Form::Loading; }
        Form operator()(const session_state::SignedOut&) const { return Form::SignedOut; }
        Form operator()(const session_state::SignedIn&) const { return Form::SignedIn; }
        Form operator()(const session_state::Error&) const { return Form::Error; }
    };
    return std::visit(Visitor{}, m_controller->state());
}

}  // namespace velmor
