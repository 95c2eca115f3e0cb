#pragma once

#include "providers/session_controller.h"
#include "providers/session_state_source.h"

#include <QPointer>

namespace velmor {

// The session controller's state as the shell reads it.
class SessionStateBridge final : public SessionStateSource {
    Q_OBJECT
public:
    explicit SessionStateBridge(SessionController& controller, QObject* parent = nullptr);
    Form form() const override;

private:
    QPointer<SessionController> m_controller;
};

}  // namespace velmor
