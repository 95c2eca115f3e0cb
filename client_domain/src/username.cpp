#include "velmor/domain/username.h"

namespace velmor {

QString VelmorUsername::normalize(const QString& input) {
    QString s = input.trimmed().toLower();
    if (s.startsWith(QLatin1Char('@'))) s = s.mid(1).trimmed();
    return s;
}

bool VelmorUsername::isValid(const QString& input) { return pattern().match(normalize(input)).hasMatch(); }

const QRegularExpression& VelmorUsername::pattern() {
    static const QRegularExpression re(QStringLiteral("^[a-z0-9_]{3,32}$"));
    return re;
}

}  // namespace velmor
