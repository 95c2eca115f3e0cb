#include "features/chats/typing_signals.h"

#include "providers/messaging_controller.h"
#include "providers/provider_scope.h"
#include "transport/cloud_transport.h"
#include "transport/control_frames.h"
#include "velmor/domain/clock.h"

namespace velmor {

void notifyTyping(ProviderScope& scope, const QString& conversationId) {
    if (CloudTransport* cloud = scope.messaging().cloudTransport()) cloud->sendControl(typingFrame(conversationId));
}

void notifyRead(ProviderScope& scope, const QString& conversationId, const QString& messageId) {
    if (CloudTransport* cloud = scope.messaging().cloudTransport())
        cloud->sendControl(receiptFrame(conversationId, messageId));
}

ConversationTyping::ConversationTyping(ProviderScope& scope, QString conversationId, QObject* parent)
    : QObject(parent), m_scope(scope), m_conversationId(std::move(conversationId)) {
    connect(&m_scope.messaging(), &MessagingController::stateChanged, this, &ConversationTyping::rebuild);
    rebuild();
}

ConversationTyping::~ConversationTyping() = default;

QString ConversationTyping::label() const {
    if (m_users.isEmpty()) return {};
    if (m_users.size() == 1) return QStringLiteral("Typing…");
    return QString::number(m_users.size()) + QStringLiteral(" typing…");
}

void ConversationTyping::rebuild() {
    CloudTransport* cloud = m_scope.messaging().cloudTransport();
    m_typing = std::make_unique<TypingUsers>(cloud, m_conversationId, m_scope.clock());
    connect(m_typing.get(), &TypingUsers::usersChanged, this, [this](const QSet<QString>& users) {
        m_users = users;
        emit usersChanged();
    });
    const bool changed = m_users != m_typing->users();
    m_users = m_typing->users();
    if (changed) emit usersChanged();
}

ConversationSignals::ConversationSignals(ProviderScope& scope, QString conversationId, bool isChannel)
    : m_scope(scope), m_conversationId(std::move(conversationId)), m_isChannel(isChannel) {}

void ConversationSignals::composerEdited(bool byPerson) {
    if (!byPerson || m_isChannel) return;
    const QDateTime now = m_scope.clock()->now();
    if (m_lastTyping && m_lastTyping->msecsTo(now) < kTypingIntervalMs) return;
    m_lastTyping = now;
    notifyTyping(m_scope, m_conversationId);
}

void ConversationSignals::caughtUp(const std::optional<QString>& newestIncomingId) {
    if (!newestIncomingId || newestIncomingId->isEmpty() || *newestIncomingId == m_lastReceipt) return;
    m_lastReceipt = *newestIncomingId;
    notifyRead(m_scope, m_conversationId, *newestIncomingId);
}

}  // namespace velmor
