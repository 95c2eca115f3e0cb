#include "features/profile/report_mail.h"

#include <QDesktopServices>
#include <QUrl>

#include <stdexcept>

namespace velmor {

QByteArray encodeUriComponent(const QString& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '_' || b == '.' || b == '!' || b == '~' || b == '*' || b == '\'' || b == '(' || b == ')';
        if (keep) {
            out.append(c);
        } else {
            out.append('%');
            out.append(hex[b >> 4]);
            out.append(hex[b & 0x0F]);
        }
    }
    return out;
}

ReportMail buildReportMail(const QString& supportAddress, const QString& conversationId, const QString& userId,
                           const QString& username, const QString& reason) {
    const QString name = username.trimmed();
    ReportMail mail;
    mail.subject = name.isEmpty() ? QStringLiteral("Velmor report") : QStringLiteral("Velmor report @") + name;
    const QString lf = QStringLiteral("\n");
    mail.body = QStringLiteral("Username: ") + (name.isEmpty() ? QStringLiteral("(none)") : QStringLiteral("@") + name) + lf +
                QStringLiteral("User id: ") + userId + lf + QStringLiteral("Conversation id: ") + conversationId + lf +
                QStringLiteral("Reason: ") + reason.trimmed() + lf + lf +
                QStringLiteral("We cannot read end-to-end encrypted chats. This report contains account and "
                               "conversation metadata only.") +
                lf;
    // Built by hand: QUrlQuery and QUrl::setQuery would leave "=", "&" or "+" of the values as they are.
    mail.link = QByteArrayLiteral("mailto:") + supportAddress.toUtf8() + '?' + encodeUriComponent(QStringLiteral("subject")) +
                '=' + encodeUriComponent(mail.subject) + '&' + encodeUriComponent(QStringLiteral("body")) + '=' +
                encodeUriComponent(mail.body);
    return mail;
}

QCoro::Task<bool> DesktopUrlLauncher::launch(QByteArray encodedLink) {
    const QUrl url = QUrl::fromEncoded(encodedLink, QUrl::StrictMode);
    if (!url.isValid()) throw std::runtime_error("The link is not a valid URL");
    co_return QDesktopServices::openUrl(url);
}

}  // namespace velmor
