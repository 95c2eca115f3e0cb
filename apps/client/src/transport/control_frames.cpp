#include "transport/control_frames.h"

#include "transport/cloud_transport.h"

namespace velmor {

OrderedJson typingFrame(const QString& conversationId) {
    OrderedJson frame = OrderedJson::object();
    frame["type"] = "typing";
    frame["conversation_id"] = toStd(conversationId);
    return frame;
}

OrderedJson receiptFrame(const QString& conversationId, const QString& messageId) {
    OrderedJson frame = OrderedJson::object();
    frame["type"] = "receipt";
    frame["conversation_id"] = toStd(conversationId);
    frame["message_id"] = toStd(messageId);
    frame["status"] = "read";
    return frame;
}

TypingUsers::TypingUsers(CloudTransport* transport, QString conversationId, std::shared_ptr<Clock> clock,
                         QObject* parent)
    : QObject(parent), m_conversationId(std::move(conversationId)), m_clock(std::move(clock)) {
    if (!transport || !transport->socketConnected()) return;
    connect(transport, &CloudTransport::controlEvents, this, &TypingUsers::onControl);
}

TypingUsers::~TypingUsers() {
    for (Clock::TimerId id : std::as_const(m_timers)) m_clock->cancel(id);
}

void TypingUsers::onControl(const OrderedJson& frame) {
    if (jsonString(frame, "type") != QStringLiteral("typing")) return;
    if (jsonString(frame, "conversation_id") != m_conversationId) return;
    const auto user = jsonString(frame, "user_id");
    if (!user || user->isEmpty()) return;
    const QString userId = *user;

    m_users.insert(userId);
    emit usersChanged(m_users);

    if (auto it = m_timers.find(userId); it != m_timers.end()) m_clock->cancel(it.value());
    m_timers[userId] = m_clock->schedule(kExpiry, [this, userId] {
        m_timers.remove(userId);
        m_users.remove(userId);
        emit usersChanged(m_users);
    });
}

}  // namespace velmor
