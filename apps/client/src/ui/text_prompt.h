#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace velmor {

// The text with white space removed at both ends: the Unicode White_Space characters and the
// byte-order mark (U+FEFF), as a prompt's answer is trimmed.
QString trimPromptText(const QString& text);

// The rules of a one-field prompt: its line count, what Enter does, and its one answer (the
// trimmed text when confirmed, none when cancelled or dismissed).
class TextPromptController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int maxLines READ maxLines WRITE setMaxLines NOTIFY shapeChanged)
    Q_PROPERTY(bool obscure READ obscure WRITE setObscure NOTIFY shapeChanged)
    // The line count the field is laid out with (an obscured field has exactly one).
    Q_PROPERTY(int lines READ lines NOTIFY shapeChanged)
    // A field of more than one line: Enter makes a new line there.
    Q_PROPERTY(bool multiLine READ multiLine NOTIFY shapeChanged)
    Q_PROPERTY(bool submitsOnEnter READ submitsOnEnter NOTIFY shapeChanged)
    Q_PROPERTY(bool answered READ answered NOTIFY answeredChanged)
    // The answer: a string when confirmed, null otherwise.
    Q_PROPERTY(QVariant result READ resultValue NOTIFY answeredChanged)

public:
    using QObject::QObject;

    int maxLines() const { return m_maxLines; }
    void setMaxLines(int maxLines);
    bool obscure() const { return m_obscure; }
    void setObscure(bool obscure);
    int lines() const;
    bool multiLine() const;
    bool submitsOnEnter() const { return m_maxLines == 1; }

    bool answered() const { return m_answered; }
    std::optional<QString> result() const { return m_result; }
    QVariant resultValue() const { return m_result ? QVariant(*m_result) : QVariant::fromValue(nullptr); }

    // The first answer counts; later ones are ignored. Each emits `finished` once.
    Q_INVOKABLE void confirm(const QString& text);
    Q_INVOKABLE void dismiss();

signals:
    void shapeChanged();
    void answeredChanged();
    void finished(const QVariant& result);

private:
    void answer(std::optional<QString> result);

    int m_maxLines = 1;
    bool m_obscure = false;
    bool m_answered = false;
    std::optional<QString> m_result;
};

}  // namespace velmor
