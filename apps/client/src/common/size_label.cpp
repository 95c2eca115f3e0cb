#include "common/size_label.h"

#include <cmath>

namespace velmor {

QString formatMb(qint64 bytes) {
    const double m = static_cast<double>(bytes) / 1048576.0;
    if (m == std::floor(m)) return QString::number(static_cast<qint64>(m)) + QStringLiteral(" MB");
    return QString::number(m, 'f', 1) + QStringLiteral(" MB");
}

}  // namespace velmor
