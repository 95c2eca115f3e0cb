// Sessions between two parties of our own library, in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_util.h"
#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;
using velmor::signal::test::text;

namespace {

struct Side {
  explicit Side(std::string name, std::uint32_t reg) : name(std::move(name)), store(IdentityKeyPair::generate(), reg) {}

  PreKeyBundle publish(std::optional<std::uint32_t> preKeyId, std::uint32_t signedId = 1, std::uint32_t kyberId = 1) {
    const IdentityKeyPair& id = store.identities.identityKeyPair();
    KeyPair spk = KeyPair::generate();
    Bytes spkSig = id.privateKey().sign(spk.publicKey.serialize());
    store.signedPreKeys.storeSignedPreKey(signedId, SignedPreKeyRecord(signedId, 1, spk, spkSig));
    KyberKeyPair kyber = KyberKeyPair::generate();
    Bytes kyberSig = id.privateKey().sign(kyber.publicKey.serialize());
    KyberPublicKey kyberPublic = kyber.publicKey;
    store.kyberPreKeys.storeKyberPreKey(kyberId, KyberPreKeyRecord(kyberId, 1, std::move(kyber), kyberSig));
    std::optional<PublicKey> oneTime;
    if (preKeyId) {
      KeyPair pk = KeyPair::generate();
      oneTime = pk.publicKey;
      store.preKeys.storePreKey(*preKeyId, PreKeyRecord(*preKeyId, std::move(pk)));
    }
    return PreKeyBundle{.registrationId = store.identities.localRegistrationId(),
                        .deviceId = 1,
                        .preKeyId = preKeyId,
                        .preKeyPublic = oneTime,
                        .signedPreKeyId = signedId,
                        .signedPreKeyPublic = spk.publicKey,
                        .signedPreKeySignature = spkSig,
                        .identityKey = id.publicKey(),
                        .kyberPreKeyId = kyberId,
                        .kyberPreKeyPublic = kyberPublic,
                        .kyberPreKeySignature = kyberSig};
  }

  void process(const Side& peer, const PreKeyBundle& bundle) {
    SessionBuilder(store.sessions, store.identities, {peer.name, 1}).processPreKeyBundle(bundle);
  }
  SessionCipher cipher(const Side& peer) {
    return SessionCipher(store.sessions, store.identities, store.preKeys, store.signedPreKeys, store.kyberPreKeys,
                         {peer.name, 1});
  }
  CiphertextMessage send(const Side& peer, const std::string& msg) { return cipher(peer).encrypt(text(msg)); }
  Bytes open(const Side& peer, const CiphertextMessage& m) { return cipher(peer).decrypt(m.type, m.serialized); }
  Bytes recordBytes(const Side& peer) {
    auto r = store.sessions.loadSession({peer.name, 1});
    if (!r) return {};
    SecretBytes s = r->serialize();
    return Bytes(s.view().begin(), s.view().end());
  }

  std::string name;
  InMemoryProtocolStore store;
};

ErrorCode codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.code();
  }
  ADD_FAILURE() << "no error raised";
  return ErrorCode::CryptoFailure;
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize(); }
  void establish(bool oneTime = true) {
    alice.process(bob, bob.publish(oneTime ? std::optional<std::uint32_t>(5) : std::nullopt));
  }
  Side alice{"alice", 100};
  Side bob{"bob", 200};
};

TEST_F(SessionTest, PreKeyMessagesUntilTheFirstReplyThenSignalMessages) {
  for (bool oneTime : {true, false}) {
    Side a("alice", 1), b("bob", 2);
    a.process(b, b.publish(oneTime ? std::optional<std::uint32_t>(5) : std::nullopt));
    CiphertextMessage m1 = a.send(b, "one");
    CiphertextMessage m2 = a.send(b, "two");
    EXPECT_EQ(m1.type, CiphertextType::PreKey);
    EXPECT_EQ(m2.type, CiphertextType::PreKey);
    EXPECT_EQ(b.open(a, m2), text("two"));
    EXPECT_EQ(b.open(a, m1), text("one"));
    EXPECT_FALSE(b.store.preKeys.loadPreKey(5).has_value());
    CiphertextMessage r = b.send(a, "reply");
    EXPECT_EQ(r.type, CiphertextType::Whisper);
    EXPECT_EQ(a.send(b, "still pre-key").type, CiphertextType::PreKey);
    EXPECT_EQ(a.open(b, r), text("reply"));
    CiphertextMessage m3 = a.send(b, "three");
    EXPECT_EQ(m3.type, CiphertextType::Whisper);
    EXPECT_EQ(b.open(a, m3), text("three"));
    auto record = a.store.sessions.loadSession({"bob", 1});
    EXPECT_EQ(record->remoteRegistrationId(), 2u);
    EXPECT_EQ(record->localRegistrationId(), 1u);
    EXPECT_EQ(*record->remoteIdentityKey(), b.store.identities.identityKeyPair().publicKey());
  }
}

TEST_F(SessionTest, PlaintextsOfAnySizeRoundTrip) {
  establish();
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u, 1u << 20}) {
    Bytes pt(size);
    for (std::size_t i = 0; i < size; ++i) pt[i] = static_cast<std::uint8_t>(i * 31);
    CiphertextMessage m = alice.cipher(bob).encrypt(pt);
    EXPECT_EQ(bob.cipher(alice).decrypt(m.type, m.serialized), pt) << size;
  }
}

TEST_F(SessionTest, ShuffledDeliveryAcrossManyRatchetSteps) {
  establish();
  std::mt19937 rng(7);
  std::vector<std::pair<CiphertextMessage, std::string>> late;
  for (int round = 0; round < 20; ++round) {
    Side& from = round % 2 ? bob : alice;
    Side& to = round % 2 ? alice : bob;
    std::vector<std::pair<CiphertextMessage, std::string>> batch;
    for (int i = 0; i < 6; ++i) {
      std::string msg = std::to_string(round) + "/" + std::to_string(i);
      batch.emplace_back(from.send(to, msg), msg);
    }
    std::shuffle(batch.begin(), batch.end(), rng);
    late.push_back(batch.back());  // delivered after both sides have ratcheted on
    batch.pop_back();
    for (auto& [m, msg] : batch) ASSERT_EQ(to.open(from, m), text(msg));
  }
  // Only the newest receiving chains are kept; late messages from those still open.
  std::size_t opened = 0;
  for (std::size_t i = late.size() - 2 * (kMaxReceiverChains - 1); i < late.size(); ++i) {
    Side& to = i % 2 ? alice : bob;
    Side& from = i % 2 ? bob : alice;
    ASSERT_EQ(to.open(from, late[i].first), text(late[i].second)) << i;
    ++opened;
  }
  EXPECT_EQ(opened, 2 * (kMaxReceiverChains - 1));
  // A message from a chain that has been dropped no longer opens.
  EXPECT_THROW(bob.open(alice, late[0].first), InvalidMessageError);
}

TEST_F(SessionTest, DuplicatesAreRefusedAndDoNotDisturbTheSession) {
  establish();
  CiphertextMessage m1 = alice.send(bob, "one");
  ASSERT_EQ(bob.open(alice, m1), text("one"));
  Bytes before = bob.recordBytes(alice);
  EXPECT_EQ(codeOf([&] { bob.open(alice, m1); }), ErrorCode::DuplicateMessage);
  EXPECT_EQ(bob.recordBytes(alice), before);
  CiphertextMessage r = bob.send(alice, "r");
  ASSERT_EQ(alice.open(bob, r), text("r"));
  EXPECT_EQ(codeOf([&] { alice.open(bob, r); }), ErrorCode::DuplicateMessage);
  // A skipped message opens once, then counts as a duplicate.
  CiphertextMessage a = alice.send(bob, "a");
  CiphertextMessage b = alice.send(bob, "b");
  ASSERT_EQ(bob.open(alice, b), text("b"));
  ASSERT_EQ(bob.open(alice, a), text("a"));
  EXPECT_EQ(codeOf([&] { bob.open(alice, a); }), ErrorCode::DuplicateMessage);
}

TEST_F(SessionTest, SkippedKeysAreKeptUpToTheLimit) {
  establish();
  ASSERT_EQ(bob.open(alice, alice.send(bob, "hello")), text("hello"));
  ASSERT_EQ(alice.open(bob, bob.send(alice, "hi")), text("hi"));

  std::vector<CiphertextMessage> sent;
  for (std::uint32_t i = 0; i < kMaxMessageKeys + 10; ++i) sent.push_back(alice.send(bob, std::to_string(i)));
  // Opening the last one stores the keys of all before it, but only kMaxMessageKeys of them.
  ASSERT_EQ(bob.open(alice, sent.back()), text(std::to_string(sent.size() - 1)));
  EXPECT_EQ(bob.open(alice, sent[sent.size() - 2]), text(std::to_string(sent.size() - 2)));
  EXPECT_EQ(bob.open(alice, sent[sent.size() - kMaxMessageKeys]), text(std::to_string(sent.size() - kMaxMessageKeys)));
  EXPECT_EQ(codeOf([&] { bob.open(alice, sent[0]); }), ErrorCode::DuplicateMessage) << "its key was dropped";

}

TEST_F(SessionTest, CounterTooFarAheadIsRefused) {
  establish();
  ASSERT_EQ(bob.open(alice, alice.send(bob, "hello")), text("hello"));
  ASSERT_EQ(alice.open(bob, bob.send(alice, "hi")), text("hi"));
  // Advance Alice's sending chain past the limit without Bob seeing anything.
  for (std::uint32_t i = 0; i <= kMaxForwardJumps; ++i) alice.cipher(bob).encrypt(Bytes{});
  CiphertextMessage tooFar = alice.send(bob, "too far");
  Bytes before = bob.recordBytes(alice);
  EXPECT_EQ(codeOf([&] { bob.open(alice, tooFar); }), ErrorCode::InvalidMessage);
  EXPECT_EQ(bob.recordBytes(alice), before);
}

TEST_F(SessionTest, AFailedOpenLeavesEveryStoreAsItWas) {
  establish();
  CiphertextMessage m1 = alice.send(bob, "one");
  CiphertextMessage bad = m1;
  bad.serialized.back() ^= 1;  // inside the Kyber ciphertext
  EXPECT_EQ(codeOf([&] { bob.open(alice, bad); }), ErrorCode::InvalidMac);
  EXPECT_FALSE(bob.store.sessions.loadSession({"alice", 1}).has_value());
  EXPECT_TRUE(bob.store.preKeys.loadPreKey(5).has_value());
  EXPECT_FALSE(bob.store.identities.identity({"alice", 1}).has_value());
  EXPECT_TRUE(bob.store.kyberPreKeys.usedIds().empty());
  ASSERT_EQ(bob.open(alice, m1), text("one"));
  EXPECT_EQ(bob.store.kyberPreKeys.usedIds(), std::vector<std::uint32_t>{1});

  CiphertextMessage r = bob.send(alice, "r");
  CiphertextMessage badR = r;
  badR.serialized[badR.serialized.size() - 9] ^= 1;
  Bytes before = alice.recordBytes(bob);
  EXPECT_EQ(codeOf([&] { alice.open(bob, badR); }), ErrorCode::InvalidMac);
  EXPECT_EQ(alice.recordBytes(bob), before);
  EXPECT_EQ(alice.open(bob, r), text("r"));
}

TEST_F(SessionTest, ArchivedStatesStillOpenLateMessages) {
  establish();
  ASSERT_EQ(bob.open(alice, alice.send(bob, "hello")), text("hello"));
  ASSERT_EQ(alice.open(bob, bob.send(alice, "hi")), text("hi"));
  CiphertextMessage inFlightToBob = alice.send(bob, "old session, to Bob");
  CiphertextMessage inFlightToAlice = bob.send(alice, "old session, to Alice");

  // Alice starts a new session from a fresh bundle; Bob's old one is archived when it arrives.
  alice.process(bob, bob.publish(6, 2, 2));
  EXPECT_EQ(alice.store.sessions.loadSession({"bob", 1})->archivedStateCount(), 1u);
  CiphertextMessage fresh = alice.send(bob, "new session");
  EXPECT_EQ(fresh.type, CiphertextType::PreKey);
  ASSERT_EQ(bob.open(alice, fresh), text("new session"));
  EXPECT_EQ(bob.store.sessions.loadSession({"alice", 1})->archivedStateCount(), 1u);

  EXPECT_EQ(bob.open(alice, inFlightToBob), text("old session, to Bob"));
  EXPECT_EQ(alice.open(bob, inFlightToAlice), text("old session, to Alice"));
  // Opening with an archived state made it current again on Bob's side.
  CiphertextMessage afterOld = bob.send(alice, "after");
  EXPECT_EQ(alice.open(bob, afterOld), text("after"));
}

TEST_F(SessionTest, ARepeatedPreKeyMessageUsesTheSessionItCreated) {
  establish();
  CiphertextMessage m1 = alice.send(bob, "one");
  CiphertextMessage m2 = alice.send(bob, "two");
  ASSERT_EQ(bob.open(alice, m1), text("one"));
  // The one-time pre-key is gone, yet the second pre-key message opens with the same session.
  ASSERT_EQ(bob.open(alice, m2), text("two"));
  EXPECT_EQ(bob.store.sessions.loadSession({"alice", 1})->archivedStateCount(), 0u);
}

TEST_F(SessionTest, SessionRecordsRoundTripAndParseDefensively) {
  establish();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bob.open(alice, alice.send(bob, "x")), text("x"));
  CiphertextMessage skipped = bob.send(alice, "skipped");
  ASSERT_EQ(alice.open(bob, bob.send(alice, "y")), text("y"));
  alice.process(bob, bob.publish(7, 3, 3));  // one archived state

  Bytes serialized = alice.recordBytes(bob);
  SessionRecord back = SessionRecord::deserialize(serialized);
  SecretBytes again = back.serialize();
  EXPECT_EQ(Bytes(again.view().begin(), again.view().end()), serialized);
  alice.store.sessions.storeSession({"bob", 1}, back);
  EXPECT_EQ(alice.open(bob, skipped), text("skipped")) << "skipped keys and archived states survive";

  // Every truncation is refused.
  for (std::size_t n = 0; n < serialized.size(); ++n) {
    EXPECT_THROW(SessionRecord::deserialize(ByteView(serialized).first(n)), Error) << n;
  }
  Bytes trailing = serialized;
  trailing.push_back(0);
  EXPECT_THROW(SessionRecord::deserialize(trailing), InvalidRecordError);
  Bytes otherFormat = serialized;
  otherFormat[3] = 2;
  EXPECT_THROW(SessionRecord::deserialize(otherFormat), InvalidRecordError);
  Bytes placeholder = {0x50, 0x32, 0x00, 1, 2, 3};
  EXPECT_THROW(SessionRecord::deserialize(placeholder), InvalidRecordError);
  EXPECT_THROW(SessionRecord::deserialize(Bytes{}), InvalidRecordError);

  SessionRecord empty;
  EXPECT_FALSE(empty.hasCurrentState());
  SecretBytes emptyBytes = empty.serialize();
  EXPECT_FALSE(SessionRecord::deserialize(emptyBytes.view()).hasCurrentState());
}

TEST_F(SessionTest, RefusalsBeforeAnySession) {
  EXPECT_EQ(codeOf([&] { alice.send(bob, "x"); }), ErrorCode::NoSession);
  establish();
  CiphertextMessage m = alice.send(bob, "x");
  ASSERT_EQ(bob.open(alice, m), text("x"));
  CiphertextMessage r = bob.send(alice, "r");
  // Bob opens a plain Signal message from someone he has no session with.
  Side carol("carol", 300);
  EXPECT_EQ(codeOf([&] { carol.open(bob, r); }), ErrorCode::NoSession);

  auto record = alice.store.sessions.loadSession({"bob", 1});
  record->archiveCurrentState();
  alice.store.sessions.storeSession({"bob", 1}, *record);
  EXPECT_EQ(codeOf([&] { alice.send(bob, "x"); }), ErrorCode::NoSession);
}

TEST_F(SessionTest, BundleChecks) {
  PreKeyBundle bundle = bob.publish(5);
  PreKeyBundle idWithoutKey = bundle;
  idWithoutKey.preKeyPublic.reset();
  EXPECT_EQ(codeOf([&] { alice.process(bob, idWithoutKey); }), ErrorCode::InvalidArgument);
  PreKeyBundle badSignature = bundle;
  badSignature.kyberPreKeySignature[0] ^= 1;
  EXPECT_EQ(codeOf([&] { alice.process(bob, badSignature); }), ErrorCode::BadSignature);
  PreKeyBundle signedByOther = bundle;
  signedByOther.identityKey = IdentityKeyPair::generate().publicKey();
  EXPECT_EQ(codeOf([&] { alice.process(bob, signedByOther); }), ErrorCode::BadSignature);
  EXPECT_FALSE(alice.store.sessions.loadSession({"bob", 1}).has_value());

}

TEST_F(SessionTest, MissingPreKeysAreNamedInTheError) {
  struct Case {
    const char* name;
    std::function<void(Side&)> drop;
    ErrorCode expected;
  };
  std::vector<Case> cases = {
      {"one-time", [](Side& s) { s.store.preKeys.removePreKey(5); }, ErrorCode::InvalidPreKeyId},
      {"signed",
       [](Side& s) {
         s.store.signedPreKeys = InMemorySignedPreKeyStore();
       },
       ErrorCode::InvalidSignedPreKeyId},
      {"Kyber",
       [](Side& s) {
         s.store.kyberPreKeys = InMemoryKyberPreKeyStore();
       },
       ErrorCode::InvalidKyberPreKeyId},
  };
  for (const Case& c : cases) {
    Side a("alice", 1), b("bob", 2);
    a.process(b, b.publish(5));
    CiphertextMessage m = a.send(b, "x");
    c.drop(b);
    EXPECT_EQ(codeOf([&] { b.open(a, m); }), c.expected) << c.name;
  }
}

TEST_F(SessionTest, ChangedIdentityIsUntrustedBothWays) {
  establish();
  ASSERT_EQ(bob.open(alice, alice.send(bob, "x")), text("x"));
  Side impostor("alice", 100);
  impostor.process(bob, bob.publish(8, 4, 4));
  EXPECT_EQ(codeOf([&] { bob.open(impostor, impostor.send(bob, "x")); }), ErrorCode::UntrustedIdentity);
  Side newBob("bob", 200);
  EXPECT_EQ(codeOf([&] { alice.process(newBob, newBob.publish(1)); }), ErrorCode::UntrustedIdentity);
}

}  // namespace
