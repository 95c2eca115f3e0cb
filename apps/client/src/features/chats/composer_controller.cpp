/*
 * Holds the draft text and reply quote of one conversation and sends text or stickers through the
 * scope's messaging controller. Both send paths are coroutines that share one sending flag, raised
 * before their first suspension, so a second send started meanwhile returns at once. Each takes a
 * lifetime ticket before it awaits and checks it on resuming, before touching any member. A
 * failure reaches listeners as a readable sentence through failed().
 */
#include "features/chats/composer_controller.h"

#include "features/chats/typing_signals.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "common/error_sentences.h"

namespace velmor {

ComposerController::ComposerController(ProviderScope& scope, QString conversationId, bool isChannel,
                                       ConversationSignals* typing, QObject* parent)
    : QObject(parent), m_scope(scope), m_conversationId(std::move(conversationId)), m_isChannel(isChannel),
      m_typing(typing) {}

ComposerController::~ComposerController() { m_lifetime.end(); }

QString ComposerController::replyLabel() const {
    if (!m_replyTo) return {};
    return m_replyTo->quotedIsMine ? QStringLiteral("Replying to you") : QStringLiteral("Replying");
}

void ComposerController::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    emit textChanged();
}

// For the user's own typing: besides storing the text it tells the typing signals, which may be
// null. Changes made by code, such as clearing after a send, go through setText() and skip that.
void ComposerController::edit(const QString& text) {
    if (text == m_text) return;
    setText(text);
    if (m_typing) m_typing->composerEdited(true);
}

void ComposerController::setReplyTo(const QString& messageId, const QString& text, bool quotedIsMine) {
    m_replyTo = MessageQuote{messageId, MessageQuote::clip(text), quotedIsMine};
    emit replyChanged();
}

void ComposerController::cancelReply() {
    if (!m_replyTo) return;
    m_replyTo.reset();
    emit replyChanged();
}

// Raises the same flag the send coroutines test, so while it is true neither text nor stickers go
// out.
void ComposerController::setSending(bool sending) {
    if (sending == m_sending) return;
    m_sending = sending;
    emit sendingChanged();
}

void ComposerController::setBlocked(bool blocked) {
    if (blocked == m_blocked) return;
    m_blocked = blocked;
    emit blockedChanged();
}

void ComposerController::send() { QCoro::connect(sendNow(), this, [] {}); }

QCoro::Task<void> ComposerController::sendNow() {
    // The untrimmed text is kept because the field is compared with it after the send; only the
    // trimmed body is sent.
    const QString sentRaw = m_text;
    const QString body = sentRaw.trimmed();
    if (body.isEmpty() || m_sending || m_blocked) co_return;
    const auto alive = m_lifetime.ticket();
    m_sending = true;
    emit sendingChanged();
    const std::optional<MessageQuote> quote = m_replyTo;
    MessagingController& messaging = m_scope.messaging();
    try {
        auto sending = messaging.sendText(m_conversationId, body, quote);
        co_await sending;
        // If "hi" was sent and the field now reads "hi there", " there" stays; text that no longer
        // starts with "hi" is left whole.
        if (!alive) co_return;
        // Only what was sent leaves the field: text typed while the send ran stays.
        if (m_text == sentRaw)
            setText({});
        else if (m_text.startsWith(sentRaw))
            setText(m_text.mid(sentRaw.size()));
        // A different quote picked during the send belongs to the next message and stays.
        if (m_replyTo == quote) {
            m_replyTo.reset();
            emit replyChanged();
        }
        m_sending = false;
        emit sendingChanged();
        emit sent();
    } catch (...) {
        // Text and quote are left as they were, so the user can send again.
        if (!alive) co_return;
        m_sending = false;
        emit sendingChanged();
        emit failed(friendlyError(std::current_exception()));
    }
}

void ComposerController::sendSticker(const QString& packId, const QString& stickerId) {
    QCoro::connect(sendStickerNow(packId, stickerId), this, [] {});
}

// The ids are taken by value so that they live in the coroutine's frame across the await. The
// draft and quote are not used or cleared, and sent() is not emitted.
QCoro::Task<void> ComposerController::sendStickerNow(QString packId, QString stickerId) {
    if (m_sending || m_blocked) co_return;
    const auto alive = m_lifetime.ticket();
    m_sending = true;
    emit sendingChanged();
    MessagingController& messaging = m_scope.messaging();
    try {
        auto sending = messaging.sendSticker(m_conversationId, packId, stickerId);
        co_await sending;
    } catch (...) {
        if (!alive) co_return;
        m_sending = false;
        emit sendingChanged();
        emit failed(friendlyError(std::current_exception()));
        co_return;
    }
    if (!alive) co_return;
    m_sending = false;
    emit sendingChanged();
}

}  // namespace velmor
