#include "features/chats/message_actions_controller.h"

#include "features/chats/composer_controller.h"
#include "features/chats/conversation_model.h"
#include "conversations/message_payload.h"
#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "common/error_sentences.h"
#include "velmor/domain/clock.h"

#include <QVariantMap>

namespace velmor {

namespace {
QVariantMap entry(const char* value, const char* title, const char* subtitle, const char* icon) {
    return {{QStringLiteral("value"), QString::fromLatin1(value)},
            {QStringLiteral("title"), QString::fromUtf8(title)},
            {QStringLiteral("subtitle"), QString::fromUtf8(subtitle)},
            {QStringLiteral("icon"), QString::fromLatin1(icon)}};
}
}  // namespace

MessageActionsController::MessageActionsController(ProviderScope& scope, QString conversationId,
                                                   ConversationMessagesModel* messages, ComposerController* composer,
                                                   CanPost canPost, QObject* parent)
    : QObject(parent), m_scope(scope), m_conversationId(std::move(conversationId)), m_messages(messages),
      m_composer(composer), m_canPost(std::move(canPost)) {
    if (m_messages) {
        connect(m_messages, &ConversationMessagesModel::rowsChanged, this, &MessageActionsController::prune);
        // A message can leave the drawing without a stored change: its expiry passes.
        connect(m_messages, &QAbstractItemModel::rowsRemoved, this, &MessageActionsController::prune);
        connect(m_messages, &QAbstractItemModel::modelReset, this, &MessageActionsController::prune);
    }
}

MessageActionsController::~MessageActionsController() {
    m_lifetime.end();
    if (m_windowClose != 0) m_scope.clock()->cancel(m_windowClose);
}

const ConversationMessage* MessageActionsController::find(const QString& messageId) const {
    if (!m_messages) return nullptr;
    for (const ConversationMessage* m : m_messages->visible())
        if (m->id == messageId) return m;
    return nullptr;
}

bool MessageActionsController::canEdit(const ConversationMessage& m) const {
    return MessageActions::canEdit(m.createdAt, m.failed, m.outgoing, m.payload, m_scope.clock()->now());
}

bool MessageActionsController::canUnsend(const ConversationMessage& m) const {
    return MessageActions::canUnsend(m.createdAt, m.outgoing, m.payload, m_scope.clock()->now());
}

QVariantList MessageActionsController::menuFor(const QString& messageId) const {
    QVariantList out;
    const ConversationMessage* m = find(messageId);
    if (!m) return out;
    const bool canReply =
        m_canPost && m_canPost() && MessageQuote::fromMessage(m->failed, m->id, m->outgoing, m->payload).has_value();
    const bool unsent = !m->failed && MessageActions::isUnsent(m->payload);
    if (canReply) out << entry("reply", "Reply", "", "reply");
    if (!m->failed && !unsent && m->kind != QLatin1String("attachment")) out << entry("copy", "Copy", "", "content_copy");
    if (canEdit(*m)) out << entry("edit", "Edit", "Up to 2 minutes after sending", "edit");
    if (canUnsend(*m)) out << entry("unsend", "Undo send", "Everyone sees that it was unsent", "undo");
    out << entry("hide", "Delete from this device", "Stays in the conversation for others", "delete");
    out << entry("select", "Select messages", "", "check_circle");
    return out;
}

QString MessageActionsController::choose(const QString& messageId, const QString& value) {
    const ConversationMessage* m = find(messageId);
    if (!m) return {};
    if (value == QLatin1String("reply")) {
        if (!m_canPost || !m_canPost() || !m_composer) return {};
        if (auto quote = MessageQuote::fromMessage(m->failed, m->id, m->outgoing, m->payload))
            m_composer->setReplyTo(quote->messageId, quote->text, quote->quotedIsMine);
    } else if (value == QLatin1String("copy")) {
        return messageBubbleText(m->payload, m->failed, m->outgoing);
    } else if (value == QLatin1String("edit")) {
        emit editRequested(m->id, messageBubbleText(m->payload, m->failed));
    } else if (value == QLatin1String("unsend")) {
        emit unsendRequested({m->id});
    } else if (value == QLatin1String("hide")) {
        emit hideRequested({m->id});
    } else if (value == QLatin1String("select")) {
        m_selected = {m->id};
        selectionMoved();
    }
    return {};
}

QString MessageActionsController::selectionTitle() const {
    return QString::number(m_selected.size()) + QStringLiteral(" selected");
}

bool MessageActionsController::canEditSelection() const {
    if (m_selected.size() != 1) return false;
    const ConversationMessage* m = find(m_selected.front());
    return m && canEdit(*m);
}

bool MessageActionsController::canUnsendSelection() const {
    if (m_selected.isEmpty()) return false;
    for (const QString& id : m_selected) {
        const ConversationMessage* m = find(id);
        if (!m || !canUnsend(*m)) return false;
    }
    return true;
}

void MessageActionsController::toggleSelected(const QString& messageId) {
    if (!m_selected.removeOne(messageId)) m_selected << messageId;
    selectionMoved();
}

void MessageActionsController::exitSelect() {
    if (m_selected.isEmpty()) return;
    m_selected.clear();
    selectionMoved();
}

// Messages that are gone (hidden, deleted, expired) leave the selection with their rows; the bar's
// buttons are judged again on every change, since a selected message may have changed.
void MessageActionsController::prune() {
    if (m_selected.isEmpty()) return;
    QStringList kept;
    for (const QString& id : std::as_const(m_selected))
        if (find(id)) kept << id;
    m_selected = kept;
    selectionMoved();
}

void MessageActionsController::selectionMoved() {
    armWindowClose();
    emit selectionChanged();
}

void MessageActionsController::armWindowClose() {
    Clock& clock = *m_scope.clock();
    if (m_windowClose != 0) clock.cancel(m_windowClose);
    m_windowClose = 0;
    const QDateTime now = clock.now();
    std::optional<qint64> soonest;
    for (const QString& id : std::as_const(m_selected)) {
        const ConversationMessage* m = find(id);
        if (!m || !(canEdit(*m) || canUnsend(*m))) continue;
        // The window includes its last millisecond.
        const qint64 left = now.msecsTo(m->createdAt) + MessageActions::kMutateWindowMs + 1;
        if (left > 0 && (!soonest || left < *soonest)) soonest = left;
    }
    if (!soonest) return;
    m_windowClose = clock.schedule(std::chrono::milliseconds(*soonest), [this] {
        m_windowClose = 0;
        selectionMoved();
    });
}

QString MessageActionsController::unsendTitle(int count) {
    return count == 1 ? QStringLiteral("Undo send?") : QStringLiteral("Undo send for %1 messages?").arg(count);
}

QString MessageActionsController::hideTitle(int count) {
    return count == 1 ? QStringLiteral("Delete from this device?")
                      : QStringLiteral("Delete %1 messages from this device?").arg(count);
}

void MessageActionsController::saveEdit(const QString& messageId, const QString& initial, const QString& text) {
    QCoro::connect(saveEditNow(messageId, initial, text), this, [] {});
}

QCoro::Task<void> MessageActionsController::saveEditNow(QString messageId, QString initial, QString text) {
    const QString next = text.trimmed();
    if (next.isEmpty() || next == initial) co_return;
    const auto alive = m_lifetime.ticket();
    MessagingController& messaging = m_scope.messaging();
    try {
        auto editing = messaging.editMessage(m_conversationId, messageId, next);
        co_await editing;
    } catch (...) {
        if (alive) emit failed(friendlyError(std::current_exception()));
    }
}

void MessageActionsController::unsend(const QStringList& ids) { QCoro::connect(unsendNow(ids), this, [] {}); }

QCoro::Task<void> MessageActionsController::unsendNow(QStringList ids) {
    if (ids.isEmpty()) co_return;
    const auto alive = m_lifetime.ticket();
    MessagingController& messaging = m_scope.messaging();
    for (const QString& id : std::as_const(ids)) {
        try {
            auto unsending = messaging.unsendMessage(m_conversationId, id);
            co_await unsending;
        } catch (...) {
            // The first failure ends the run; select mode stays so the rest can be seen.
            if (alive) emit failed(friendlyError(std::current_exception()));
            co_return;
        }
        if (!alive) co_return;
    }
    exitSelect();
}

void MessageActionsController::hide(const QStringList& ids) { QCoro::connect(hideNow(ids), this, [] {}); }

QCoro::Task<void> MessageActionsController::hideNow(QStringList ids) {
    if (ids.isEmpty()) co_return;
    const auto alive = m_lifetime.ticket();
    MessagingController& messaging = m_scope.messaging();
    try {
        auto hiding = messaging.hideMessagesLocally(ids);
        co_await hiding;
    } catch (...) {
        if (alive) emit failed(friendlyError(std::current_exception()));
        co_return;
    }
    if (alive) exitSelect();
}

}  // namespace velmor
