#include "ui/text_prompt.h"

namespace velmor {

namespace {

bool isTrimmedSpace(char16_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

}  // namespace

QString trimPromptText(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isTrimmedSpace(text.at(start).unicode())) ++start;
    while (end > start && isTrimmedSpace(text.at(end - 1).unicode())) --end;
    return text.mid(start, end - start);
}

void TextPromptController::setMaxLines(int maxLines) {
    if (maxLines == m_maxLines) return;
    m_maxLines = maxLines;
    emit shapeChanged();
}

void TextPromptController::setObscure(bool obscure) {
    if (obscure == m_obscure) return;
    m_obscure = obscure;
    emit shapeChanged();
}

int TextPromptController::lines() const { return m_obscure ? 1 : std::max(1, m_maxLines); }

bool TextPromptController::multiLine() const { return !m_obscure && m_maxLines > 1; }

void TextPromptController::confirm(const QString& text) { answer(trimPromptText(text)); }

void TextPromptController::dismiss() { answer(std::nullopt); }

void TextPromptController::answer(std::optional<QString> result) {
    if (m_answered) return;
    m_answered = true;
    m_result = std::move(result);
    emit answeredChanged();
    emit finished(resultValue());
}

}  // namespace velmor
