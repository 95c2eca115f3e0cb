#pragma once

#include <QRegularExpression>
#include <QString>

namespace velmor {

class VelmorUsername {
public:
    VelmorUsername() = delete;

    // Trim, lower-case, then drop one leading "@" and trim again.
    static QString normalize(const QString& input);
    static bool isValid(const QString& input);
    static const QRegularExpression& pattern();
};

}  // namespace velmor
