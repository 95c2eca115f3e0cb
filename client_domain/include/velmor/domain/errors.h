#pragma once

#include <exception>
#include <stdexcept>
#include <string>

class QString;

namespace velmor {

// The failures every layer throws. The message text is part of the behaviour: callers and screens
// compare and show it.
class VelmorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    explicit VelmorError(const QString& message);
    QString messageText() const;
};

// The failure's own text (not a friendly sentence); "unknown error" for what is no exception.
QString failureText(std::exception_ptr error);

// An operation was called in a state that does not allow it ("not signed in").
class StateError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// An argument was out of range or malformed.
class ArgumentError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// The operation is not available in this build or on this platform.
class UnsupportedError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

// Bytes or text from outside did not have the expected form.
class FormatError : public VelmorError {
public:
    using VelmorError::VelmorError;
};

}  // namespace velmor
