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

namespace {

// The memory store with writes that fail on demand; a failed write leaves the stored values as they were.
class FailingSecretStore final : public VelmorSecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override { return inner.read(std::move(key)); }
    QCoro::Task<void> write(QString key, std::optional<QString> value) override {
        if (failWrites) throw VelmorError(QStringLiteral("disk full"));
        return inner.write(std::move(key), std::move(value));
    }
    QCoro::Task<void> remove(QString key) override { return write(std::move(key), std::nullopt); }
    QCoro::Task<void> deleteAll() override { return inner.deleteAll(); }

    test::MemorySecretStore inner;
    bool failWrites = false;
};

QString storedText(const test::MemorySecretStore& secrets) {
    auto it = secrets.values.find(kStorageKey);
    return it == secrets.values.end() ? QString() : it->second;
}

// What the store answers about the members and groups the write-through tests use.
QStringList answers(SenderKeyStore& store) {
    QStringList out;
    for (const QString& n : {QStringLiteral("me"), QStringLiteral("1"), QStringLiteral("2")}) {
        const auto r = runTask(store.load(kGroup, QStringLiteral("d-") + n, QStringLiteral("u-") + n));
        out << (r ? QString::fromLatin1(r->keyBlob.toHex()) : QStringLiteral("none"));
    }
    for (const QString& g : {QStringLiteral("a"), QStringLiteral("b"), kGroup})
        out << (runTask(store.hasOutgoingKey(g)) ? QStringLiteral("yes") : QStringLiteral("no"));
    return out;
}

}  // namespace

TEST(SenderKeyStore, ReadsTheDocumentOnceAndWritesEveryChange) {
    Member alice("u-alice", "d-alice"), bob("u-bob", "d-bob");
    ASSERT_TRUE(deliver(distributionFrom(alice), alice.user, alice.device, bob));
    const int readsBefore = bob.secrets.reads, writesBefore = bob.secrets.writes;
    for (int n = 0; n < 5; ++n) {
        EXPECT_EQ(bob.open(alice.seal("x"), alice), "x");
        bob.seal("y");
    }
    EXPECT_EQ(bob.secrets.reads, readsBefore);      // held in memory since the distribution
    EXPECT_EQ(bob.secrets.writes, writesBefore + 5);  // one per seal, none per open

    // A restarted store reads what was written and carries on from it.
    bob.restart();
    EXPECT_EQ(frameIteration(bob.seal("z").ciphertext), 5u);
    EXPECT_EQ(bob.open(alice.seal("after"), alice), "after");
    EXPECT_EQ(bob.secrets.reads, readsBefore + 1);
}

TEST(SenderKeyStore, AFailedWriteChangesNothingAndARestartReadsTheSame) {
    FailingSecretStore secrets;
    auto store = std::make_unique<DurableSenderKeyStore>(secrets, kStorageKey);
    auto service = std::make_unique<GroupMessageService>(*store);
    runTask(service->sealGroup(kGroup, "e0", "first", "d-me", "u-me"));
    runTask(service->installPeerKey(kGroup, QByteArray(36, '1'), "d-1", "u-1"));
    runTask(store->markOutgoingReady("a"));
    const QString before = storedText(secrets.inner);
    const QStringList answered = answers(*store);

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"seal", [&] { runTask(service->sealGroup(kGroup, "e1", "lost", "d-me", "u-me")); }},
        {"new own key", [&] { runTask(service->createOutgoingKey(kGroup, "d-me", "u-me")); }},
        {"new member", [&] { runTask(service->installPeerKey(kGroup, QByteArray(36, '2'), "d-2", "u-2")); }},
        {"replaced member", [&] { runTask(service->installPeerKey(kGroup, QByteArray(36, '3'), "d-1", "u-1")); }},
        {"marked group", [&] { runTask(store->markOutgoingReady("b")); }},
    };
    secrets.failWrites = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure<VelmorError>(c.call, "disk full");
        EXPECT_EQ(storedText(secrets.inner), before);
        EXPECT_EQ(answers(*store), answered);
    }
    secrets.failWrites = false;

    // The running store and a restarted one make the same next document: memory is what was stored.
    const Envelope next = runTask(service->sealGroup(kGroup, "e2", "next", "d-me", "u-me"));
    EXPECT_EQ(frameIteration(next.ciphertext), 1u);
    const QString running = storedText(secrets.inner);
    secrets.inner.values[kStorageKey] = before;
    service.reset();
    store = std::make_unique<DurableSenderKeyStore>(secrets, kStorageKey);
    service = std::make_unique<GroupMessageService>(*store);
    EXPECT_EQ(answers(*store), answered);
    runTask(service->sealGroup(kGroup, "e2", "next", "d-me", "u-me"));
    EXPECT_EQ(storedText(secrets.inner), running);
}

TEST(SenderKeyStore, TheWrittenTextIsOneCompactDumpOfTheDocument) {
    Member m("u-me", "d-me");
    // Ids that need escaping, a carried member, a replacement in place and groups marked out of order.
    const QString odd = QStringLiteral("g\"\\/\u00fc\u65e5\U0001F600\n\t\x01|x");
    const QByteArray k1(36, 'a'), k2(36, 'b'), k3(36, 'c');
    runTask(m.store->save({odd, "u\"1", "d\\1", k1, std::nullopt}));
    runTask(m.store->save({kGroup, "u-2", "d-2", k2, QStringLiteral("kept \u2014 as is")}));
    runTask(m.store->markOutgoingReady("zeta"));
    runTask(m.store->markOutgoingReady(odd));
    runTask(m.store->markOutgoingReady("Alpha"));
    runTask(m.store->save({odd, "u\"1", "d\\1", k3, std::nullopt}));

    OrderedJson records = OrderedJson::object();
    auto record = [](const QString& g, const QString& u, const QString& d, const QByteArray& k,
                     const std::optional<QString>& i) {
        OrderedJson r = OrderedJson::object();
        r["g"] = toStd(g);
        r["u"] = toStd(u);
        r["d"] = toStd(d);
        r["b"] = toStd(encodeBase64(k));
        if (i) r["i"] = toStd(*i);
        return r;
    };
    records[toStd(SenderKeyDocument::recordKey(odd, "u\"1", "d\\1"))] = record(odd, "u\"1", "d\\1", k3, std::nullopt);
    records[toStd(SenderKeyDocument::recordKey(kGroup, "u-2", "d-2"))] =
        record(kGroup, "u-2", "d-2", k2, QStringLiteral("kept \u2014 as is"));
    OrderedJson outgoing = OrderedJson::array();
    QStringList sorted{QStringLiteral("zeta"), odd, QStringLiteral("Alpha")};
    std::sort(sorted.begin(), sorted.end());
    for (const QString& g : sorted) outgoing.push_back(toStd(g));
    OrderedJson doc = OrderedJson::object();
    doc["records"] = std::move(records);
    doc["outgoing"] = std::move(outgoing);
    EXPECT_EQ(m.document().toUtf8(), toJsonBytes(doc));

    // A restarted store writes the same text again.
    const QString written = m.document();
    m.restart();
    runTask(m.store->markOutgoingReady("zeta"));
    EXPECT_EQ(m.document(), written);
}

TEST(SenderKeyStore, ForgetReadsTheStoreAgainAfterItWasWiped) {
    Member m("u-me", "d-me");
    m.seal("x");
    runTask(m.store->save({"other", "u-1", "d-1", QByteArray(36, 'k'), std::nullopt}));
    runTask(m.secrets.deleteAll());
    runTask(m.store->forget());
    EXPECT_EQ(runTask(m.store->load(kGroup, "d-me", "u-me")), std::nullopt);
    EXPECT_FALSE(runTask(m.store->hasOutgoingKey(kGroup)));
    runTask(m.store->markOutgoingReady("new"));
    EXPECT_EQ(m.document(), R"({"records":{},"outgoing":["new"]})");
}

TEST(SenderKeyStore, EveryChangeWritesWhatTheWholeDocumentMadeAfreshWould) {
    FailingSecretStore secrets;
    DurableSenderKeyStore store(secrets, kStorageKey);
    GroupMessageService service(store);
    const QString other = QStringLiteral("conv-\u00e9\"2");
    struct Step {
        const char* name;
        std::function<void()> call;
        bool failWrite = false;
    };
    const Step steps[] = {
        {"first seal", [&] { runTask(service.sealGroup(kGroup, "e", "a", "d-me", "u-me")); }},
        {"seal in place", [&] { runTask(service.sealGroup(kGroup, "e", "b", "d-me", "u-me")); }},
        {"member added", [&] { runTask(service.installPeerKey(other, QByteArray(36, '1'), "d-1", "u-1")); }},
        {"seal in place again", [&] { runTask(service.sealGroup(kGroup, "e", "c", "d-me", "u-me")); }},
        {"longer record", [&] { runTask(store.save({other, "u-1", "d-1", QByteArray(36, '2'), QStringLiteral("carried")})); }},
        {"seal that is not written", [&] { runTask(service.sealGroup(kGroup, "e", "d", "d-me", "u-me")); }, true},
        {"seal after the failure", [&] { runTask(service.sealGroup(kGroup, "e", "e", "d-me", "u-me")); }},
        {"other group's first seal", [&] { runTask(service.sealGroup(other, "e", "f", "d-me", "u-me")); }},
        {"shorter record", [&] { runTask(store.save({other, "u-1", "d-1", QByteArray(36, '3'), std::nullopt})); }},
        {"seal in place last", [&] { runTask(service.sealGroup(other, "e", "g", "d-me", "u-me")); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        secrets.failWrites = step.failWrite;
        const QString before = storedText(secrets.inner);
        if (step.failWrite) {
            EXPECT_THROW(step.call(), VelmorError);
            EXPECT_EQ(storedText(secrets.inner), before);
            continue;
        }
        step.call();
        const QString text = storedText(secrets.inner);
        EXPECT_EQ(SenderKeyDocument::fromText(text).toText(), text);
        EXPECT_EQ(toJsonBytes(*parseJsonObject(text.toUtf8())), text.toUtf8());
    }
    const auto own = runTask(store.load(kGroup, "d-me", "u-me"));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->keyBlob.sliced(32).toHex(), "00000004");  // the seal that was not written used nothing
}
