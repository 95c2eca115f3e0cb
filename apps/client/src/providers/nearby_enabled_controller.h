#pragma once

#include "velmor/domain/serial_queue.h"

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace velmor {

class ProviderScope;

// The permission gate before Nearby starts; this platform asks nothing.
QCoro::Task<bool> ensureNearbyBlePermissions();

// The Nearby switch: turns the whole nearby stack on (discovery, radio, mesh transport attached to
// the messaging engine, identity beacon) and off. Calls run one at a time, in call order. It goes
// off by itself when the account signs out or changes, so no beacon carries a previous account.
class NearbyEnabledController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    explicit NearbyEnabledController(ProviderScope& scope, QObject* parent = nullptr);
    ~NearbyEnabledController() override;

    bool enabled() const { return m_state; }
    bool busy() const { return m_pending > 0; }

    // Switching on never fails: any failure ends off. Switching off stops what it can.
    QCoro::Task<void> setEnabled(bool wanted);

signals:
    void stateChanged();
    void busyChanged();

private:
    QCoro::Task<void> switchOn();
    QCoro::Task<void> switchOff();
    // Every step runs, whatever the ones before it did; true when all succeeded.
    QCoro::Task<bool> tearDown();
    void setState(bool on);
    void onSessionChanged();

    ProviderScope& m_scope;
    SerialQueue m_queue;
    bool m_state = false;
    int m_pending = 0;
    // The account the stack was switched on for.
    std::optional<QString> m_userId;
};

}  // namespace velmor
