#include "host_messenger.h"
#include "radio_plugins.h"

#include <QCborArray>
#include <QCborMap>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmor::host {
namespace {

QCborValue replyValue(const QByteArray& envelope) {
    return QCborValue::fromCbor(envelope);
}

TEST(HostMessenger, CallWithoutHandlerFailsAtOnce) {
    HostMessenger m;
    std::optional<QByteArray> got;
    m.invokeMethod(QStringLiteral("app.velmor/ble_mesh"), channel::encodeCall(QStringLiteral("start")),
                   [&](const QByteArray& r) { got = r; });
    ASSERT_TRUE(got.has_value());  // answered before invokeMethod returned
    const QCborMap reply = replyValue(*got).toMap();
    EXPECT_FALSE(reply.contains(QStringLiteral("ok")));
    EXPECT_EQ(reply.value(QStringLiteral("code")).toString(), QStringLiteral("no_handler"));
}

TEST(HostMessenger, HandlerGetsItsOwnCopyAndRepliesOnce) {
    HostMessenger m;
    QByteArray seen;
    m.setMethodHandler(QStringLiteral("c"), [&](const QByteArray& call, Messenger::Reply reply) {
        seen = call;
        reply(channel::encodeSuccess(QCborValue(7)));
        reply(channel::encodeSuccess(QCborValue(8)));  // ignored
    });
    QByteArray sent = channel::encodeCall(QStringLiteral("send"), QCborArray{QStringLiteral("frame")});
    std::vector<QByteArray> replies;
    m.invokeMethod(QStringLiteral("c"), sent, [&](const QByteArray& r) { replies.push_back(r); });
    sent.fill('x');  // the caller's buffer changing afterwards does not reach the handler's copy
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replyValue(replies[0]).toMap().value(QStringLiteral("ok")).toInteger(), 7);
    const QCborMap call = QCborValue::fromCbor(seen).toMap();
    EXPECT_EQ(call.value(QStringLiteral("method")).toString(), QStringLiteral("send"));
    EXPECT_EQ(call.value(QStringLiteral("args")).toArray().at(0).toString(), QStringLiteral("frame"));
}

TEST(HostMessenger, RemovedHandlerAndEventsWithoutListener) {
    HostMessenger m;
    m.setMethodHandler(QStringLiteral("c"), [](const QByteArray&, Messenger::Reply r) { r(channel::encodeSuccess()); });
    m.setMethodHandler(QStringLiteral("c"), {});
    EXPECT_FALSE(m.hasMethodHandler(QStringLiteral("c")));

    m.sendEvent(QStringLiteral("events"), QByteArray("dropped"));  // nobody listens: nothing happens
    std::vector<QByteArray> events;
    m.setEventListener(QStringLiteral("events"), [&](const QByteArray& e) { events.push_back(e); });
    m.sendEvent(QStringLiteral("events"), QCborValue(QStringLiteral("scan")).toCbor());
    m.sendEvent(QStringLiteral("other"), QCborValue(1).toCbor());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(QCborValue::fromCbor(events[0]).toString(), QStringLiteral("scan"));
    m.clear();
    m.sendEvent(QStringLiteral("events"), QCborValue(2).toCbor());
    EXPECT_EQ(events.size(), 1u);
}

struct RecordingPlugin : HostPlugin {
    RecordingPlugin(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void shutdown() override { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};

TEST(PluginRegistry, FailingPluginIsLeftOutAndOthersShutDownInReverse) {
    HostMessenger m;
    std::vector<std::string> log;
    PluginRegistry registry;
    registry.registerAll(m, {
        [&](Messenger&) { return std::make_unique<RecordingPlugin>(log, "first"); },
        [](Messenger&) -> std::unique_ptr<HostPlugin> { throw std::runtime_error("no adapter"); },
        [&](Messenger&) { return std::make_unique<RecordingPlugin>(log, "second"); },
    });
    EXPECT_EQ(registry.size(), 2u);
    registry.shutdownAll();
    EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
    registry.shutdownAll();  // a second call finds nothing
    EXPECT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace velmor::host
