#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace velmor {

// The conversation a notification asked to open; empty and none both mean nothing is pending.
class PendingConversation : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString id READ id NOTIFY changed)

public:
    using QObject::QObject;
    std::optional<QString> value() const { return m_value; }
    QString id() const { return m_value.value_or(QString()); }
    void set(std::optional<QString> value) {
        m_value = std::move(value);
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<QString> m_value;
};

}  // namespace velmor
