#pragma once

#include "network/session.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace velmor {

class ProviderScope;

// What the screens watch of the messaging engine.
struct MessagingState {
    bool connected = false;
    std::optional<QString> lastError;

    // Keeps `connected`; the error becomes none when `clearError`, else the given one.
    MessagingState copyWith(std::optional<QString> error = std::nullopt, bool clearError = false) const {
        MessagingState s = *this;
        s.lastError = clearError ? std::nullopt : error;
        return s;
    }
    bool operator==(const MessagingState&) const = default;
};

// The messaging engine of the scope. Reaches the other services through the scope at use time.
class MessagingController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool connected READ connected NOTIFY stateChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY stateChanged)
public:
    explicit MessagingController(ProviderScope& scope, QObject* parent = nullptr);
    ~MessagingController() override;

    const MessagingState& state() const { return m_state; }
    bool connected() const { return m_state.connected; }
    QString lastErrorText() const { return m_state.lastError.value_or(QString()); }

    // Starts the cloud side for `session` (stopping a run before).
    QCoro::Task<void> start(Session session);
    // Stops the cloud side.
    QCoro::Task<void> stop();

    // Between a start and the next stop.
    bool isStarted() const { return m_started; }
    // The session of the current run.
    const std::optional<Session>& runSession() const { return m_runSession; }

signals:
    void stateChanged();

protected:
    void publish(const MessagingState& state);
    ProviderScope& scope() const { return m_scope; }

private:
    ProviderScope& m_scope;
    MessagingState m_state;
    bool m_started = false;
    std::optional<Session> m_runSession;
};

}  // namespace velmor
