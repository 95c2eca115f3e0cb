#pragma once

#include "app_entry.h"

#include <QHash>
#include <QString>

namespace velmor::host {

// The program's messenger. Lives on the UI thread; handlers and listeners run there.
class HostMessenger final : public Messenger {
public:
    void invokeMethod(const QString& channel, const QByteArray& call, Reply reply) override;
    void setMethodHandler(const QString& channel, MethodHandler handler) override;
    void sendEvent(const QString& channel, const QByteArray& event) override;
    void setEventListener(const QString& channel, EventListener listener) override;

    bool hasMethodHandler(const QString& channel) const { return m_methods.contains(channel); }
    // Drops every handler and listener (the end of the engine).
    void clear();

private:
    QHash<QString, MethodHandler> m_methods;
    QHash<QString, EventListener> m_listeners;
};

}  // namespace velmor::host
