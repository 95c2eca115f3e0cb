#include "memory_stores.h"
#include "test_util.h"

#include "velmor/crypto/sender_key_distribution.h"
#include "velmor/crypto/sender_keys.h"
#include "velmor/domain/errors.h"
#include "velmor/domain/text.h"
#include "velmor/test/support.h"

#include <memory>

using namespace velmor;
using namespace velmor::crypto;
using velmor::test::expectFailure;
using velmor::test::runTask;

namespace {

const QString kGroup = QStringLiteral("conv-7f3a");
const QString kStorageKey = QString::fromLatin1(kSenderKeysStorageKey);

// One member device: its secret store outlives restarts, the sender-key objects do not.
struct Member {
    QString user, device;
    test::MemorySecretStore secrets;
    std::unique_ptr<DurableSenderKeyStore> store;
    std::unique_ptr<GroupMessageService> service;

    Member(QString u, QString d) : user(std::move(u)), device(std::move(d)) { restart(); }
    void restart() {
        service.reset();
        store = std::make_unique<DurableSenderKeyStore>(secrets, kStorageKey);
        service = std::make_unique<GroupMessageService>(*store);
    }
    Envelope seal(const QByteArray& text, const QString& id = QStringLiteral("m")) {
        return runTask(service->sealGroup(kGroup, id, text, device, user));
    }
    QByteArray open(const Envelope& e, const Member& from) {
        return runTask(service->openGroup(e, e.senderDeviceId, from.user));
    }
    SenderKeyRecord own() { return *runTask(store->load(kGroup, device, user)); }
    QString document() const {
        auto it = secrets.values.find(kStorageKey);
        return it == secrets.values.end() ? QString() : it->second;
    }
};

// What the sender puts into a one-to-one message, and what the receiver does with the opened
// plaintext: parse it and accept it from the user whose session opened it.
QByteArray distributionFrom(Member& m) {
    const SenderKeyRecord own = runTask(m.service->ensureOutgoingKey(kGroup, m.device, m.user));
    return SenderKeyDistribution::encode(kGroup, SenderKeyDistribution::blobForPeers(own), m.device, m.user);
}
bool deliver(const QByteArray& plaintext, const QString& openingUser, const QString& senderDevice, Member& to) {
    auto parsed = SenderKeyDistribution::tryParse(plaintext);
    if (!parsed) return false;
    return runTask(to.service->acceptDistribution(*parsed, openingUser, senderDevice));
}

std::uint32_t frameIteration(const QByteArray& frame) {
    return (std::uint32_t(uchar(frame[1])) << 24) | (uchar(frame[2]) << 16) | (uchar(frame[3]) << 8) | uchar(frame[4]);
}

}  // namespace

TEST(GroupMessages, ThreeMembersOpenOutOfOrderAndAfterRestart) {
    Member alice("u-alice", "d-alice"), bob("u-bob", "d-bob"), carol("u-carol", "d-carol");
    Member* all[] = {&alice, &bob, &carol};
    for (Member* from : all) {
        const QByteArray payload = distributionFrom(*from);
        for (Member* to : all) {
            if (to == from) continue;
            ASSERT_TRUE(deliver(payload, from->user, from->device, *to));
        }
    }

    const Envelope a1 = alice.seal("one", "e1");
    const Envelope a2 = alice.seal("two", "e2");
    const Envelope a3 = alice.seal("three", "e3");
    const Envelope b1 = bob.seal("from bob");
    const Envelope c1 = carol.seal("from carol");

    EXPECT_EQ(carol.open(a3, alice), "three");
    EXPECT_EQ(carol.open(a1, alice), "one");
    EXPECT_EQ(bob.open(a2, alice), "two");
    EXPECT_EQ(alice.open(b1, bob), "from bob");
    EXPECT_EQ(alice.open(c1, carol), "from carol");
    // Opening the same frame again works: the receiver keeps no counter.
    EXPECT_EQ(carol.open(a3, alice), "three");

    for (Member* m : all) m->restart();
    EXPECT_EQ(bob.open(a1, alice), "one");
    EXPECT_EQ(carol.open(b1, bob), "from bob");
    EXPECT_EQ(bob.open(c1, carol), "from carol");
    // The sender carries on after its restart without reusing an iteration.
    const Envelope a4 = alice.seal("four");
    EXPECT_EQ(frameIteration(a4.ciphertext), 3u);
    EXPECT_EQ(carol.open(a4, alice), "four");
}

TEST(GroupMessages, FirstSealCreatesKeyAndAdvancesIteration) {
    Member alice("u-alice", "d-alice");
    const Envelope first = alice.seal("same", "env-1");
    SenderKeyRecord own = alice.own();
    ASSERT_EQ(own.keyBlob.size(), 36);
    EXPECT_EQ(own.keyBlob.sliced(32).toHex(), "00000001");
    EXPECT_EQ(first.ciphertext[0], char(0x01));
    EXPECT_EQ(frameIteration(first.ciphertext), 0u);
    EXPECT_EQ(first.ciphertext.size(), 1 + 4 + 12 + 4 + 16);
    EXPECT_EQ(first.id, "env-1");
    EXPECT_EQ(first.type, EnvelopeType::group);
    EXPECT_EQ(first.senderDeviceId, "d-alice");
    EXPECT_FALSE(first.senderUserId.has_value());
    EXPECT_TRUE(first.recipientUserIds.isEmpty());
    EXPECT_EQ(first.conversationId, kGroup);
    EXPECT_FALSE(first.ttl.has_value());
    EXPECT_EQ(first.createdAt.timeSpec(), Qt::UTC);

    const Envelope second = alice.seal("same");
    EXPECT_EQ(frameIteration(second.ciphertext), 1u);
    EXPECT_NE(first.ciphertext, second.ciphertext);
    EXPECT_EQ(alice.own().keyBlob.sliced(32).toHex(), "00000002");
    EXPECT_TRUE(runTask(alice.store->hasOutgoingKey(kGroup)));
    // The chain key itself never changes.
    EXPECT_TRUE(alice.own().keyBlob.first(32) == own.keyBlob.first(32));
}

TEST(GroupMessages, ConcurrentFirstSendsShareOneOwnKey) {
    Member alice("u-alice", "d-alice"), bob("u-bob", "d-bob");
    // Two sends and a distribution start before any of them finished a single store access.
    auto s1 = alice.service->sealGroup(kGroup, "x1", "first", alice.device, alice.user);
    auto dist = alice.service->ensureOutgoingKey(kGroup, alice.device, alice.user);
    auto s2 = alice.service->sealGroup(kGroup, "x2", "second", alice.device, alice.user);
    const Envelope e1 = runTask(std::move(s1));
    const SenderKeyRecord distributed = runTask(std::move(dist));
    const Envelope e2 = runTask(std::move(s2));

    EXPECT_EQ(frameIteration(e1.ciphertext), 0u);
    EXPECT_EQ(frameIteration(e2.ciphertext), 1u);
    EXPECT_EQ(alice.own().keyBlob.sliced(32).toHex(), "00000002");
    const QByteArray payload =
        SenderKeyDistribution::encode(kGroup, SenderKeyDistribution::blobForPeers(distributed), alice.device, alice.user);
    ASSERT_TRUE(deliver(payload, alice.user, alice.device, bob));
    EXPECT_EQ(bob.open(e1, alice), "first");
    EXPECT_EQ(bob.open(e2, alice), "second");
}

TEST(GroupMessages, WritesStartedTogetherAreAllKept) {
    Member m("u", "d");
    auto a = m.store->save({kGroup, "u1", "d1", QByteArray(36, 'a'), std::nullopt});
    auto b = m.store->markOutgoingReady("b");
    auto c = m.store->save({kGroup, "u2", "d2", QByteArray(36, 'c'), std::nullopt});
    auto d = m.store->markOutgoingReady("a");
    runTask(std::move(a));
    runTask(std::move(b));
    runTask(std::move(c));
    runTask(std::move(d));
    EXPECT_TRUE(runTask(m.store->load(kGroup, "d1", "u1")).has_value());
    EXPECT_TRUE(runTask(m.store->load(kGroup, "d2", "u2")).has_value());
    EXPECT_TRUE(m.document().endsWith(QStringLiteral("\"outgoing\":[\"a\",\"b\"]}")));
}

TEST(GroupMessages, DistributionNamingAnotherUserOrDeviceIsRefused) {
    Member alice("u-alice", "d-alice"), bob("u-bob", "d-bob"), carol("u-carol", "d-carol");
    ASSERT_TRUE(deliver(distributionFrom(alice), alice.user, alice.device, bob));
    const Envelope a1 = alice.seal("hi");
    const QString before = bob.document();

    // Carol's session carries a key that claims to be Alice's, and Alice's carries one for another device.
    Member mallory("u-alice", "d-alice");  // same ids, different key
    const QByteArray forged = distributionFrom(mallory);
    EXPECT_FALSE(deliver(forged, carol.user, carol.device, bob));
    EXPECT_FALSE(deliver(forged, alice.user, QStringLiteral("d-other"), bob));
    EXPECT_EQ(bob.document(), before);
    EXPECT_EQ(bob.open(a1, alice), "hi");
}

TEST(GroupMessages, NewerDistributionReplacesPeerKey) {
    Member alice("u-alice", "d-alice"), bob("u-bob", "d-bob");
    ASSERT_TRUE(deliver(distributionFrom(alice), alice.user, alice.device, bob));
    runTask(alice.service->createOutgoingKey(kGroup, alice.device, alice.user));
    ASSERT_TRUE(deliver(distributionFrom(alice), alice.user, alice.device, bob));
    EXPECT_EQ(bob.open(alice.seal("new key"), alice), "new key");
    EXPECT_EQ(runTask(bob.store->load(kGroup, alice.device, alice.user))->keyBlob.sliced(32).toHex(), "00000000");
}

TEST(GroupMessages, FallsBackToAnyKeyOfTheSendingDevice) {
    Member alice("u-alice", "d-alice"), bob("u-bob", "d-bob");
    ASSERT_TRUE(deliver(distributionFrom(alice), alice.user, alice.device, bob));
    const Envelope e = alice.seal("by device");
    EXPECT_EQ(runTask(bob.service->openGroup(e, alice.device, QStringLiteral("unknown-user"))), "by device");
}

TEST(GroupMessages, BadEnvelopesAreRefusedWithTheirErrors) {
    Member alice("u-alice", "d-alice"), bob("u-bob", "d-bob");
    ASSERT_TRUE(deliver(distributionFrom(alice), alice.user, alice.device, bob));
    const Envelope good = alice.seal("payload");

    auto openAs = [&](Envelope e, const QString& device = QStringLiteral("d-alice")) {
        return [&bob, e, device] { runTask(bob.service->openGroup(e, device, QStringLiteral("u-alice"))); };
    };
    Envelope noConversation = good;
    noConversation.conversationId.reset();
    Envelope emptyConversation = good;
    emptyConversation.conversationId = QString();
    expectFailure<ArgumentError>(openAs(noConversation), "group envelope requires conversationId");
    expectFailure<ArgumentError>(openAs(emptyConversation), "group envelope requires conversationId");
    expectFailure<UnsupportedError>(openAs(good, "d-stranger"),
                                    "No sender key for this member — refusing to open. Fail closed.");

    struct Case {
        const char* name;
        QByteArray frame;
        const char* error;
    };
    const QByteArray f = good.ciphertext;
    auto flipped = [&](qsizetype at) {
        QByteArray c = f;
        c[at] = char(c[at] ^ 0x01);
        return c;
    };
    const Case cases[] = {
        {"empty", QByteArray(), "invalid group ciphertext"},
        {"version 2", QByteArray(1, 0x02) + f.sliced(1), "invalid group ciphertext"},
        {"32 bytes", f.first(32), "invalid group ciphertext"},
        {"last byte cut", f.first(f.size() - 1), "group decrypt failed — fail closed"},
        {"iteration changed", flipped(4), "group decrypt failed — fail closed"},
        {"nonce changed", flipped(9), "group decrypt failed — fail closed"},
        {"ciphertext changed", flipped(17), "group decrypt failed — fail closed"},
        {"tag changed", flipped(f.size() - 1), "group decrypt failed — fail closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Envelope e = good;
        e.ciphertext = c.frame;
        expectFailure<StateError>(openAs(e), c.error);
    }
    EXPECT_EQ(runTask(bob.service->openGroup(good, alice.device, alice.user)), "payload");
}

TEST(GroupMessages, ShortPeerBlobIsRefused) {
    Member bob("u-bob", "d-bob");
    expectFailure<ArgumentError>([&] { runTask(bob.service->installPeerKey(kGroup, QByteArray(35, 'k'), "d", "u")); },
                                 "invalid sender key blob");
    EXPECT_TRUE(bob.document().isEmpty());
}

TEST(SenderKeyDocument, UnreadableDocumentCountsAsEmptyAndIsReplaced) {
    const char* unreadable[] = {
        "not json",
        "[1,2]",
        R"({"records":[]})",
        R"({"outgoing":"a"})",
        R"({"records":{"k":{"g":1,"u":"u","d":"d","b":"AAAA"}}})",
    };
    for (const char* text : unreadable) {
        SCOPED_TRACE(text);
        Member m("u", "d");
        m.secrets.values[kStorageKey] = QString::fromUtf8(text);
        EXPECT_FALSE(runTask(m.store->hasOutgoingKey("a")));
        runTask(m.store->markOutgoingReady("g1"));
        EXPECT_EQ(m.document(), R"({"records":{},"outgoing":["g1"]})");
    }
}

TEST(SenderKeyDocument, KeepsUnknownMemberSkipsIncompleteRecordsAndRejectsBadBase64) {
    Member m("u-me", "d-me");
    const QString blob = encodeBase64(QByteArray(32, 'c') + QByteArray::fromHex("00000005"));
    m.secrets.values[kStorageKey] = QStringLiteral(
        R"({"records":{"%1|u-me|d-me":{"g":"%1","u":"u-me","d":"d-me","b":"%2","i":"kept"},)"
        R"("half":{"g":"%1","u":"x"},"bad|u|d":{"g":"bad","u":"u","d":"d","b":"**"}},"outgoing":["",7,"z"]})")
                                        .arg(kGroup, blob);
    const Envelope e = m.seal("x");
    EXPECT_EQ(frameIteration(e.ciphertext), 5u);
    const SenderKeyRecord own = m.own();
    EXPECT_EQ(own.carried, QStringLiteral("kept"));
    EXPECT_EQ(own.keyBlob.sliced(32).toHex(), "00000006");
    const QString doc = m.document();
    EXPECT_FALSE(doc.contains(QStringLiteral("\"half\"")));
    EXPECT_TRUE(doc.endsWith(QStringLiteral("\"outgoing\":[\"%1\",\"z\"]}").arg(kGroup)));
    expectFailure<FormatError>([&] { runTask(m.store->load("bad", "d", "u")); }, "sender key is not valid Base64");
}

TEST(SenderKeyDistribution, EncodesInFixedOrderAndParsesBack) {
    SenderKeyRecord own{kGroup, "u-1", "d-1", QByteArray(32, '\x11') + QByteArray::fromHex("0000002a"), std::nullopt};
    const QByteArray peers = SenderKeyDistribution::blobForPeers(own);
    EXPECT_EQ(peers.sliced(32).toHex(), "00000000");
    EXPECT_TRUE(peers.first(32) == own.keyBlob.first(32));
    const QByteArray payload = SenderKeyDistribution::encode(kGroup, peers, "d-1", "u-1");
    const QString k = encodeBase64(peers);
    EXPECT_EQ(k.size(), 48);
    EXPECT_EQ(payload, QStringLiteral("VELMOR_SKD1\n{\"v\":1,\"g\":\"%1\",\"u\":\"u-1\",\"d\":\"d-1\",\"k\":\"%2\"}")
                           .arg(kGroup, k)
                           .toUtf8());
    const auto parsed = SenderKeyDistribution::tryParse(payload);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->groupId, kGroup);
    EXPECT_EQ(parsed->userId, "u-1");
    EXPECT_EQ(parsed->deviceId, "d-1");
    EXPECT_TRUE(parsed->keyBlob == peers);
    // A blob too short to carry an iteration is copied unchanged.
    SenderKeyRecord shortOwn{kGroup, "u", "d", QByteArray(10, 'x'), std::nullopt};
    EXPECT_EQ(SenderKeyDistribution::blobForPeers(shortOwn), QByteArray(10, 'x'));
}

TEST(SenderKeyDistribution, ParsesOnlyWellFormedPayloads) {
    const QString k36 = encodeBase64(QByteArray(36, 'k'));
    const QString k35 = encodeBase64(QByteArray(35, 'k'));
    auto body = [](const QString& json) { return (QStringLiteral("VELMOR_SKD1\n") + json).toUtf8(); };
    auto fields = [&](const QString& v, const QString& g, const QString& k) {
        return body(QStringLiteral(R"({"v":%1,"g":%2,"u":"u","d":"d","k":%3})").arg(v, g, k));
    };
    const QString g = QStringLiteral("\"g\"");
    const QString kq = QStringLiteral("\"%1\"").arg(k36);
    struct Case {
        const char* name;
        QByteArray plaintext;
        bool accepted;
    };
    const Case cases[] = {
        {"well formed", fields("1", g, kq), true},
        {"v 1.5", fields("1.5", g, kq), true},
        {"v 1.0", fields("1.0", g, kq), true},
        {"v 2", fields("2", g, kq), false},
        {"v 0.5", fields("0.5", g, kq), false},
        {"v as text", fields("\"1\"", g, kq), false},
        {"v absent", body(QStringLiteral(R"({"g":"g","u":"u","d":"d","k":"%1"})").arg(k36)), false},
        {"empty g", fields("1", "\"\"", kq), false},
        {"g a number", fields("1", "5", kq), false},
        {"d absent", body(QStringLiteral(R"({"v":1,"g":"g","u":"u","k":"%1"})").arg(k36)), false},
        {"k of 35 bytes", fields("1", g, QStringLiteral("\"%1\"").arg(k35)), false},
        {"k not Base64", fields("1", g, "\"!!!!\""), false},
        {"space for line feed", QStringLiteral(R"(VELMOR_SKD1 {"v":1,"g":"g","u":"u","d":"d","k":"%1"})").arg(k36).toUtf8(), false},
        {"not an object", body("[1]"), false},
        {"trailing garbage", body(QStringLiteral(R"({"v":1,"g":"g","u":"u","d":"d","k":"%1"}x)").arg(k36)), false},
        {"plain chat text", QByteArray("hello"), false},
        {"invalid UTF-8", fields("1", "\"@\"", kq).replace('@', '\xff'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SenderKeyDistribution::tryParse(c.plaintext).has_value(), c.accepted);
    }
}
