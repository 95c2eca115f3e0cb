#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace velmor {

// The privacy policy and the terms of use sit above the shell: the page that opens one notes where
// back leads; a page opened directly goes back to sign-in.
void rememberLegalReturn(const QString& location);
// The noted location (forgotten once taken); "/auth" when none was noted.
QString takeLegalReturn();

// One legal text of this build, read from the application's resources (:/velmor/legal/<kind>.json):
// a title, a date line and sections of a heading and one paragraph.
struct LegalText {
    QString title;
    QString updated;
    QVariantList sections;  // [{heading, body}]
};
// Kind "privacy" or "terms"; an empty text for anything else or a resource that cannot be read.
LegalText loadLegalText(const QString& kind);

// The privacy policy page or the terms of use page.
class LegalPageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY textChanged)
    Q_PROPERTY(QString title READ title NOTIFY textChanged)
    Q_PROPERTY(QString updated READ updated NOTIFY textChanged)
    Q_PROPERTY(QVariantList sections READ sections NOTIFY textChanged)

public:
    using QObject::QObject;

    QString kind() const { return m_kind; }
    void setKind(const QString& kind);
    QString title() const { return m_text.title; }
    QString updated() const { return m_text.updated; }
    QVariantList sections() const { return m_text.sections; }

    // The back button: to the page beneath (noted by its opener), otherwise to sign-in.
    Q_INVOKABLE void back();
    // Navigation for a controller made outside QML.
    void setNavigate(std::function<void(QString)> navigate) { m_navigate = std::move(navigate); }

signals:
    void textChanged();

private:
    QString m_kind;
    LegalText m_text;
    std::function<void(QString)> m_navigate;
};

}  // namespace velmor
