#pragma once

#include <QString>

#include <exception>
#include <optional>

namespace velmor {

// One short sentence for the person about any failure an action ended with.
QString friendlyError(std::exception_ptr error);
QString friendlyError(const std::exception& error);

// True when the failure only says that the person cancelled (a closed picker, an aborted prompt).
bool isUserCancellation(std::exception_ptr error);
bool isUserCancellation(const std::exception& error);

// The sentence for a failure that is neither a service answer nor a platform error: its text with
// the leading kind words cut off, or the fallback when that is empty or too long to show.
QString friendlySentenceFromText(const QString& text);

}  // namespace velmor
