#include "signal_device.h"
#include "test_util.h"

#include "velmor/crypto/crypto_engine.h"
#include "velmor/domain/errors.h"
#include "velmor/signal/signal_protocol.h"

using namespace velmor;
using namespace velmor::crypto;
using velmor::test::expectFailure;
using velmor::test::runTask;
using velmor::test::SignalDevice;

namespace {
signal::Bytes toSignalBytes(const QByteArray& b) { return signal::Bytes(b.begin(), b.end()); }
}  // namespace

class SignalEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initSignalProtocol(); }
};

TEST_F(SignalEngine, SessionFromBundlePacksPreKeyThenSignalMessages) {
    SignalDevice alice("u-alice"), bob("u-bob");
    EXPECT_TRUE(alice.engine->isReady());
    EXPECT_FALSE(runTask(alice.engine->hasSession(bob.user)));
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle()));
    EXPECT_TRUE(runTask(alice.engine->hasSession(bob.user)));
    EXPECT_EQ(alice.sessions.bundles.at(bob.user), bob.bundle());

    const QByteArray first = alice.seal("hello bob", bob);
    const QByteArray second = alice.seal("still there?", bob);
    EXPECT_EQ(first[0], char(3));
    EXPECT_EQ(second[0], char(3));
    EXPECT_EQ(bob.open(second, alice), "still there?");  // out of order
    EXPECT_EQ(bob.open(first, alice), "hello bob");
    EXPECT_TRUE(runTask(bob.engine->hasSession(alice.user)));

    const QByteArray reply = bob.seal("hi alice", alice);
    EXPECT_EQ(reply[0], char(2));
    EXPECT_EQ(alice.open(reply, bob), "hi alice");
    const QByteArray later = alice.seal("after the reply", bob);
    EXPECT_EQ(later[0], char(2));
    EXPECT_EQ(bob.open(later, alice), "after the reply");
}

TEST_F(SignalEngine, SessionsSurviveANewActivation) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(2)));
    EXPECT_EQ(bob.open(alice.seal("one", bob), alice), "one");

    alice.activate();
    bob.activate();
    EXPECT_TRUE(runTask(bob.engine->hasSession(alice.user)));  // made by opening, no bundle fetched
    EXPECT_EQ(alice.open(bob.seal("two", alice), bob), "two");
    EXPECT_EQ(bob.open(alice.seal("three", bob), alice), "three");
}

TEST_F(SignalEngine, ConcurrentSealsAdvanceTheSessionInTurn) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle()));
    auto a = alice.engine->encryptDm("a", bob.user);
    auto b = alice.engine->encryptDm("b", bob.user);
    auto c = alice.engine->encryptDm("c", bob.user);
    const QByteArray ca = runTask(std::move(a)), cb = runTask(std::move(b)), cc = runTask(std::move(c));
    EXPECT_EQ(bob.open(cc, alice), "c");
    EXPECT_EQ(bob.open(ca, alice), "a");
    EXPECT_EQ(bob.open(cb, alice), "b");
}

TEST_F(SignalEngine, PlaceholderBlobIsNoSessionUntilABundleReplacesIt) {
    SignalDevice alice("u-alice"), bob("u-bob");
    PreparingCryptoEngine placeholder(alice.sessions);
    runTask(placeholder.ensureSessionFromBundle(bob.bundle()));
    ASSERT_TRUE(PlaceholderSessionBlob::isPlaceholder(alice.sessions.blobs.at(bob.user)));
    EXPECT_FALSE(runTask(alice.engine->hasSession(bob.user)));
    expectFailure<StateError>([&] { alice.seal("x", bob); }, "no Signal session for u-bob");

    runTask(alice.engine->ensureSessionFromBundle(bob.bundle()));
    EXPECT_FALSE(PlaceholderSessionBlob::isPlaceholder(alice.sessions.blobs.at(bob.user)));
    EXPECT_EQ(bob.open(alice.seal("real", bob), alice), "real");
    alice.sessions.blobs["u-empty"] = QByteArray();
    EXPECT_FALSE(runTask(alice.engine->hasSession("u-empty")));
}

TEST_F(SignalEngine, IncompleteBundlesAreRefusedBeforeAnythingIsStored) {
    SignalDevice alice("u-alice"), bob("u-bob");
    using Member = void (*)(PeerPrekeyBundle&);
    const std::pair<const char*, Member> gaps[] = {
        {"signed id", [](PeerPrekeyBundle& b) { b.signedPrekeyId.reset(); }},
        {"signed key", [](PeerPrekeyBundle& b) { b.signedPrekeyPublicKey.reset(); }},
        {"signed signature", [](PeerPrekeyBundle& b) { b.signedPrekeySignature.reset(); }},
        {"kyber id", [](PeerPrekeyBundle& b) { b.kyberPrekeyId.reset(); }},
        {"kyber key", [](PeerPrekeyBundle& b) { b.kyberPrekeyPublicKey.reset(); }},
        {"kyber signature", [](PeerPrekeyBundle& b) { b.kyberPrekeySignature.reset(); }},
        {"negative registration id", [](PeerPrekeyBundle& b) { b.registrationId = -1; }},
    };
    for (const auto& [name, gap] : gaps) {
        SCOPED_TRACE(name);
        PeerPrekeyBundle b = bob.bundle();
        gap(b);
        expectFailure<StateError>([&] { runTask(alice.engine->ensureSessionFromBundle(b)); },
                                  "incomplete PQXDH bundle for u-bob_name (need signed + kyber prekeys)");
    }
    EXPECT_TRUE(alice.sessions.bundles.empty());
    EXPECT_TRUE(alice.sessions.blobs.empty());

    runTask(alice.engine->ensureSessionFromBundle(bob.bundle(-1)));  // no one-time pre-key
    EXPECT_EQ(bob.open(alice.seal("without one-time key", bob), alice), "without one-time key");
}

TEST_F(SignalEngine, BadInputIsRefused) {
    SignalDevice alice("u-alice"), bob("u-bob");
    expectFailure<ArgumentError>([&] { alice.open(QByteArray(), bob); }, "empty ciphertext envelope payload");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle()));
    QByteArray sealed = alice.seal("x", bob);
    QByteArray tampered = sealed;
    tampered[tampered.size() - 1] = char(tampered[tampered.size() - 1] ^ 1);
    EXPECT_THROW(bob.open(tampered, alice), signal::Error);
    EXPECT_THROW(bob.open(QByteArray(1, 7) + sealed.sliced(1), alice), signal::Error);  // unknown type
    EXPECT_EQ(bob.open(sealed, alice), "x");  // the failures changed nothing
    EXPECT_THROW(bob.open(sealed, alice), signal::DuplicateMessageError);

    PeerPrekeyBundle forged = bob.bundle();
    (*forged.signedPrekeySignature)[0] = char((*forged.signedPrekeySignature)[0] ^ 1);
    SignalDevice carol("u-carol");
    EXPECT_THROW(runTask(carol.engine->ensureSessionFromBundle(forged)), signal::BadSignatureError);
    EXPECT_FALSE(runTask(carol.engine->hasSession(bob.user)));
}

TEST_F(SignalEngine, FailedWriteLeavesMemoryWithTheStoredSession) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle()));
    EXPECT_EQ(bob.open(alice.seal("one", bob), alice), "one");
    EXPECT_EQ(alice.open(bob.seal("two", alice), bob), "two");

    const QByteArray before = alice.sessions.blobs.at(bob.user);
    alice.sessions.failNextSave = true;
    EXPECT_THROW(alice.seal("lost", bob), std::runtime_error);
    EXPECT_EQ(alice.sessions.blobs.at(bob.user), before);

    // The live engine and a restarted one continue from the same state.
    const QByteArray live = alice.seal("three", bob);
    alice.activate();
    EXPECT_EQ(bob.open(live, alice), "three");
    EXPECT_EQ(bob.open(alice.seal("four", bob), alice), "four");
}

// A batch keeps its advances in memory for its caller to store; it ends at a message that used a
// pre-key, and while it is open the engine's other operations wait.
TEST_F(SignalEngine, AnOpenBatchLeavesTheStoringToItsCaller) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle()));
    auto opening = [&](const QByteArray& ciphertext) {
        Envelope e;
        e.ciphertext = ciphertext;
        return crypto::DmOpening{e, alice.user, crypto::IdentityChangePolicy::refuse};
    };
    const QByteArray first = alice.seal("one", bob), second = alice.seal("two", bob);  // both pre-key messages
    {
        auto batch = runTask(bob.engine->beginOpenBatch());
        const auto opened = runTask(batch->open({opening(first), opening(second)}));
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].plaintext, QByteArray("one"));
        EXPECT_TRUE(batch->mustEnd());
        EXPECT_EQ(batch->sessionWrites().size(), 1u);
        EXPECT_FALSE(bob.sessions.blobs.contains(alice.user));
        auto sealing = bob.engine->encryptDm("waits", alice.user);
        EXPECT_FALSE(sealing.isReady());
        batch->abandoned();
        EXPECT_THROW(runTask(std::move(sealing)), StateError);  // still no session: nothing was kept
    }
    // Forgotten, so both still open, one by one.
    EXPECT_EQ(bob.open(first, alice), "one");
    EXPECT_EQ(bob.open(second, alice), "two");
    EXPECT_EQ(alice.open(bob.seal("back", alice), bob), "back");

    const QByteArray third = alice.seal("three", bob), fourth = alice.seal("four", bob);
    auto batch = runTask(bob.engine->beginOpenBatch());
    const auto opened = runTask(batch->open({opening(third), opening(fourth)}));
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].plaintext, QByteArray("four"));
    EXPECT_FALSE(batch->mustEnd());
    const QByteArray stored = bob.sessions.blobs.at(alice.user);
    const auto writes = batch->sessionWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].peerUserId, alice.user);
    EXPECT_NE(writes[0].blob, stored);
    runTask(batch->committed());
    EXPECT_EQ(bob.sessions.blobs.at(alice.user), stored) << "the batch writes nothing itself";
    EXPECT_THROW(bob.open(third, alice), signal::DuplicateMessageError);  // memory took the advance
    // What the caller stores is what a restart continues from.
    bob.sessions.blobs[alice.user] = writes[0].blob;
    bob.activate();
    EXPECT_THROW(bob.open(fourth, alice), signal::DuplicateMessageError);
    EXPECT_EQ(bob.open(alice.seal("five", bob), alice), "five");
}

TEST_F(SignalEngine, MessageServiceSealsIntoADmEnvelope) {
    SignalDevice alice("u-alice"), bob("u-bob");
    runTask(alice.engine->ensureSessionFromBundle(bob.bundle()));
    MessageService service(*alice.engine);
    const Envelope e = runTask(service.sealDm("conv-1", "env-1", "payload", bob.user, "dev-a"));
    EXPECT_EQ(e.id, "env-1");
    EXPECT_EQ(e.type, EnvelopeType::dm);
    EXPECT_EQ(e.senderDeviceId, "dev-a");
    EXPECT_FALSE(e.senderUserId.has_value());
    EXPECT_TRUE(e.recipientUserIds.isEmpty());
    EXPECT_EQ(e.conversationId, "conv-1");
    EXPECT_FALSE(e.ttl.has_value());
    EXPECT_EQ(e.createdAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(runTask(MessageService(*bob.engine).openDm(e, alice.user)), "payload");
}

// ---- material and key stores ----

TEST_F(SignalEngine, GeneratedMaterialHasTheUploadForms) {
    const GeneratedSignalPrekeySet set = SignalMaterial::generate();
    EXPECT_GE(set.registrationId, 1);
    EXPECT_LE(set.registrationId, 16383);
    EXPECT_EQ(set.identityPublicKey.size(), 33);
    ASSERT_EQ(set.oneTimePrekeyUploadForms.size(), 5u);
    ASSERT_EQ(set.oneTimePrekeyRecords.size(), 5);
    for (int i = 0; i < 5; ++i) {
        const OrderedJson& f = set.oneTimePrekeyUploadForms[static_cast<size_t>(i)];
        EXPECT_EQ(toJsonBytes(f).left(12), QByteArray("{\"key_id\":") + char('1' + i) + ',');
        EXPECT_EQ(f.size(), 3u);
        EXPECT_EQ(std::next(f.begin())->get<std::string>().size(), 44u);  // "public_key": 33 bytes
        EXPECT_EQ(f.at("one_time"), true);
    }
    for (const OrderedJson* f : {&set.signedPrekeyUploadForm, &set.kyberPrekeyUploadForm}) {
        std::vector<std::string> keys;
        for (auto it = f->begin(); it != f->end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"key_id", "public_key", "signature"}));
        EXPECT_EQ(f->at("key_id"), 1);
    }
    // The signatures verify with the identity key.
    const auto identity = signal::PublicKey::deserialize(toSignalBytes(set.identityPublicKey));
    for (const OrderedJson* f : {&set.signedPrekeyUploadForm, &set.kyberPrekeyUploadForm})
        EXPECT_TRUE(identity.verifySignature(toSignalBytes(test::formBytes(*f, "public_key")),
                                             toSignalBytes(test::formBytes(*f, "signature"))));
}

TEST_F(SignalEngine, KeystorePersistsAndLoadsTheFiveKeys) {
    test::MemorySecretStore secrets;
    const GeneratedSignalPrekeySet set = SignalMaterial::generate();
    SignalKeystore store(secrets, [](const QString& k) { return k + ".work"; });
    runTask(store.persistGenerated(set));
    EXPECT_EQ(secrets.values.size(), 5u);
    EXPECT_EQ(secrets.values.at("velmor.signal.registration_id.work"), QString::number(set.registrationId));
    EXPECT_TRUE(secrets.values.at("velmor.signal.otk_records.work").startsWith(QStringLiteral("[\"")));

    const auto loaded = runTask(store.load());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->identityPublicKey.isEmpty());
    EXPECT_TRUE(loaded->oneTimePrekeyUploadForms.empty());
    EXPECT_TRUE(loaded->signedPrekeyUploadForm.empty());
    EXPECT_TRUE(loaded->identityKeyPair == set.identityKeyPair);
    EXPECT_TRUE(loaded->oneTimePrekeyRecords == set.oneTimePrekeyRecords);
    EXPECT_TRUE(loaded->signedPrekeyRecord == set.signedPrekeyRecord);
    EXPECT_TRUE(loaded->kyberPrekeyRecord == set.kyberPrekeyRecord);
    EXPECT_EQ(loaded->registrationId, set.registrationId);

    for (const char* k : {"velmor.signal.identity", "velmor.signal.registration_id", "velmor.signal.spk_record",
                          "velmor.signal.kyber_record", "velmor.signal.otk_records"}) {
        SCOPED_TRACE(k);
        test::MemorySecretStore partial;
        partial.values = secrets.values;
        partial.values.erase(QString::fromLatin1(k) + ".work");
        EXPECT_FALSE(runTask(SignalKeystore(partial, [](const QString& key) { return key + ".work"; }).load()).has_value());
    }
    const std::pair<const char*, const char*> malformed[] = {
        {"velmor.signal.registration_id", "47x1"},
        {"velmor.signal.identity", "not base64!"},
        {"velmor.signal.otk_records", "{\"a\":1}"},
        {"velmor.signal.otk_records", "[1]"},
    };
    for (const auto& [k, v] : malformed) {
        SCOPED_TRACE(v);
        test::MemorySecretStore bad;
        bad.values = secrets.values;
        bad.values[QString::fromLatin1(k) + ".work"] = QString::fromLatin1(v);
        EXPECT_THROW(runTask(SignalKeystore(bad, [](const QString& key) { return key + ".work"; }).load()), FormatError);
    }
}

TEST_F(SignalEngine, IdentityKeystoreKeepsOnePair) {
    test::MemorySecretStore secrets;
    IdentityKeystore store(secrets);
    const QByteArray first = runTask(store.publicKeyBytes());
    EXPECT_EQ(first.size(), 32);
    EXPECT_EQ(runTask(store.publicKeyBytes()), first);
    const QString seed = secrets.values.at("velmor.identity.seed");
    runTask(store.ensure());
    EXPECT_TRUE(secrets.values.at("velmor.identity.seed") == seed) << "seed changed";
    secrets.values.erase("velmor.identity.public");
    EXPECT_EQ(runTask(IdentityKeystore(secrets).publicKeyBytes()), first);
}
