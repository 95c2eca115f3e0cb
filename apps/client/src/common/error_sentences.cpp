/*
 * Turns a failure into one sentence fit for the screen and recognises failures that merely report
 * a cancellation. The exception_ptr overloads rethrow to reach the std::exception and pass it to
 * the reference overloads. A service error is worded by its status and code; any other error is
 * worded from its own text, cleaned and limited in length.
 */
#include "common/error_sentences.h"

#include "channels/messenger.h"
#include "network/api_exception.h"
#include "velmor/domain/errors.h"

#include <array>

namespace velmor {

namespace {

const QString kSomethingWrong = QStringLiteral("Something went wrong. Try again.");
constexpr qsizetype kMaxSentenceLength = 180;

// Text of a service failure: the service's own words when it sent any, else ours.
QString messageElse(const QString& serviceMessage, const QString& fallback) {
    return serviceMessage.isEmpty() ? fallback : serviceMessage;
}

// The first match wins, so status 429 gives the rate-limit wording whatever the code says. Some
// cases prefer the service's own message; others, such as "sms_unavailable", use a fixed sentence
// and ignore it.
QString sentenceForApi(const ApiException& e) {
    const QString message = e.message().trimmed();
    const QString& code = e.code();
    if (e.statusCode() == 429 || code == QLatin1String("rate_limit"))
        return messageElse(message, QStringLiteral("You\u2019re sending too quickly. Try again in a moment."));
    if (code == QLatin1String("oauth_not_enabled") || code == QLatin1String("oauth_verifier_missing"))
        return QStringLiteral("Sign in with Apple or Google isn\u2019t available yet.");
    if (code == QLatin1String("invalid_token"))
        return QStringLiteral("That sign-in expired. Try Apple or Google again.");
    if (code == QLatin1String("confirmation_required") || code == QLatin1String("confirmation_mismatch"))
        return messageElse(message, QStringLiteral("Type your username exactly to delete the account."));
    if (code == QLatin1String("sms_unavailable"))
        return QStringLiteral("Phone sign-in isn\u2019t available yet. Use email.");
    if (code == QLatin1String("email_failed") || code == QLatin1String("sms_failed"))
        return messageElse(message, QStringLiteral("Couldn\u2019t send the code. Try again in a moment."));
    return messageElse(message, kSomethingWrong);
}

// The project's own errors carry their text as a QString; for other exceptions what() is read as
// UTF-8.
QString textOf(const std::exception& error) {
    if (const auto* v = dynamic_cast<const VelmorError*>(&error)) return v->messageText();
    return QString::fromUtf8(error.what());
}

// Matches parts of words in lower case, so "Canceled", "cancelled" and "Aborted" are all found.
bool hitsCancellation(const QString& text) {
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("cancel")) || lower.contains(QLatin1String("abort")) ||
           lower.contains(QLatin1String("picker closed"));
}

}  // namespace

QString friendlySentenceFromText(const QString& text) {
    static const std::array<QLatin1String, 6> kPrefixes = {
        QLatin1String("Exception: "),        QLatin1String("StateError: "),
        QLatin1String("Bad state: "),        QLatin1String("ArgumentError: "),
        QLatin1String("UnsupportedError: "), QLatin1String("ApiException: "),
    };
    QString rest = text.trimmed();
    // One pass in list order, trimming after each cut, so "Exception: StateError: no window"
    // becomes "no window".
    for (const auto& prefix : kPrefixes) {
        if (rest.startsWith(prefix)) rest = rest.mid(prefix.size()).trimmed();
    }
    // A text of exactly 180 UTF-16 units is still shown; 181 gives the general sentence.
    if (rest.isEmpty() || rest.size() > kMaxSentenceLength) return kSomethingWrong;
    return rest;
}

QString friendlyError(const std::exception& error) {
    if (const auto* api = dynamic_cast<const ApiException*>(&error)) return sentenceForApi(*api);
    return friendlySentenceFromText(textOf(error));
}

QString friendlyError(std::exception_ptr error) {
    // A null pointer must be caught here, because rethrowing it is undefined behaviour.
    if (!error) return kSomethingWrong;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return friendlyError(e);
    } catch (...) {
        return kSomethingWrong;
    }
}

bool isUserCancellation(const std::exception& error) {
    // A platform error is checked by code and message separately; if neither matches, the full
    // text below still decides.
    if (const auto* platform = dynamic_cast<const PlatformChannelError*>(&error)) {
        if (hitsCancellation(platform->code()) || hitsCancellation(platform->message())) return true;
    }
    return hitsCancellation(textOf(error));
}

bool isUserCancellation(std::exception_ptr error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isUserCancellation(e);
    } catch (...) {
        // Something that is not a std::exception has no text to search, so it counts as a real
        // failure.
        return false;
    }
}

}  // namespace velmor
