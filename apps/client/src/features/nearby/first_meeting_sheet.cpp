/*
 * Holds the state of a sheet that shows a number and waits for the person's choice. compute()
 * shows the waiting state, ask() shows the result and suspends on the answered signal, and
 * answerSheet() or dismiss() emits that signal to resume it.
 */
#include "features/nearby/first_meeting_sheet.h"

#include <QCoroSignal>
#include <QPointer>

namespace velmor {

QString FirstMeetingSheet::sheetDigits() const { return m_number.number ? m_number.number->digits : QString(); }

QString FirstMeetingSheet::sheetQrText() const {
    if (!m_number.number) return {};
    QString digits = m_number.number->digits;
    // Grouping is only for reading: "123 456\n789" becomes "velmor:safety:123456789".
    digits.remove(QLatin1Char(' ')).remove(QLatin1Char('\n'));
    return QStringLiteral("velmor:safety:") + digits;
}

void FirstMeetingSheet::compute(const NearbyPeer& peer) {
    m_peer = peer;
    m_number = FirstMeetingNumber{};
    m_state = Computing;
    emit sheetChanged();
}

QCoro::Task<int> FirstMeetingSheet::ask(NearbyPeer peer, FirstMeetingNumber number) {
    QPointer<FirstMeetingSheet> self(this);
    m_peer = std::move(peer);
    m_number = std::move(number);
    m_state = m_number.number ? Number : NoNumber;
    emit sheetChanged();
    auto answering = qCoro(this, &FirstMeetingSheet::answered);
    const int answer = co_await answering;
    // The sheet can be destroyed during the wait, so no member is touched before this check.
    if (!self) co_return static_cast<int>(AnswerNone);
    close();
    co_return answer;
}

void FirstMeetingSheet::answerSheet(int answer) {
    if (m_state == Closed) return;
    emit answered(answer);
}

void FirstMeetingSheet::dismiss() {
    // Emitting wakes a pending ask(); close() does nothing if that has already closed the sheet.
    if (m_state != Closed) emit answered(AnswerNone);
    close();
}

void FirstMeetingSheet::close() {
    if (m_state == Closed) return;
    m_state = Closed;
    m_peer.reset();
    m_number = FirstMeetingNumber{};
    emit sheetChanged();
}

}  // namespace velmor
