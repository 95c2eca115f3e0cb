// A signed-in device that starts while the service cannot be reached keeps its session and tries
// again; a sign-out wins over any session operation still in flight.
#include "test_device.h"
#include "network/api_exception.h"
#include "providers/messaging_controller.h"
#include "velmor/crypto/signal_material.h"
#include "velmor/domain/errors.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// Each test gets its own data folder, but the service behind DevService::get() is shared by them.
// Whatever a test sets up there outlasts it unless it is taken down.
class SessionRecovery : public ::testing::Test {
protected:
    static void SetUpTestSuite() { crypto::initSignalProtocol(); }
    // Fail and stall rules live in the service, not in the fixture. Clearing both here also covers
    // a test that stopped at a failed ASSERT before its own DELETE; otherwise its rule would hit
    // the next test.
    void TearDown() override {
        service.devCall("DELETE", "/_dev/fail");
        service.devCall("DELETE", "/_dev/stall");
    }

    DevService& service = DevService::get();
    TempAppData appData;
    static inline int counter = 0;

    // Waits for the first restore to finish, so a test never starts acting while the controller is
    // still looking for a saved session. Folder names such as "one" can repeat between tests
    // because appData differs.
    std::unique_ptr<TestDevice> makeDevice(const QString& name) {
        auto d = std::make_unique<TestDevice>(service, QDir(appData.path()).filePath(name));
        runTask(d->session().whenRestored());
        return d;
    }
    // The process id keeps separate runs apart on one service, and the static counter keeps names
    // apart within a run, across tests too.
    static QString uniqueName(const QString& prefix) {
        return QStringLiteral("%1_%2_%3").arg(prefix).arg(QCoreApplication::applicationPid()).arg(++counter);
    }
    // Walks the whole e-mail sign-up: the challenge comes back with its code in devCode, the
    // verified code gives a proof, and the proof registers the account. It dereferences current(),
    // so it must only be called where registration is expected to succeed.
    Session registerOn(TestDevice& d, const QString& prefix) {
        const QString name = uniqueName(prefix);
        const AuthStartResult start = runTask(d.api().authStart("email", name + "@example.org"));
        const QString proof = runTask(d.api().authVerify(start.challengeId, start.devCode.value_or(QString()))).accountProof;
        runTask(d.session().registerAccount(prefix, name, proof));
        return *d.current();
    }
    void failMe(int status) {
        OrderedJson rule = OrderedJson::object();
        rule["status"] = status;
        rule["path"] = "/v1/me";
        rule["method"] = "GET";
        service.devCall("POST", "/_dev/fail", rule);
    }
    // Gives -1 when the answer cannot be parsed or has no count, so a broken answer is never taken
    // for "nothing stalled" or for the 1 the tests wait for.
    int stalledRequests() {
        const auto answer = parseJsonObject(service.devCall("GET", "/_dev/stall"));
        return answer ? static_cast<int>(jsonInt(*answer, "stalled").value_or(-1)) : -1;
    }
    // The log may already hold calls from setting up, so tests compare two readings instead of
    // expecting a fixed number.
    int meCalls() { return service.logged(QStringLiteral("/v1/me")).size(); }
};

}  // namespace

TEST_F(SessionRecovery, UnreachableAtStartKeepsTheSessionAndTriesAgainOnABackOff) {
    auto device = makeDevice("one");
    const Session s = registerOn(*device, "back");
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused and does not have to time out.
    device->restart(QStringLiteral("https://127.0.0.1:1"));

    SessionController& session = device->session();
    // Error, not SignedOut: an unreachable service says nothing about whether the session is still
    // valid, so the saved one must stay as it was.
    ASSERT_TRUE(std::holds_alternative<session_state::Error>(session.state()));
    EXPECT_TRUE(session.restoreRetrying());
    EXPECT_EQ(device->saved(), s);
    EXPECT_FALSE(device->scope->messaging().isStarted());

    // Each try fails at once here; the delays double.
    std::vector<int> waited;
    int tries = 0;
    // Connected after the restart, so the first failure is not counted and the first wait measured
    // is the one before the first retry.
    QObject::connect(&session, &SessionController::stateChanged, [&] { ++tries; });
    for (int i = 0; i < 4; ++i) {
        const int before = tries;
        int ms = 0;
        // The device clock moves in 500 ms steps, and after each one the event loop gets up to 50
        // ms of real time to deliver the outcome. A retry due after 2 s is therefore seen on the
        // fourth step, as 2000. The 120000 limit ends the loop if no retry comes.
        while (tries == before && ms < 120000) {
            device->clock->advance(500ms);
            ms += 500;
            spinUntil([&] { return tries != before; }, 50ms);
        }
        waited.push_back(ms);
    }
    EXPECT_EQ(waited, (std::vector<int>{2000, 4000, 8000, 16000}));
    EXPECT_TRUE(session.restoreRetrying());
    EXPECT_EQ(device->saved(), s);
}

TEST_F(SessionRecovery, RestoreSucceedsOnceTheServiceAnswersAgain) {
    auto device = makeDevice("one");
    const Session s = registerOn(*device, "again");
    failMe(503);
    device->restart();
    SessionController& session = device->session();
    ASSERT_TRUE(std::holds_alternative<session_state::Error>(session.state()));
    ASSERT_TRUE(session.restoreRetrying());

    service.devCall("DELETE", "/_dev/fail");
    const int before = meCalls();
    // The first retry is due 2000 ms after the failure, so 1999 ms must send nothing and one more
    // millisecond must send it.
    device->clock->advance(1999ms);
    QCoreApplication::processEvents();
    EXPECT_EQ(meCalls(), before);  // not before its time
    device->clock->advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return session.isSignedIn() && device->scope->messaging().isStarted(); }));
    EXPECT_EQ(session.currentSession()->userId, s.userId);
    EXPECT_FALSE(session.restoreRetrying());
    // No retry is left waiting (the next one would have come 4 s later). The messaging engine's own
    // 20-second timers stay out of this.
    const int after = meCalls();
    device->clock->advance(5s);
    QCoreApplication::processEvents();
    EXPECT_EQ(meCalls(), after);
}

TEST_F(SessionRecovery, TheNetworkComingBackTriesAtOnce) {
    auto device = makeDevice("one");
    registerOn(*device, "net");
    failMe(502);
    device->restart();
    ASSERT_TRUE(device->session().restoreRetrying());
    service.devCall("DELETE", "/_dev/fail");
    // The clock is not advanced in this test, so the retry waiting for its 2 s cannot be what
    // signs the device in; only this call can.
    device->session().retryRestoreNow();
    ASSERT_TRUE(spinUntil([&] { return device->session().isSignedIn() && device->scope->messaging().isStarted(); }));
}

TEST_F(SessionRecovery, ARefusalOfTheDeviceEndsTheRetries) {
    auto device = makeDevice("one");
    registerOn(*device, "gone");
    failMe(503);
    device->restart();
    ASSERT_TRUE(device->session().restoreRetrying());
    service.devCall("DELETE", "/_dev/fail");
    // The 503 rule is removed before this one is added, so the retry meets only the 401. That is
    // an answer about the device itself, so it ends the session where a 503 would only delay it.
    failMe(401);
    device->clock->advance(2s);
    ASSERT_TRUE(spinUntil([&] { return std::holds_alternative<session_state::SignedOut>(device->session().state()); }));
    EXPECT_FALSE(device->session().restoreRetrying());
    EXPECT_EQ(device->saved(), std::nullopt);
    const int after = meCalls();
    // Had the back-off gone on, waits of 4, 8, 16 and 32 s would all fit into these 120 s.
    device->clock->advance(120s);
    QCoreApplication::processEvents();
    EXPECT_EQ(meCalls(), after);
}

TEST_F(SessionRecovery, SigningInAnewEndsTheRetries) {
    auto device = makeDevice("one");
    registerOn(*device, "anew");
    failMe(503);
    device->restart();
    ASSERT_TRUE(device->session().restoreRetrying());
    service.devCall("DELETE", "/_dev/fail");
    // Registers a second account while the retry for the first is still waiting. If that retry
    // survived, it could put the old session back over the new one.
    const Session fresh = registerOn(*device, "fresh");
    EXPECT_FALSE(device->session().restoreRetrying());
    // Read after the registration, so requests made by signing in are not mistaken for a retry.
    const int after = meCalls();
    device->clock->advance(5s);  // past the retry that was waiting
    QCoreApplication::processEvents();
    EXPECT_EQ(meCalls(), after);
    QCoreApplication::processEvents();
    EXPECT_EQ(device->current(), fresh);
    EXPECT_EQ(device->saved(), fresh);
}

TEST_F(SessionRecovery, ARenameThatFinishesAfterASignOutDoesNotSignTheDeviceBackIn) {
    auto device = makeDevice("one");
    const Session s = registerOn(*device, "ren");
    OrderedJson stall = OrderedJson::object();
    stall["path"] = "/v1/me";
    stall["method"] = "PATCH";
    service.devCall("POST", "/_dev/stall", stall);

    // The service does not hear of the sign-out (its failures are ignored), so the rename still lands.
    OrderedJson fail = OrderedJson::object();
    fail["status"] = 503;
    fail["path"] = "/v1/auth/logout";
    service.devCall("POST", "/_dev/fail", fail);

    auto renaming = device->session().updateDisplayName(QStringLiteral("Late name"));
    // Signing out only once the service holds the rename makes the order certain: the request is
    // out, its answer is not.
    ASSERT_TRUE(spinUntil([&] { return stalledRequests() == 1; }));
    runTask(device->session().signOut());
    ASSERT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    // Releases the rename after the sign-out is complete, so its answer reaches a controller that
    // no longer has a session.
    service.devCall("DELETE", "/_dev/stall");

    const auto failure = thrownBy<StateError>([&] { runTask(std::move(renaming)); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->messageText(), QStringLiteral("not signed in"));
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_EQ(device->saved(), std::nullopt);
    // The refused logout left the old session usable at the service, so it can still ask for the
    // name. The new name shows that the rename succeeded there and that the error above came from
    // the client.
    EXPECT_EQ(runTask(device->api().fetchMe(s)).displayName, QStringLiteral("Late name"));
}

TEST_F(SessionRecovery, ARestoreThatFinishesAfterASignOutStaysSignedOut) {
    auto device = makeDevice("one");
    registerOn(*device, "rst");
    OrderedJson stall = OrderedJson::object();
    stall["path"] = "/v1/me";
    stall["method"] = "GET";
    service.devCall("POST", "/_dev/stall", stall);
    device->close();
    // Opens the device without waiting for the restore, which cannot finish while its GET is held.
    // The stall was set after registering, so it holds only this start.
    device->open(service.baseUrl);
    SessionController& session = device->session();
    ASSERT_TRUE(spinUntil([&] { return stalledRequests() == 1; }));
    runTask(session.signOut());
    service.devCall("DELETE", "/_dev/stall");
    // The overtaken restore must still complete, or those waiting on whenRestored() would hang.
    runTask(session.whenRestored());
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(session.state()));
    EXPECT_FALSE(device->scope->messaging().isStarted());
    EXPECT_EQ(device->saved(), std::nullopt);
}

TEST_F(SessionRecovery, ASignInThatFinishesAfterASignOutLeavesNoDeviceBehind) {
    auto owner = makeDevice("one");
    const Session a = registerOn(*owner, "own");
    auto device = makeDevice("two");
    const DeviceLinkCode code = runTask(owner->api().createDeviceLinkCode(a));
    OrderedJson stall = OrderedJson::object();
    // Without a method the rule is not tied to one kind of request. It stops the linking at its
    // call to the keys path, partway through the sign-in.
    stall["path"] = "/v1/keys";
    service.devCall("POST", "/_dev/stall", stall);
    auto linking = device->session().linkDeviceByCode(code.qrPayload);
    ASSERT_TRUE(spinUntil([&] { return stalledRequests() == 1; }));
    runTask(device->session().signOut());
    service.devCall("DELETE", "/_dev/stall");
    EXPECT_TRUE(thrownBy<StateError>([&] { runTask(std::move(linking)); }).has_value());
    EXPECT_TRUE(std::holds_alternative<session_state::SignedOut>(device->session().state()));
    EXPECT_EQ(device->saved(), std::nullopt);
    const auto me = runTask(owner->api().fetchMe(a));
    // One device means only the owner's is left. Had the abandoned link kept its device at the
    // service, the count would be 2.
    EXPECT_EQ(me.devices.size(), 1);
}
