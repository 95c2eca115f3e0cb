/*
 * Runs the push settings controller against a local test server and an in-memory secret store, and
 * judges it by the state it shows, the values it stores and the requests that reach the server.
 * The controller asks a callback for the session, so a test signs in by setting the fixture's
 * `session`. One test takes the encrypted file vault in place of the memory store, since there the
 * stored choice arrives later than the first request for a registration. Tasks are run to their
 * end before the checks, except where a test is about what happens in between.
 */
#include "push/push_settings.h"

#include "crypto/velmor_secure_storage.h"
#include "velmor/platform/linux_data_protection.h"
#include "velmor/test/memory_secret_store.h"
#include "test_server.h"
#include "velmor/test/support.h"

#include <QDir>
#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// The value tok-1 is checked later: a registration must carry it as "Bearer tok-1".
const Session kSession{"u1", "alice", "Alice", "d1", "tok-1", false};

class PushSettingsTest : public ::testing::Test {
protected:
    // The order of these members matters: `api` is built from `store` and from the address of
    // `server`, so both have to exist before it.
    TestServer server;
    MemorySecretStore store;
    ApiClient api{store, server.baseUrl(), {}};
    // Empty at first, so a test that does not set it runs signed out.
    std::optional<Session> session;

    std::unique_ptr<PushSettingsController> make() {
        // The callback reads the fixture's member at the time of the call, so a session set after
        // make() still counts.
        auto c = std::make_unique<PushSettingsController>(store, api, [this] { return session; });
        return c;
    }
    // Returns the request bodies whole, as JSON text, and checks on the way that they went to the
    // one expected path.
    QStringList sentTokens() const {
        QStringList tokens;
        for (const auto& r : server.requests) {
            EXPECT_EQ(r.target, "/v1/devices/push-token");
            tokens.append(QString::fromUtf8(r.body));
        }
        return tokens;
    }
};

TEST_F(PushSettingsTest, StoredChoiceIsReadAtStart) {
    // Just "0" switches push off. A missing value and the text "false" both read as on.
    struct Case {
        std::optional<QString> stored;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {QStringLiteral("0"), false}, {QStringLiteral("false"), true}, {QStringLiteral("1"), true}};
    for (const auto& c : cases) {
        // The cases share one store, so a case without a value removes the key rather than inherit
        // what another case wrote.
        if (c.stored) store.values["velmor_push_enabled"] = *c.stored;
        else store.values.remove("velmor_push_enabled");
        auto controller = make();
        // No task is run after make(): with the memory store the choice must be in the state once
        // the constructor has returned.
        EXPECT_EQ(controller->state().userEnabled, c.enabled) << (c.stored ? c.stored->toStdString() : "none");
        EXPECT_FALSE(controller->state().fcmReady);
    }
}

// At a start the messaging engine asks for a registration as soon as it runs, while the stored
// choice is still being read from the vault (which answers from its own thread): the stored choice
// decides, so a person who switched push off is not registered again.
TEST_F(PushSettingsTest, ARegistrationAtStartFollowsTheStoredChoice) {
    session = kSession;
    TempAppData appData;
    const QString folder = QDir(appData.path()).filePath(QStringLiteral("velmor_secrets/vault"));
    // Both stores below share this protection; the second could not open what the first wrote with
    // another key.
    const auto protection = std::make_shared<platform::LinuxDataProtection>(appData.root().toStdString() + "/config/k", false);
    struct Case {
        std::optional<QString> stored;
        int requests;
    } cases[] = {{QStringLiteral("0"), 0}, {QStringLiteral("1"), 1}, {std::nullopt, 1}};
    for (const Case& c : cases) {
        // The server lives through the loop, so requests of the previous case would be counted
        // again.
        server.requests.clear();
        {
            DesktopEncryptedFileSecretStore before(folder, protection, nullptr);
            // The last case writes an empty optional over the "1" that the case before it left in
            // the same folder.
            runTask(before.write(PushSettingsController::kEnabledKey, c.stored));
        }
        // A fresh store over the same folder, as after a restart: its first read opens the file.
        DesktopEncryptedFileSecretStore vault(folder, protection, nullptr);
        PushSettingsController controller(vault, api, [this] { return session; });
        PushRegistration registration([&] { return &controller; });
        // Called straight after the constructor with nothing awaited in between, which is the
        // moment the stored choice may not be known yet.
        runTask(registration.registerIfSignedIn());
        const std::string label = c.stored ? c.stored->toStdString() : "none";
        // The expected number of requests doubles as the expected switch: 1 means on, 0 means off.
        EXPECT_EQ(controller.state().userEnabled, c.requests == 1) << label;
        EXPECT_EQ(server.requests.size(), c.requests) << label;
        EXPECT_FALSE(controller.state().busy) << label;
    }
}

TEST_F(PushSettingsTest, SwitchingOnWhileSignedOutSendsNothing) {
    store.values["velmor_push_enabled"] = "0";
    auto controller = make();
    runTask(controller->setUserEnabled(true));
    EXPECT_EQ(store.values.value("velmor_push_enabled"), QStringLiteral("1"));
    EXPECT_TRUE(controller->state().userEnabled);
    EXPECT_FALSE(controller->state().permissionGranted);
    EXPECT_FALSE(controller->state().busy);
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(PushSettingsTest, RegistrationMakesOneTokenAndKeepsIt) {
    session = kSession;
    auto controller = make();
    runTask(controller->registerIfSignedIn());
    const QString token = store.values.value("velmor_push_install_token");
    // The part after the prefix is a random (version 4) UUID in lower case: the fixed 4 and the
    // [89ab] are its version and variant digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^velmor-dev-windows-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
                    .match(token)
                    .hasMatch())
        << token.toStdString();
    EXPECT_TRUE(controller->state().permissionGranted);
    EXPECT_FALSE(controller->state().busy);
    EXPECT_TRUE(PushBootstrap::isInitialized());

    PushRegistration registration([&] { return controller.get(); });
    runTask(registration.registerIfSignedIn());
    const QString expected = QStringLiteral(R"({"push_token":"%1"})").arg(token);
    // Two registrations, one direct and one through PushRegistration, must send the same stored
    // token.
    EXPECT_EQ(sentTokens(), (QStringList{expected, expected}));
    EXPECT_EQ(server.requests.last().headers.value("authorization"), "Bearer tok-1");
}

TEST_F(PushSettingsTest, SwitchingOffStoresTheChoiceAndSendsNothing) {
    session = kSession;
    auto controller = make();
    runTask(controller->setUserEnabled(false));
    EXPECT_EQ(store.values.value("velmor_push_enabled"), QStringLiteral("0"));
    runTask(controller->registerIfSignedIn());
    EXPECT_TRUE(server.requests.isEmpty());
    // With push off the registration ends before a token is even made.
    EXPECT_FALSE(store.values.contains("velmor_push_install_token"));
}

TEST_F(PushSettingsTest, FailuresOfRegistrationAreSilent) {
    session = kSession;
    server.handler = [](const TestRequest&) { return TestResponse::json(500, "{}"); };
    auto controller = make();
    int changes = 0;
    QObject::connect(controller.get(), &PushSettingsController::stateChanged, [&] { ++changes; });
    // Signed in, switching on also registers, so the 500 is met inside this call and must not come
    // out of it.
    EXPECT_NO_THROW(runTask(controller->setUserEnabled(true)));
    EXPECT_FALSE(controller->state().permissionGranted);
    EXPECT_FALSE(controller->state().busy);
    EXPECT_GT(changes, 0);
    EXPECT_EQ(server.requests.size(), 1);
}

TEST_F(PushSettingsTest, FailureToStoreTheChoiceReachesTheCaller) {
    session = kSession;
    auto controller = make();
    store.failWrites = true;
    // Unlike a failed registration, a failed write is thrown, and it comes before any request: the
    // service hears nothing of a choice that was not kept.
    EXPECT_ANY_THROW(runTask(controller->setUserEnabled(true)));
    EXPECT_FALSE(controller->state().busy);
    EXPECT_TRUE(server.requests.isEmpty());
}

TEST_F(PushSettingsTest, ControllerGoneMidRegistration) {
    session = kSession;
    auto controller = make();
    auto task = controller->registerIfSignedIn();
    // The controller is destroyed while its registration is under way. The request must still go
    // out, so the rest of the task cannot depend on the controller being alive.
    controller.reset();
    ASSERT_TRUE(spinUntil([&] { return server.requests.size() == 1; }));
    EXPECT_TRUE(store.values.contains("velmor_push_install_token"));
}

TEST(PushSettingsState, CopyIgnoresFcmReady) {
    // Three arguments are true, yet fcmReady stays false: copyWith does not take that one over.
    const PushSettingsState s = PushSettingsState{}.copyWith(true, true, true, false);
    EXPECT_TRUE(s.busy);
    EXPECT_FALSE(s.fcmReady);
    EXPECT_TRUE(s.permissionGranted);
    EXPECT_FALSE(s.userEnabled);
}

}  // namespace
