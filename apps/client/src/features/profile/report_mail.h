#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace velmor {

// The encodeURIComponent rule: letters, digits and - _ . ! ~ * ' ( ) stay; every other character is
// written as the percent-encoded bytes of its UTF-8 form (upper-case hex).
QByteArray encodeUriComponent(const QString& text);

struct ReportMail {
    QString subject;
    QString body;
    // "mailto:" + address + "?" + the query, already percent-encoded; handed on as these bytes.
    QByteArray link;
};

ReportMail buildReportMail(const QString& supportAddress, const QString& conversationId, const QString& userId,
                           const QString& username, const QString& reason);

// The system's URL launcher: true when a handler took the link; may fail (throw).
class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    virtual QCoro::Task<bool> launch(QByteArray encodedLink) = 0;
};

// Hands the link to QDesktopServices as the exact bytes built (strict parsing, no re-encoding).
class DesktopUrlLauncher final : public UrlLauncher {
public:
    QCoro::Task<bool> launch(QByteArray encodedLink) override;
};

}  // namespace velmor
