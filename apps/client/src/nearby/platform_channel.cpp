#include "nearby/platform_channel.h"

#include <coroutine>
#include <memory>
#include <optional>

namespace velmor {

namespace {

struct ReplyState {
    std::optional<QByteArray> reply;
    std::coroutine_handle<> waiting;
};

// Suspends until the messenger answers; a reply given during the call itself does not suspend.
struct ReplyAwaiter {
    Messenger* messenger;
    QString channelName;
    QByteArray call;
    std::shared_ptr<ReplyState> state = std::make_shared<ReplyState>();

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
        std::weak_ptr<ReplyState> weak = state;
        messenger->invokeMethod(channelName, call, [weak](const QByteArray& envelope) {
            auto s = weak.lock();
            if (!s || s->reply) return;
            s->reply = QByteArray(envelope.constData(), envelope.size());
            if (auto next = std::exchange(s->waiting, {})) next.resume();
        });
        if (state->reply) return false;
        state->waiting = h;
        return true;
    }
    QByteArray await_resume() { return state->reply.value_or(QByteArray()); }
};

}  // namespace

QCoro::Task<QCborValue> invokePlatformMethod(Messenger* messenger, QString channelName, QString method,
                                             QCborValue arguments) {
    if (!messenger) throw PlatformChannelError(QStringLiteral("no_handler"), QStringLiteral("no handler on ") + channelName);
    ReplyAwaiter awaiter{messenger, channelName, channel::encodeCall(method, arguments)};
    const QByteArray envelope = co_await awaiter;
    const QCborValue value = channel::decodeReply(envelope);
    co_return value;
}

}  // namespace velmor
