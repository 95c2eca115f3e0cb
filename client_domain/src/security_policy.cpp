#include "velmor/domain/security_policy.h"

#include "velmor/build_settings.h"

namespace velmor {

const QStringList& SecurityPolicy::tlsPins() {
    static const QStringList pins = parsePins(QString::fromUtf8(build::kTlsPins));
    return pins;
}

QStringList SecurityPolicy::parsePins(const QString& setting) {
    QStringList pins;
    for (const QString& piece : setting.split(QLatin1Char(','))) {
        const QString pin = piece.trimmed();
        if (!pin.isEmpty()) pins.append(pin);
    }
    return pins;
}

}  // namespace velmor
