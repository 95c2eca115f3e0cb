#include "crypto/velmor_secure_storage.h"
#include "conversations/conversation_prefs.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QTimer>

#include <qcorotimer.h>

#include <gtest/gtest.h>

using namespace velmor;
using velmor::test::runTask;

namespace {
class PrefsTest : public ::testing::Test {
protected:
    test::TempAppData appData;
    std::unique_ptr<DesktopEncryptedFileSecretStore> store = makeStore();

    std::unique_ptr<DesktopEncryptedFileSecretStore> makeStore() {
        return std::make_unique<DesktopEncryptedFileSecretStore>(
            QDir(appData.path()).filePath(QStringLiteral("velmor_secrets/vault")),
            std::make_shared<platform::LinuxDataProtection>(appData.root().toStdString() + "/config/k", false), nullptr);
    }
};

// Holds every read until released, so a test can act while the controller's load is still pending.
class HeldReads final : public VelmorSecretStore {
public:
    // The gate is a timer that only release() lets fire.
    explicit HeldReads(VelmorSecretStore& inner) : m_inner(inner) {
        m_gate.setSingleShot(true);
        m_gate.start(std::chrono::hours(1));
    }
    void release() {
        m_released = true;
        m_gate.start(0);
    }
    QCoro::Task<std::optional<QString>> read(QString key) override {
        if (!m_released) co_await m_gate;
        auto reading = m_inner.read(std::move(key));
        co_return co_await reading;
    }
    QCoro::Task<void> write(QString key, std::optional<QString> value) override { return m_inner.write(std::move(key), std::move(value)); }
    QCoro::Task<void> remove(QString key) override { return m_inner.remove(std::move(key)); }
    QCoro::Task<void> deleteAll() override { return m_inner.deleteAll(); }

private:
    VelmorSecretStore& m_inner;
    QTimer m_gate;
    bool m_released = false;
};
}  // namespace

TEST_F(PrefsTest, ChangesPersistAcrossRestarts) {
    {
        ConversationPrefsController prefs(*store);
        runTask(prefs.togglePin(QStringLiteral("b")));
        runTask(prefs.togglePin(QStringLiteral("a")));
        runTask(prefs.togglePin(QStringLiteral("c")));
        runTask(prefs.togglePin(QStringLiteral("c")));
        runTask(prefs.markRead(QStringLiteral("a"), QStringLiteral("m9")));
        runTask(prefs.setDisappearAfter(QStringLiteral("a"), 3600));
        runTask(prefs.setDisappearAfter(QStringLiteral("b"), 60));
        runTask(prefs.setDisappearAfter(QStringLiteral("b"), -1));
    }
    store = makeStore();  // a new process
    ConversationPrefsController again(*store);
    runTask(again.whenLoaded());
    EXPECT_EQ(again.state().pinned, (QList<QString>{QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(again.state().lastRead.value(QStringLiteral("a")), QStringLiteral("m9"));
    EXPECT_EQ(again.state().disappearAfter(QStringLiteral("a")), 3600);
    EXPECT_EQ(again.state().disappearAfter(QStringLiteral("b")), 0);
    EXPECT_EQ(runTask(store->read(kConversationPrefsKey)),
              QStringLiteral(R"({"pinned":["b","a"],"lastRead":{"a":"m9"},"disappearAfterSeconds":{"a":3600}})"));
}

TEST_F(PrefsTest, AChangeMadeBeforeTheLoadHasFinishedIsAppliedToTheLoadedState) {
    runTask(store->write(kConversationPrefsKey, QStringLiteral(R"({"pinned":["x"],"lastRead":{"x":"m1"}})")));
    {
        HeldReads held(*store);
        ConversationPrefsController prefs(held);
        auto pin = prefs.togglePin(QStringLiteral("b"));
        ASSERT_FALSE(prefs.loaded());  // the change waits for the load
        held.release();
        runTask(std::move(pin));
        EXPECT_TRUE(prefs.loaded());
        // Neither the stored preferences nor the early change are lost.
        EXPECT_EQ(prefs.state().pinned, (QList<QString>{QStringLiteral("x"), QStringLiteral("b")}));
        EXPECT_EQ(prefs.state().lastRead.value(QStringLiteral("x")), QStringLiteral("m1"));
    }
    store = makeStore();
    ConversationPrefsController again(*store);
    runTask(again.whenLoaded());
    EXPECT_EQ(again.state().pinned, (QList<QString>{QStringLiteral("x"), QStringLiteral("b")}));
    EXPECT_EQ(again.state().lastRead.value(QStringLiteral("x")), QStringLiteral("m1"));
}

TEST_F(PrefsTest, MarkReadOfTheSameMessageWritesNothing) {
    ConversationPrefsController prefs(*store);
    runTask(prefs.markRead(QStringLiteral("a"), QStringLiteral("m1")));
    runTask(store->write(kConversationPrefsKey, QStringLiteral("sentinel")));
    runTask(prefs.markRead(QStringLiteral("a"), QStringLiteral("m1")));
    EXPECT_EQ(runTask(store->read(kConversationPrefsKey)), QStringLiteral("sentinel"));
}

TEST_F(PrefsTest, UnreadableStoredDocumentIsIgnored) {
    runTask(store->write(kConversationPrefsKey, QStringLiteral(R"({"pinned":["x"],"disappearAfterSeconds":{"x":"60"}})")));
    ConversationPrefsController prefs(*store);
    runTask(prefs.whenLoaded());
    EXPECT_TRUE(prefs.state().pinned.isEmpty());
}

TEST(ConversationPrefsJson, Reading) {
    const auto p = ConversationPrefs::fromJson(R"({"pinned":[12,"a"],"lastRead":{"a":7},"disappearAfterSeconds":{"a":90.9,"b":null}})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pinned, (QList<QString>{QStringLiteral("12"), QStringLiteral("a")}));
    EXPECT_EQ(p->lastRead.value(QStringLiteral("a")), QStringLiteral("7"));
    EXPECT_EQ(p->disappearAfter(QStringLiteral("a")), 90);
    EXPECT_EQ(p->disappearAfter(QStringLiteral("b")), 0);
    EXPECT_TRUE(ConversationPrefs::fromJson("{}"));
    EXPECT_FALSE(ConversationPrefs::fromJson("[]"));
    EXPECT_FALSE(ConversationPrefs::fromJson(R"({"pinned":"a"})"));
    EXPECT_FALSE(ConversationPrefs::fromJson(R"({"disappearAfterSeconds":{"a":true}})"));
}

TEST(ViewingConversation, RoutesAndForeground) {
    struct Case {
        const char* path;
        std::optional<QString> id;
    };
    const Case cases[] = {
        {"/chats/abc%20def/info", QStringLiteral("abc def")},
        {"/chats/abc", QStringLiteral("abc")},
        {"/chats/", std::nullopt},
        {"/chats", std::nullopt},
        {"/chatsx/1", std::nullopt},
        {"/chats/%2", std::nullopt},
        {"/chats/%FF", std::nullopt},
        {"/chats/%20/x", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ViewingConversation::conversationIdFromPath(QString::fromUtf8(c.path)), c.id) << c.path;

    ViewingConversation::setRoutePath(QStringLiteral("/chats/c1"));
    ViewingConversation::setForeground(true);
    EXPECT_TRUE(ViewingConversation::isViewing(QStringLiteral(" c1 ")));
    EXPECT_FALSE(ViewingConversation::isViewing(QStringLiteral("c2")));
    ViewingConversation::setForeground(false);
    EXPECT_FALSE(ViewingConversation::isViewing(QStringLiteral("c1")));
}
