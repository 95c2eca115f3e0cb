#include "network/api_exception.h"

#include "network/http_client.h"
#include "velmor/domain/text.h"

namespace velmor {

ApiException::ApiException(int statusCode, QString code, QString message)
    : VelmorError(message), m_statusCode(statusCode), m_code(std::move(code)), m_message(std::move(message)) {}

namespace {
const QString kConflictHint = QStringLiteral(
    ". Pick a new username, or verify email/phone and use Link this device if the account already exists.");

// A member that is present (and not null) must be text.
std::optional<QString> errorText(const OrderedJson& error, const char* key) {
    auto it = error.find(key);
    if (it == error.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw FormatError(QStringLiteral("error \"%1\" in the answer is not text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get_ref<const std::string&>());
}
}  // namespace

ApiException mapApiError(const HttpClientError& error) {
    const int status = error.statusCode();
    QString message = error.messageText();
    if (message.isEmpty()) message = QStringLiteral("Request failed");
    QString code = QStringLiteral("http_error");

    if (auto body = parseJsonObject(error.body())) {
        auto it = body->find("error");
        if (it != body->end() && it->is_object()) {
            if (auto c = errorText(*it, "code"); c && !c->trimmed().isEmpty()) code = *c;
            if (auto m = errorText(*it, "message")) {
                const QString trimmed = m->trimmed();
                if (!trimmed.isEmpty()) message = trimmed;
            }
        }
    }
    if (status == 409 && code == QLatin1String("conflict")) message += kConflictHint;
    return ApiException(status, code, message);
}

void rethrowMapped(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpClientError& e) {
        throw mapApiError(e);
    }
}

bool isDuplicateEnvelopeError(std::exception_ptr error) {
    try {
        rethrowMapped(error);
    } catch (const ApiException& e) {
        return e.statusCode() == 409 &&
               (e.code() == QLatin1String("duplicate") || e.code() == QLatin1String("conflict"));
    } catch (...) {
    }
    return false;
}

}  // namespace velmor
