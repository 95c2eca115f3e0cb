#include "features/settings/legal_pages.h"

#include "features/common/screen_shell.h"
#include "velmor/domain/text.h"

#include <QFile>
#include <QQmlEngine>

namespace velmor {

namespace {

QString& noted() {
    static QString location;
    return location;
}

}  // namespace

void rememberLegalReturn(const QString& location) { noted() = location; }

QString takeLegalReturn() {
    QString location = noted();
    noted().clear();
    return location.isEmpty() ? QStringLiteral("/auth") : location;
}

LegalText loadLegalText(const QString& kind) {
    if (kind != QLatin1String("privacy") && kind != QLatin1String("terms")) return {};
    QFile file(QStringLiteral(":/velmor/legal/%1.json").arg(kind));
    if (!file.open(QIODevice::ReadOnly)) return {};
    const std::optional<OrderedJson> document = parseJsonObject(file.readAll());
    if (!document) return {};
    LegalText text;
    text.title = jsonString(*document, "title").value_or(QString());
    text.updated = jsonString(*document, "updated").value_or(QString());
    auto sections = document->find("sections");
    if (sections != document->end() && sections->is_array()) {
        for (const OrderedJson& section : *sections) {
            if (!section.is_object()) continue;
            text.sections.append(QVariantMap{{QStringLiteral("heading"), jsonString(section, "heading").value_or(QString())},
                                             {QStringLiteral("body"), jsonString(section, "body").value_or(QString())}});
        }
    }
    return text;
}

void LegalPageController::setKind(const QString& kind) {
    if (kind == m_kind) return;
    m_kind = kind;
    m_text = loadLegalText(kind);
    emit textChanged();
}

void LegalPageController::back() {
    const QString location = takeLegalReturn();
    if (m_navigate) {
        m_navigate(location);
        return;
    }
    QQmlEngine* engine = qmlEngine(this);
    if (ScreenShell* shell = screenShellOf(engine)) shell->go(location);
}

}  // namespace velmor
