#pragma once

#include <QCoroTask>
#include <QString>

namespace velmor {

// The platform's local user verification. Both operations answer false on any failure; neither
// throws.
class BiometricGate {
public:
    virtual ~BiometricGate() = default;
    virtual QCoro::Task<bool> isAvailable() = 0;
    // Asks the person to prove who they are, telling them why with `reason`.
    virtual QCoro::Task<bool> authenticate(QString reason) = 0;
};

}  // namespace velmor
