#pragma once

#include <QString>

namespace velmor {

// A byte count as megabytes: "2 MB", "1.5 MB" (one decimal unless whole).
QString formatMb(qint64 bytes);

}  // namespace velmor
