#include "host_messenger.h"

#include <memory>

namespace velmor::host {

void HostMessenger::invokeMethod(const QString& channel, const QByteArray& call, Reply reply) {
    const auto it = m_methods.constFind(channel);
    if (it == m_methods.constEnd()) {
        if (reply) reply(channel::encodeError(QStringLiteral("no_handler"), QStringLiteral("no handler on ") + channel));
        return;
    }
    // Every call gets exactly one reply, whatever the handler does with it.
    auto answered = std::make_shared<bool>(false);
    Reply once = [answered, reply](const QByteArray& envelope) {
        if (*answered) return;
        *answered = true;
        if (reply) reply(QByteArray(envelope.constData(), envelope.size()));
    };
    const MethodHandler handler = it.value();
    handler(QByteArray(call.constData(), call.size()), once);
}

void HostMessenger::setMethodHandler(const QString& channel, MethodHandler handler) {
    if (handler) m_methods.insert(channel, std::move(handler));
    else m_methods.remove(channel);
}

void HostMessenger::sendEvent(const QString& channel, const QByteArray& event) {
    const auto it = m_listeners.constFind(channel);
    if (it == m_listeners.constEnd()) return;
    const EventListener listener = it.value();
    listener(QByteArray(event.constData(), event.size()));
}

void HostMessenger::setEventListener(const QString& channel, EventListener listener) {
    if (listener) m_listeners.insert(channel, std::move(listener));
    else m_listeners.remove(channel);
}

void HostMessenger::clear() {
    m_methods.clear();
    m_listeners.clear();
}

}  // namespace velmor::host
