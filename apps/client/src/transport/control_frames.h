#pragma once

#include "velmor/domain/clock.h"
#include "velmor/domain/text.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>

namespace velmor {

class CloudTransport;

// {"type":"typing","conversation_id":…}, for CloudTransport::sendControl.
OrderedJson typingFrame(const QString& conversationId);
// {"type":"receipt","conversation_id":…,"message_id":…,"status":"read"}, for CloudTransport::sendControl.
OrderedJson receiptFrame(const QString& conversationId, const QString& messageId);

// The people typing in one conversation now, from the typing frames of one cloud transport. Each
// typist stays listed until 3 s after their last frame. Made for the transport as it is at the
// moment: with no transport, or one whose socket is not connected, the set stays empty for good, so
// the owner makes a new one whenever the messaging state changes.
class TypingUsers : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kExpiry{3000};

    // `transport` may be null; it is not kept beyond the subscription, which ends with either object.
    TypingUsers(CloudTransport* transport, QString conversationId, std::shared_ptr<Clock> clock,
                QObject* parent = nullptr);
    ~TypingUsers() override;

    const QSet<QString>& users() const { return m_users; }

signals:
    // After every typing frame taken and every expiry, with the whole set.
    void usersChanged(const QSet<QString>& users);

private:
    void onControl(const OrderedJson& frame);

    QString m_conversationId;
    std::shared_ptr<Clock> m_clock;
    QSet<QString> m_users;
    QMap<QString, Clock::TimerId> m_timers;
};

}  // namespace velmor
