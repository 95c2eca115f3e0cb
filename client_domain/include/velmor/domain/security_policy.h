#pragma once

#include <QString>
#include <QStringList>

namespace velmor {

class SecurityPolicy {
public:
    SecurityPolicy() = delete;

    // The pins of this build (VELMOR_TLS_PINS).
    static const QStringList& tlsPins();
    // Comma-separated list: pieces trimmed, empty ones dropped, order kept.
    static QStringList parsePins(const QString& setting);
};

}  // namespace velmor
