#include "transport/cloud_transport.h"
#include "transport/control_frames.h"

#include "local_ws_server.h"
#include "velmor/test/memory_secret_store.h"
#include "network/api_client.h"
#include "velmor/test/support.h"

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

class TypingUsersTest : public ::testing::Test {
protected:
    MemorySecretStore secrets;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    LocalWsServer server;
    ApiClient api{secrets, server.baseUrl(), {}};
    CloudTransport transport{api, Session{"u-me", "me", "Me", "d-me", "tok", false}, [this] {
                                 CloudTransportOptions o;
                                 o.clock = clock;
                                 return o;
                             }()};
    int frames = 0;

    void SetUp() override {
        runTask(transport.start());
        ASSERT_TRUE(transport.socketConnected());
        ASSERT_TRUE(spinUntil([&] { return server.last() != nullptr; }));
        QObject::connect(&transport, &CloudTransport::controlEvents, [this](const OrderedJson&) { ++frames; });
    }
    void TearDown() override { runTask(transport.stop()); }

    // Sends the frames and waits until the transport has passed them on.
    void receive(const QStringList& texts) {
        const int want = frames + static_cast<int>(texts.size());
        for (const QString& t : texts) server.last()->sendTextMessage(t);
        ASSERT_TRUE(spinUntil([&] { return frames == want; }));
    }
    static QString typing(const QString& conversation, const QString& user) {
        return QStringLiteral(R"({"type":"typing","conversation_id":"%1","user_id":"%2"})").arg(conversation, user);
    }
};

TEST_F(TypingUsersTest, OnlyTypingFramesOfTheConversationWithAUserCount) {
    TypingUsers users(&transport, "c-1", clock);
    int changes = 0;
    QObject::connect(&users, &TypingUsers::usersChanged, [&](const QSet<QString>&) { ++changes; });
    receive({typing("c-2", "u-a"),
             QStringLiteral(R"({"type":"typing","conversation_id":"c-1"})"),
             QStringLiteral(R"({"type":"typing","conversation_id":"c-1","user_id":""})"),
             QStringLiteral(R"({"type":"typing","conversation_id":"c-1","user_id":7})"),
             QStringLiteral(R"({"type":"receipt","conversation_id":"c-1","user_id":"u-a","message_id":"m","status":"read"})")});
    EXPECT_TRUE(users.users().isEmpty());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(clock->pendingTimers(), 0u);

    receive({typing("c-1", "u-a")});
    EXPECT_EQ(users.users(), QSet<QString>{"u-a"});
    EXPECT_EQ(changes, 1);
}

TEST_F(TypingUsersTest, EachTypistLeavesThreeSecondsAfterTheirLastFrame) {
    TypingUsers users(&transport, "c-1", clock);
    QList<QSet<QString>> seen;
    QObject::connect(&users, &TypingUsers::usersChanged, [&](const QSet<QString>& s) { seen.append(s); });

    receive({typing("c-1", "u-a")});  // t = 0
    clock->advance(1000ms);
    receive({typing("c-1", "u-b")});  // t = 1
    clock->advance(1500ms);
    receive({typing("c-1", "u-a")});  // t = 2.5: u-a now until 5.5
    EXPECT_EQ(users.users(), (QSet<QString>{"u-a", "u-b"}));

    clock->advance(1499ms);  // t = 3.999
    EXPECT_EQ(users.users(), (QSet<QString>{"u-a", "u-b"}));
    clock->advance(1ms);  // t = 4: u-b's 3 s are up
    EXPECT_EQ(users.users(), QSet<QString>{"u-a"});
    clock->advance(1499ms);  // t = 5.499
    EXPECT_EQ(users.users(), QSet<QString>{"u-a"});
    clock->advance(1ms);  // t = 5.5
    EXPECT_TRUE(users.users().isEmpty());
    EXPECT_EQ(clock->pendingTimers(), 0u);

    const QList<QSet<QString>> expected = {{"u-a"}, {"u-a", "u-b"}, {"u-a", "u-b"}, {"u-a"}, {}};
    EXPECT_EQ(seen, expected);
}

TEST_F(TypingUsersTest, WithoutAConnectedTransportTheSetStaysEmpty) {
    TypingUsers none(nullptr, "c-1", clock);
    EXPECT_TRUE(none.users().isEmpty());

    // A set made while its transport is not connected stays empty, even when the transport
    // connects later and a typing frame arrives on it (the provider is rebuilt on that change).
    CloudTransport late(api, Session{"u-me", "me", "Me", "d-me", "tok", false}, CloudTransportOptions{clock, {}, 10s});
    TypingUsers madeBeforeConnecting(&late, "c-1", clock);
    QWebSocket* earlier = server.last();
    runTask(late.start());
    ASSERT_TRUE(late.socketConnected());
    ASSERT_TRUE(spinUntil([&] { return server.last() != nullptr && server.last() != earlier; }));
    int lateFrames = 0;
    QObject::connect(&late, &CloudTransport::controlEvents, [&](const OrderedJson&) { ++lateFrames; });
    TypingUsers madeWhileConnected(&late, "c-1", clock);
    server.last()->sendTextMessage(typing("c-1", "u-a"));
    ASSERT_TRUE(spinUntil([&] { return lateFrames == 1; }));
    EXPECT_EQ(madeWhileConnected.users(), QSet<QString>{"u-a"});  // the frame did arrive
    EXPECT_TRUE(madeBeforeConnecting.users().isEmpty());
    runTask(late.stop());
}

TEST_F(TypingUsersTest, DestroyingTheSetCancelsItsTimers) {
    {
        TypingUsers users(&transport, "c-1", clock);
        receive({typing("c-1", "u-a"), typing("c-1", "u-b")});
        EXPECT_EQ(clock->pendingTimers(), 2u);
    }
    EXPECT_EQ(clock->pendingTimers(), 0u);
    receive({typing("c-1", "u-a")});  // no listener left to touch
    clock->advance(5s);
}

}  // namespace
