#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace velmor {

// A conversation a notification asked to open; nothing sets it on this platform, the root view
// still honours it.
class PendingPushConversation : public QObject {
    Q_OBJECT
public:
    explicit PendingPushConversation(QObject* parent = nullptr) : QObject(parent) {}

    const std::optional<QString>& state() const { return m_state; }
    void set(std::optional<QString> conversationId) {
        if (conversationId == m_state) return;
        m_state = std::move(conversationId);
        emit stateChanged();
    }

signals:
    void stateChanged();

private:
    std::optional<QString> m_state;
};

}  // namespace velmor
