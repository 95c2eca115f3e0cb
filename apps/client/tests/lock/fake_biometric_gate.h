#pragma once

#include "lock/biometric_gate.h"
#include "velmor/domain/errors.h"

#include <QCoroSignal>
#include <QObject>
#include <QStringList>

#include <deque>
#include <optional>

namespace velmor::test {

// A verification that answers as the test says: from a queue of answers at once, or, with an
// empty queue, when the test calls `answer` (the prompt stays open until then).
class FakeBiometricGate : public QObject, public BiometricGate {
    Q_OBJECT
public:
    bool available = true;
    bool throwOnAuthenticate = false;
    std::deque<bool> answers;
    QStringList reasons;  // every prompt opened, in order
    int availabilityAsked = 0;

    QCoro::Task<bool> isAvailable() override {
        ++availabilityAsked;
        co_return available;
    }
    QCoro::Task<bool> authenticate(QString reason) override {
        reasons << reason;
        if (throwOnAuthenticate) throw StateError(QStringLiteral("plugin missing"));
        if (!answers.empty()) {
            const bool a = answers.front();
            answers.pop_front();
            co_return a;
        }
        ++m_waiting;
        const bool passed = co_await qCoro(this, &FakeBiometricGate::answered);
        co_return passed;
    }
    int waiting() const { return m_waiting; }
    Q_INVOKABLE void answer(bool passed) {
        m_waiting = 0;
        emit answered(passed);
    }

signals:
    void answered(bool passed);

private:
    int m_waiting = 0;
};

}  // namespace velmor::test
