// The engine keeps peers' identities and used-up pre-keys across restarts, and bounds what one
// message can cost.
#include "signal_device.h"
#include "test_util.h"

#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/errors.h"
#include "velmor/signal/signal_protocol.h"

using namespace velmor;
using namespace velmor::crypto;
using velmor::test::runTask;
using velmor::test::SignalDevice;

namespace {

template <typename E = std::exception>
bool fails(const std::function<void()>& f) {
    try {
        f();
    } catch (const E&) {
        return true;
    }
    return false;
}

QList<std::uint32_t> storedOneTimeIds(SignalDevice& d) {
    const auto set = runTask(SignalKeystore(d.secrets).load());
    QList<std::uint32_t> ids;
    for (const QByteArray& r : set->oneTimePrekeyRecords)
        ids.append(signal::PreKeyRecord::deserialize(signal::Bytes(r.begin(), r.end())).id());
    return ids;
}

}  // namespace

class EngineIdentity : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initSignalProtocol(); }
};

// After a restart, someone naming a contact's user id with another identity (a mesh sender id
// nobody vouches for) opens nothing, stores nothing, and replies still go to the contact.
TEST_F(EngineIdentity, AfterARestartAnotherIdentityUnderAKnownUserIdIsRefusedOverTheMesh) {
    SignalDevice alice("u-alice"), bob("u-bob"), mallory("u-alice");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(0)));
    ASSERT_EQ(bob.open(alice.seal("hi bob", bob), alice), "hi bob");
    ASSERT_EQ(alice.open(bob.seal("hi alice", alice), bob), "hi alice");
    const QByteArray storedBlob = bob.sessions.blobs.at(alice.user);
    EXPECT_EQ(bob.sessions.identities.at(alice.user), alice.generated.identityPublicKey);

    bob.activate();
    runTask(mallory.engine->ensureSessionFromBundle(bob.bundle(1)));
    const QByteArray forged = mallory.seal("it is me, alice", bob);
    EXPECT_TRUE(fails<signal::UntrustedIdentityError>([&] { bob.open(forged, mallory); }));
    EXPECT_EQ(bob.sessions.blobs.at(alice.user), storedBlob);
    EXPECT_EQ(bob.sessions.identities.at(alice.user), alice.generated.identityPublicKey);
    EXPECT_TRUE(bob.identityChanges.empty());

    // The reply is sealed for the real Alice: Mallory reads nothing of it.
    const QByteArray reply = bob.seal("for alice only", alice);
    EXPECT_TRUE(fails([&] { mallory.open(reply, bob); }));
    EXPECT_EQ(alice.open(reply, bob), "for alice only");
}

// Rows written before identities were kept: the session's own identity stands in for it.
TEST_F(EngineIdentity, ASessionStoredWithoutItsIdentityStillGuardsIt) {
    SignalDevice alice("u-alice"), bob("u-bob"), mallory("u-alice");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(0)));
    ASSERT_EQ(bob.open(alice.seal("hi bob", bob), alice), "hi bob");
    bob.sessions.identities.clear();
    bob.activate();
    runTask(mallory.engine->ensureSessionFromBundle(bob.bundle(1)));
    EXPECT_TRUE(fails<signal::UntrustedIdentityError>([&] { bob.open(mallory.seal("me", bob), mallory); }));
}

// Over the cloud the service vouches for the account: a reinstall's new identity is taken and stored,
// after the hook (which drops the person's verifications) has run.
TEST_F(EngineIdentity, OverTheCloudAChangedIdentityIsTakenAfterTheHook) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(0)));
    ASSERT_EQ(bob.open(alice.seal("hi bob", bob), alice), "hi bob");
    bob.activate();

    SignalDevice reinstalled("u-alice");
    runTask(reinstalled.engine->ensureSessionFromBundle(bob.bundle(1)));
    const QByteArray first = reinstalled.seal("new phone", bob);

    bob.failIdentityChange = QStringLiteral("verified store unavailable");
    EXPECT_TRUE(fails([&] { bob.open(first, reinstalled, IdentityChangePolicy::accept); }));
    EXPECT_EQ(bob.sessions.identities.at(alice.user), alice.generated.identityPublicKey) << "a failed hook refuses";

    bob.failIdentityChange.reset();
    EXPECT_EQ(bob.open(first, reinstalled, IdentityChangePolicy::accept), "new phone");
    EXPECT_EQ(bob.identityChanges, std::vector<QString>{alice.user});
    EXPECT_EQ(bob.sessions.identities.at(alice.user), reinstalled.generated.identityPublicKey);
    bob.activate();
    EXPECT_EQ(reinstalled.open(bob.seal("welcome back", reinstalled), bob), "welcome back");

    // The same identity again changes nothing.
    EXPECT_EQ(bob.open(reinstalled.seal("again", bob), reinstalled, IdentityChangePolicy::accept), "again");
    EXPECT_EQ(bob.identityChanges.size(), 1u);
}

TEST_F(EngineIdentity, ABundleWithAChangedIdentityIsTakenAfterTheHook) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(0)));
    alice.activate();
    SignalDevice newBob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(newBob.bundle(0)));
    EXPECT_EQ(alice.identityChanges, std::vector<QString>{bob.user});
    EXPECT_EQ(alice.sessions.identities.at(bob.user), newBob.generated.identityPublicKey);
    EXPECT_EQ(newBob.open(alice.seal("to the new bob", newBob), alice), "to the new bob");
}

TEST_F(EngineIdentity, AUsedOneTimePreKeyIsGoneForGood) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(1)));  // one-time pre-key id 2
    const QByteArray first = alice.seal("first", bob);
    ASSERT_EQ(bob.open(first, alice), "first");
    EXPECT_EQ(storedOneTimeIds(bob), (QList<std::uint32_t>{1, 3, 4, 5}));

    // After a restart its private key does not come back.
    bob.activate();
    EXPECT_EQ(bob.engine->oneTimePrekeyCount(), 4);
    bob.sessions.blobs.clear();
    bob.sessions.identities.clear();
    bob.activate();
    EXPECT_TRUE(fails<signal::InvalidPreKeyIdError>([&] { bob.open(first, alice); }));
}

TEST_F(EngineIdentity, TheStockOfOneTimePreKeysIsToppedUpWithNewIds) {
    SignalDevice bob("u-bob");
    SignalKeystore keystore(bob.secrets);
    auto persist = [&keystore](QList<QByteArray> all) { return keystore.saveOneTimePrekeyRecords(std::move(all)); };
    EXPECT_TRUE(runTask(bob.engine->topUpOneTimePrekeys(3, 5, persist)).empty()) << "five are enough";
    for (int i = 0; i < 3; ++i) {
        SignalDevice peer(QStringLiteral("u-peer%1").arg(i));
        runTask(peer.engine->ensureSessionFromBundle(bob.bundle(i)));
        ASSERT_EQ(bob.open(peer.seal("x", bob), peer), "x");
    }
    EXPECT_EQ(storedOneTimeIds(bob), (QList<std::uint32_t>{4, 5}));
    const std::vector<OrderedJson> forms = runTask(bob.engine->topUpOneTimePrekeys(3, 5, persist));
    ASSERT_EQ(forms.size(), 5u);
    EXPECT_EQ(forms.front().at("key_id").get<int>(), 6);
    EXPECT_EQ(forms.back().at("key_id").get<int>(), 10);
    EXPECT_TRUE(forms.front().at("one_time").get<bool>());
    EXPECT_EQ(storedOneTimeIds(bob), (QList<std::uint32_t>{4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(bob.engine->oneTimePrekeyCount(), 7);

    // A peer using a new key opens a session.
    SignalDevice late("u-late");
    crypto::PeerPrekeyBundle b = bob.bundle(-1);
    b.oneTimePrekeyId = 7;
    b.oneTimePrekeyPublicKey = test::formBytes(forms[1], "public_key");
    runTask(late.engine->ensureSessionFromBundle(b));
    EXPECT_EQ(bob.open(late.seal("with key 7", bob), late), "with key 7");
    EXPECT_EQ(storedOneTimeIds(bob), (QList<std::uint32_t>{4, 5, 6, 8, 9, 10}));
}

TEST_F(EngineIdentity, AnUnansweredFirstMessageEndsTheSessionAfterThirtyDays) {
    auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTimeUtc());
    SignalDevice alice("u-alice"), bob("u-bob");
    alice.clock = clock;
    alice.activate();
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(0)));
    clock->advance(std::chrono::hours(24 * 29));
    EXPECT_TRUE(runTask(alice.engine->hasSession(bob.user)));
    EXPECT_FALSE(alice.seal("still waiting", bob).isEmpty());
    clock->advance(std::chrono::hours(24 * 2));
    EXPECT_FALSE(runTask(alice.engine->hasSession(bob.user)));
    EXPECT_TRUE(fails([&] { alice.seal("too late", bob); }));
    // The send path then builds a new session from a fresh bundle.
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(1)));
    EXPECT_EQ(bob.open(alice.seal("fresh", bob), alice), "fresh");
}

// A forged message costs the library a bounded number of chain steps, worked off the caller's
// thread, and leaves the session as it was.
TEST_F(EngineIdentity, AForgedMessageCostsBoundedWorkAndChangesNothing) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(0)));
    ASSERT_EQ(bob.open(alice.seal("hi", bob), alice), "hi");
    const QByteArray before = bob.sessions.blobs.at(alice.user);
    // Type 2, version 4, a fresh ratchet key, a counter at the forward limit, junk and a junk MAC.
    signal::Bytes body{0x44};
    const signal::Bytes key = signal::KeyPair::generate().publicKey.serialize();
    body.push_back(0x0A);
    body.push_back(static_cast<std::uint8_t>(key.size()));
    body.insert(body.end(), key.begin(), key.end());
    for (std::uint8_t b : {0x10, 0xA8, 0xC3, 0x01, 0x18, 0x00, 0x22, 0x10}) body.push_back(b);  // 25000, 0
    body.insert(body.end(), 16 + 8, 0x5A);
    QByteArray forged(1, char(2));
    forged.append(reinterpret_cast<const char*>(body.data()), static_cast<qsizetype>(body.size()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(fails([&] { bob.open(forged, alice); }));
        EXPECT_GT(bob.engine->lastDecryptWork().chainSteps, 0u);
        EXPECT_LE(bob.engine->lastDecryptWork().chainSteps, signal::kMaxChainStepsPerMessage);
    }
    EXPECT_EQ(bob.sessions.blobs.at(alice.user), before);
    EXPECT_EQ(bob.open(alice.seal("after", bob), alice), "after");
}

// A first message from someone with no identity stored opens only with the identity the caller
// vouches for: another one opens nothing and leaves no session, so the real person's message
// still opens afterwards. Alone or in a batch; vouching for none takes any.
TEST_F(EngineIdentity, AFirstMessageOpensOnlyWithTheIdentityTheCallerVouchesFor) {
    SignalDevice alice("u-alice"), bob("u-bob"), mallory("u-alice");
    runTask(mallory.engine->ensureSessionFromBundle(bob.bundle(0)));
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(1)));
    const QByteArray forged = mallory.seal("it is me, alice", bob);
    const QByteArray real = alice.seal("hi bob", bob);
    EXPECT_EQ(SignalProtocolEngine::firstMessageIdentity(forged), mallory.generated.identityPublicKey);
    EXPECT_EQ(SignalProtocolEngine::firstMessageIdentity(real), alice.generated.identityPublicKey);
    EXPECT_FALSE(SignalProtocolEngine::firstMessageIdentity(QByteArray("\x02junk", 5)));
    EXPECT_FALSE(SignalProtocolEngine::firstMessageIdentity(QByteArray("\x03", 1)));

    const FirstIdentity aliceKey = alice.generated.identityPublicKey;
    auto openVouched = [&](const QByteArray& ciphertext, const FirstIdentity& first) {
        Envelope e;
        e.ciphertext = ciphertext;
        return runTask(bob.engine->decryptDm(e, alice.user, IdentityChangePolicy::refuse, first));
    };
    // Vouched for Alice's key, or for none at all (an empty key): Mallory's message opens nothing.
    for (const FirstIdentity& first : {aliceKey, FirstIdentity(QByteArray())}) {
        EXPECT_TRUE(fails<signal::UntrustedIdentityError>([&] { openVouched(forged, first); }));
        EXPECT_FALSE(bob.sessions.blobs.contains(alice.user));
        EXPECT_FALSE(bob.sessions.identities.contains(alice.user));
    }
    // The same in a batch: nothing to write.
    {
        Envelope e;
        e.ciphertext = forged;
        auto batch = runTask(bob.engine->beginOpenBatch());
        const auto opened = runTask(batch->open({DmOpening{e, alice.user, IdentityChangePolicy::refuse, aliceKey}}));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_TRUE(opened[0].failure);
        EXPECT_FALSE(opened[0].plaintext);
        EXPECT_TRUE(batch->sessionWrites().empty());
        runTask(batch->committed());
    }
    EXPECT_FALSE(bob.sessions.blobs.contains(alice.user));

    // Alice's own message opens, and her identity is the one stored.
    EXPECT_EQ(openVouched(real, aliceKey), QByteArray("hi bob"));
    EXPECT_EQ(bob.sessions.identities.at(alice.user), alice.generated.identityPublicKey);
    EXPECT_EQ(alice.open(bob.seal("hi alice", alice), bob), "hi alice");

    // Vouching for none: a first meeting nobody can vouch for takes the identity it carries.
    SignalDevice carol("u-carol");
    runTask(mallory.engine->ensureSessionFromBundle(carol.bundle(0)));
    Envelope e;
    e.ciphertext = mallory.seal("hello carol", carol);
    EXPECT_EQ(runTask(carol.engine->decryptDm(e, alice.user, IdentityChangePolicy::refuse, std::nullopt)), "hello carol");
}
