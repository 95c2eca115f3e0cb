#include "velmor/domain/errors.h"

#include <QString>

namespace velmor {

VelmorError::VelmorError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString VelmorError::messageText() const { return QString::fromUtf8(what()); }

QString failureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

}  // namespace velmor
