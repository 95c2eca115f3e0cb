#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace velmor {

// Text values by text key, kept secret on this device. Operations run one at a time in call order.
class VelmorSecretStore {
public:
    virtual ~VelmorSecretStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Nothing as the value removes the key.
    virtual QCoro::Task<void> write(QString key, std::optional<QString> value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;  // `delete`
    virtual QCoro::Task<void> deleteAll() = 0;
};

}  // namespace velmor

namespace velmor {
// The one store of the process (the encrypted vault of the application library).
VelmorSecretStore& createVelmorSecureStorage();
}  // namespace velmor
