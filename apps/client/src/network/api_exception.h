#pragma once

#include "velmor/domain/errors.h"

#include <QString>

#include <exception>

namespace velmor {

class HttpClientError;

// A failure of a service call: the HTTP status (0 when no answer arrived), the service's error code
// ("http_error" when it names none) and a message.
class ApiException : public VelmorError {
public:
    ApiException(int statusCode, QString code, QString message);

    int statusCode() const { return m_statusCode; }
    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }

private:
    int m_statusCode;
    QString m_code;
    QString m_message;
};

// The ApiException of a failure of the HTTP client (reads the service's {"error": {"code",
// "message"}} body when there is one). A "code" or "message" that is not text fails with a
// FormatError.
ApiException mapApiError(const HttpClientError& error);
// Rethrows `error`, turned into an ApiException when it is a failure of the HTTP client and
// unchanged otherwise.
[[noreturn]] void rethrowMapped(std::exception_ptr error);

// True exactly for a 409 whose code is "duplicate" or "conflict": the service already has it.
bool isDuplicateEnvelopeError(std::exception_ptr error);

}  // namespace velmor
