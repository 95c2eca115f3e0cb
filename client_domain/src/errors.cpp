#include "velmor/domain/errors.h"

#include <QString>

namespace velmor {

VelmorError::VelmorError(const QString& message) : std::runtime_error(message.toStdString()) {}

QString VelmorError::messageText() const { return QString::fromUtf8(what()); }

}  // namespace velmor
