// Refusals of hostile input and bounds on the work and state one peer can cause.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "test_util.h"
#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;
using namespace velmor::signal::test;

namespace {

constexpr std::uint64_t kDayMs = 24ull * 60 * 60 * 1000;

std::uint64_t nowMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A store that trusts every identity, as the cloud road does for a reinstalled peer.
class TrustingIdentities final : public IdentityKeyStore {
 public:
  explicit TrustingIdentities(InMemoryIdentityKeyStore& inner) : inner_(inner) {}
  const IdentityKeyPair& identityKeyPair() const override { return inner_.identityKeyPair(); }
  std::uint32_t localRegistrationId() const override { return inner_.localRegistrationId(); }
  bool saveIdentity(const ProtocolAddress& a, const IdentityKey& k) override { return inner_.saveIdentity(a, k); }
  bool isTrustedIdentity(const ProtocolAddress&, const IdentityKey&, Direction) const override { return true; }
  std::optional<IdentityKey> identity(const ProtocolAddress& a) const override { return inner_.identity(a); }

 private:
  InMemoryIdentityKeyStore& inner_;
};

// Forwards loads and records the marks; refuses every mark when told to.
class RecordingKyberStore final : public KyberPreKeyStore {
 public:
  explicit RecordingKyberStore(InMemoryKyberPreKeyStore& inner) : inner_(inner) {}
  std::optional<KyberPreKeyRecord> loadKyberPreKey(std::uint32_t id) override { return inner_.loadKyberPreKey(id); }
  void storeKyberPreKey(std::uint32_t id, const KyberPreKeyRecord& r) override { inner_.storeKyberPreKey(id, r); }
  void markKyberPreKeyUsed(std::uint32_t kyberId, std::uint32_t signedId, const PublicKey& baseKey) override {
    marks.push_back({kyberId, signedId, baseKey.serialize()});
    if (refuse) throw InvalidMessageError("refused by the store");
  }
  struct Mark {
    std::uint32_t kyberId, signedId;
    Bytes baseKey;
  };
  std::vector<Mark> marks;
  bool refuse = false;

 private:
  InMemoryKyberPreKeyStore& inner_;
};

struct Side {
  Side(std::string n, std::uint32_t reg) : name(std::move(n)), store(IdentityKeyPair::generate(), reg) {}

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
  void process(const Side& peer, const PreKeyBundle& bundle, std::uint64_t at = nowMs()) {
    SessionBuilder(store.sessions, store.identities, {peer.name, 1}).processPreKeyBundle(bundle, at);
  }
  SessionCipher cipher(const Side& peer) {
    return SessionCipher(store.sessions, store.identities, store.preKeys, store.signedPreKeys, store.kyberPreKeys,
                         {peer.name, 1});
  }
  CiphertextMessage send(const Side& peer, const std::string& msg) { return cipher(peer).encrypt(text(msg)); }
  Bytes open(const Side& peer, const CiphertextMessage& m) { return cipher(peer).decrypt(m.type, m.serialized); }
  Bytes openRaw(const Side& peer, CiphertextType type, const Bytes& body) { return cipher(peer).decrypt(type, body); }
  SessionRecord record(const Side& peer) { return store.sessions.loadSession({peer.name, 1}).value(); }
  Bytes recordBytes(const Side& peer) {
    auto r = store.sessions.loadSession({peer.name, 1});
    if (!r) return {};
    SecretBytes s = r->serialize();
    return Bytes(s.view().begin(), s.view().end());
  }

  std::string name;
  InMemoryProtocolStore store;
};

struct Outcome {
  std::optional<ErrorCode> code;
  std::string message;
};

Outcome outcomeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return {e.code(), e.what()};
  }
  return {};
}

class Hardening : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize(); }
};

PublicKey keyFromHex(const std::string& h) { return PublicKey::deserialize(hex("05" + h)); }

TEST_F(Hardening, OnlyTheCanonicalEncodingOfAPrimeOrderPointIsCanonical) {
  const PublicKey genuine = KeyPair::generate().publicKey;
  EXPECT_TRUE(genuine.isCanonical());
  struct Case {
    const char* name;
    PublicKey key;
  };
  const Case cases[] = {
      {"bit 255 set", PublicKey::deserialize(withTopBit(genuine.serialize()))},
      {"u replaced by 1/u", PublicKey::deserialize(withInvertedU(genuine.serialize()))},
      {"u = 0", keyFromHex("0000000000000000000000000000000000000000000000000000000000000000")},
      {"u = 1", keyFromHex("0100000000000000000000000000000000000000000000000000000000000000")},
      {"point of order 8", keyFromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
      {"u = p - 1", keyFromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"u = p", keyFromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"u = p + 9", keyFromHex("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
      {"u = 2^255 - 1", keyFromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.key.isCanonical()) << c.name;
  // The base point itself (u = 9) is canonical.
  EXPECT_TRUE(keyFromHex("0900000000000000000000000000000000000000000000000000000000000000").isCanonical());
}

// A captured first message, its base key re-encoded, must not open as a new session: with or
// without a one-time pre-key (which a store may still hold, e.g. after a restart).
TEST_F(Hardening, AReplayedFirstMessageWithAReencodedBaseKeyIsRefused) {
  struct Encoding {
    const char* name;
    Bytes (*apply)(ByteView);
  };
  const Encoding encodings[] = {{"bit 255 set", withTopBit}, {"u replaced by 1/u", withInvertedU}};
  for (bool oneTime : {true, false}) {
    for (const Encoding& e : encodings) {
      SCOPED_TRACE(std::string(e.name) + (oneTime ? ", one-time pre-key" : ", no one-time pre-key"));
      Side alice("alice", 1), bob("bob", 2);
      alice.process(bob, bob.publish(oneTime ? std::optional<std::uint32_t>(5) : std::nullopt));
      const auto preKey = bob.store.preKeys.loadPreKey(5);
      const CiphertextMessage first = alice.send(bob, "captured");
      ASSERT_EQ(bob.open(alice, first), text("captured"));
      if (preKey) bob.store.preKeys.storePreKey(5, *preKey);
      const Bytes before = bob.recordBytes(alice);

      const Bytes base = fieldPayload(first.serialized, 1, 2).value();
      const Bytes replay = replaceField(first.serialized, 1, 2, e.apply(base));
      const Outcome o = outcomeOf([&] { bob.openRaw(alice, CiphertextType::PreKey, replay); });
      EXPECT_EQ(o.code, ErrorCode::InvalidMessage);
      EXPECT_EQ(o.message, "incoming base key is invalid");
      EXPECT_EQ(bob.recordBytes(alice), before);
      EXPECT_EQ(bob.record(alice).archivedStateCount(), 0u);
    }
  }
}

TEST_F(Hardening, APreKeyMessageOnAKnownBaseKeyMustNameThatSessionsIdentity) {
  Side alice("alice", 1), bob("bob", 2), mallory("mallory", 3);
  alice.process(bob, bob.publish(5));
  const CiphertextMessage m1 = alice.send(bob, "one");
  const CiphertextMessage m2 = alice.send(bob, "two");
  TrustingIdentities trusting(bob.store.identities);
  auto cipher = [&] {
    return SessionCipher(bob.store.sessions, trusting, bob.store.preKeys, bob.store.signedPreKeys,
                         bob.store.kyberPreKeys, {"alice", 1});
  };
  ASSERT_EQ(cipher().decrypt(m1.type, m1.serialized), text("one"));

  const Bytes swapped =
      replaceField(m2.serialized, 1, 3, mallory.store.identities.identityKeyPair().publicKey().serialize());
  EXPECT_EQ(outcomeOf([&] { cipher().decrypt(CiphertextType::PreKey, swapped); }).code, ErrorCode::UntrustedIdentity);
  EXPECT_EQ(bob.store.identities.identity({"alice", 1}), alice.store.identities.identityKeyPair().publicKey());
  // The genuine message still opens.
  EXPECT_EQ(cipher().decrypt(m2.type, m2.serialized), text("two"));
}

TEST_F(Hardening, TheKyberKeyIsMarkedBeforeTheSessionIsStoredAndARefusalStoresNothing) {
  Side alice("alice", 1), bob("bob", 2);
  alice.process(bob, bob.publish(5, 3, 4));
  const CiphertextMessage first = alice.send(bob, "first");
  RecordingKyberStore kyber(bob.store.kyberPreKeys);
  kyber.refuse = true;
  auto cipher = [&] {
    return SessionCipher(bob.store.sessions, bob.store.identities, bob.store.preKeys, bob.store.signedPreKeys, kyber,
                         {"alice", 1});
  };
  EXPECT_EQ(outcomeOf([&] { cipher().decrypt(first.type, first.serialized); }).code, ErrorCode::InvalidMessage);
  ASSERT_EQ(kyber.marks.size(), 1u);
  EXPECT_EQ(kyber.marks[0].kyberId, 4u);
  EXPECT_EQ(kyber.marks[0].signedId, 3u);
  EXPECT_EQ(kyber.marks[0].baseKey, fieldPayload(first.serialized, 1, 2).value());
  EXPECT_FALSE(bob.store.sessions.loadSession({"alice", 1}));
  EXPECT_FALSE(bob.store.identities.identity({"alice", 1}));
  EXPECT_TRUE(bob.store.preKeys.loadPreKey(5));

  kyber.refuse = false;
  EXPECT_EQ(cipher().decrypt(first.type, first.serialized), text("first"));
  EXPECT_FALSE(bob.store.preKeys.loadPreKey(5));
  // A repeat opens with the session it made: the Kyber key is not marked again.
  EXPECT_EQ(outcomeOf([&] { cipher().decrypt(first.type, first.serialized); }).code, ErrorCode::DuplicateMessage);
  EXPECT_EQ(kyber.marks.size(), 2u);
}

TEST_F(Hardening, AVerbatimReplayOnALastResortKyberKeyIsRefusedOnceItsSessionIsGone) {
  Side alice("alice", 1), bob("bob", 2);
  alice.process(bob, bob.publish(std::nullopt));
  const CiphertextMessage first = alice.send(bob, "first");
  ASSERT_EQ(bob.open(alice, first), text("first"));
  // The session that would catch the repeat has gone (for example pushed out of the archive).
  bob.store.sessions = InMemorySessionStore();
  EXPECT_EQ(outcomeOf([&] { bob.open(alice, first); }).code, ErrorCode::InvalidMessage);
  EXPECT_FALSE(bob.store.sessions.loadSession({"alice", 1}));
}

// 41 states, each with a receiving chain, the way a peer that keeps starting sessions leaves them.
struct ManyStates {
  Side alice{"alice", 1}, bob{"bob", 2};
  std::vector<Bytes> ratchetKeys;  // Alice's sending ratchet key of each state
  CiphertextMessage lastSignal{};

  ManyStates() {
    for (std::size_t i = 0; i <= kMaxArchivedStates; ++i) {
      alice.process(bob, bob.publish(std::nullopt));
      CiphertextMessage m = alice.send(bob, "state");
      EXPECT_EQ(bob.open(alice, m), text("state"));
      const Bytes inner = fieldPayload(m.serialized, 1, 4).value();
      ratchetKeys.push_back(fieldPayload(ByteView(inner).first(inner.size() - kMacBytes), 1, 1).value());
    }
  }
};

Bytes forgedSignalMessage(const Bytes& ratchetKey, std::uint32_t counter) {
  Bytes out{0x44};
  Bytes body = lengthDelimited(1, ratchetKey);
  Bytes c = varint(2 << 3);
  Bytes cv = varint(counter);
  Bytes p = varint(3 << 3);
  Bytes pv = varint(0);
  Bytes ct = lengthDelimited(4, Bytes(16, 0xAB));
  for (const Bytes* part : {&body, &c, &cv, &p, &pv, &ct}) out.insert(out.end(), part->begin(), part->end());
  out.insert(out.end(), 8, 0x5A);  // the MAC
  return out;
}

TEST_F(Hardening, AForgedMessageCostsBoundedWorkAndLeavesTheRecordAsItWas) {
  ManyStates s;
  ASSERT_EQ(s.bob.record(s.alice).archivedStateCount(), kMaxArchivedStates);
  const Bytes before = s.bob.recordBytes(s.alice);
  struct Case {
    const char* name;
    Bytes ratchetKey;
  };
  const Case cases[] = {
      {"unknown ratchet key", KeyPair::generate().publicKey.serialize()},
      {"ratchet key of the current state", s.ratchetKeys.back()},
      {"ratchet key of the oldest archived state", s.ratchetKeys.front()},
  };
  for (const Case& c : cases) {
    const Bytes forged = forgedSignalMessage(c.ratchetKey, kMaxForwardJumps);
    SessionCipher cipher = s.bob.cipher(s.alice);
    const Outcome o = outcomeOf([&] { cipher.decrypt(CiphertextType::Whisper, forged); });
    EXPECT_TRUE(o.code == ErrorCode::InvalidMac || o.code == ErrorCode::InvalidMessage) << c.name;
    EXPECT_LE(cipher.lastDecryptWork().chainSteps, kMaxChainStepsPerMessage) << c.name;
    EXPECT_GE(cipher.lastDecryptWork().chainSteps, kMaxForwardJumps) << c.name;
    EXPECT_EQ(s.bob.recordBytes(s.alice), before) << c.name;
  }
}

TEST_F(Hardening, AReplayIsRefusedAsADuplicateBeforeAnyStateIsWalked) {
  ManyStates s;
  const CiphertextMessage m = s.alice.send(s.bob, "once");
  ASSERT_EQ(s.bob.open(s.alice, m), text("once"));
  SessionCipher cipher = s.bob.cipher(s.alice);
  EXPECT_EQ(outcomeOf([&] { cipher.decrypt(m.type, m.serialized); }).code, ErrorCode::DuplicateMessage);
  EXPECT_EQ(cipher.lastDecryptWork().chainSteps, 0u);
}

TEST_F(Hardening, SkippedKeysAreCappedPerChainNewestKept) {
  Side alice("alice", 1), bob("bob", 2);
  alice.process(bob, bob.publish(5));
  ASSERT_EQ(bob.open(alice, alice.send(bob, "hello")), text("hello"));
  std::vector<CiphertextMessage> oldest, newest;
  for (int round = 0; round < 3; ++round) {
    // A reply makes Alice step her ratchet: each round fills a new receiving chain on Bob's side.
    ASSERT_EQ(alice.open(bob, bob.send(alice, "reply")), text("reply"));
    for (std::size_t i = 0; i < kMaxMessageKeys + 100; ++i) {
      CiphertextMessage m = alice.send(bob, "gap");
      if (i == 0) oldest.push_back(m);
      if (i == kMaxMessageKeys + 98) newest.push_back(m);
      if (i == kMaxMessageKeys + 99) {
        ASSERT_EQ(bob.open(alice, m), text("gap"));
      }
    }
    EXPECT_EQ(bob.record(alice).skippedKeyCount(), (round + 1) * kMaxMessageKeys) << "round " << round;
  }
  // Each chain keeps its own newest keys; a chain filling up takes nothing from the others.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(bob.open(alice, newest[round]), text("gap")) << "round " << round;
    EXPECT_EQ(outcomeOf([&] { bob.open(alice, oldest[round]); }).code, ErrorCode::DuplicateMessage) << "round " << round;
  }
}

TEST_F(Hardening, AFirstMessageLeftUnansweredForThirtyDaysEndsTheSession) {
  Side alice("alice", 1), bob("bob", 2);
  const std::uint64_t t0 = nowMs() - 40 * kDayMs;
  alice.process(bob, bob.publish(5), t0);
  EXPECT_TRUE(alice.record(bob).hasUsableSenderChain(t0 + 29 * kDayMs));
  EXPECT_FALSE(alice.record(bob).hasUsableSenderChain(t0 + 31 * kDayMs));
  CiphertextMessage early = alice.cipher(bob).encrypt(text("early"), t0 + 29 * kDayMs);
  EXPECT_EQ(early.type, CiphertextType::PreKey);
  EXPECT_EQ(outcomeOf([&] { alice.cipher(bob).encrypt(text("late"), t0 + 31 * kDayMs); }).code, ErrorCode::NoSession);
  EXPECT_EQ(outcomeOf([&] { alice.send(bob, "now"); }).code, ErrorCode::NoSession);

  // Once answered, age does not matter.
  ASSERT_EQ(bob.open(alice, early), text("early"));
  ASSERT_EQ(alice.open(bob, bob.send(alice, "answer")), text("answer"));
  EXPECT_TRUE(alice.record(bob).hasUsableSenderChain(t0 + 365 * kDayMs));
  EXPECT_EQ(alice.send(bob, "still here").type, CiphertextType::Whisper);
}

TEST_F(Hardening, NothingLargerThanAPeerAcceptsIsSent) {
  Side alice("alice", 1), bob("bob", 2);
  alice.process(bob, bob.publish(5));
  ASSERT_EQ(bob.open(alice, alice.send(bob, "hello")), text("hello"));
  ASSERT_EQ(alice.open(bob, bob.send(alice, "hi")), text("hi"));
  const Bytes before = alice.recordBytes(bob);
  // The largest plaintext whose message still fits, and the first that does not.
  const Bytes huge(kMaxSerializedMessageBytes - 64, 'x');
  EXPECT_EQ(outcomeOf([&] { alice.cipher(bob).encrypt(huge); }).code, ErrorCode::InvalidArgument);
  EXPECT_EQ(outcomeOf([&] { alice.cipher(bob).encrypt(Bytes(kMaxSerializedMessageBytes + 1, 'x')); }).code,
            ErrorCode::InvalidArgument);
  EXPECT_EQ(alice.recordBytes(bob), before);
  const Bytes fits(kMaxSerializedMessageBytes - 1024, 'y');
  CiphertextMessage m = alice.cipher(bob).encrypt(fits);
  EXPECT_LE(m.serialized.size(), kMaxSerializedMessageBytes);
  EXPECT_EQ(bob.open(alice, m), fits);
}

// Field numbers of the two wire messages and a value of another wire type for each.
Bytes wrongType(std::uint32_t number, bool lengthDelimitedIsRight) {
  if (lengthDelimitedIsRight) {
    Bytes out = varint(std::uint64_t(number) << 3);  // a varint
    out.push_back(1);
    return out;
  }
  return lengthDelimited(number, Bytes{1, 2, 3});
}

TEST_F(Hardening, AKnownFieldWithTheWrongWireTypeIsRefused) {
  Side alice("alice", 1), bob("bob", 2);
  alice.process(bob, bob.publish(5));
  const CiphertextMessage first = alice.send(bob, "first");
  const Bytes inner = fieldPayload(first.serialized, 1, 4).value();

  // SignalMessage: ratchet_key 1 and ciphertext 4 are bytes, counter 2 and previous_counter 3 varints.
  for (auto [number, bytesField] : {std::pair{1u, true}, {2u, false}, {3u, false}, {4u, true}}) {
    Bytes m(inner.begin(), inner.end() - kMacBytes);
    Bytes extra = wrongType(number, bytesField);
    m.insert(m.end(), extra.begin(), extra.end());
    m.insert(m.end(), inner.end() - kMacBytes, inner.end());
    EXPECT_EQ(outcomeOf([&] { SignalMessage::deserialize(m); }).code, ErrorCode::InvalidMessage) << number;
  }
  // An unknown field number stays acceptable.
  {
    Bytes m(inner.begin(), inner.end() - kMacBytes);
    Bytes extra = lengthDelimited(9, Bytes{1});
    m.insert(m.end(), extra.begin(), extra.end());
    m.insert(m.end(), inner.end() - kMacBytes, inner.end());
    EXPECT_FALSE(outcomeOf([&] { SignalMessage::deserialize(m); }).code);
  }
  // PreKeySignalMessage: 2, 3, 4, 8 are bytes, the ids 1, 5, 6, 7 varints.
  for (auto [number, bytesField] : {std::pair{1u, false}, {2u, true}, {3u, true}, {4u, true}, {5u, false},
                                    {6u, false}, {7u, false}, {8u, true}}) {
    Bytes m = first.serialized;
    Bytes extra = wrongType(number, bytesField);
    m.insert(m.end(), extra.begin(), extra.end());
    EXPECT_EQ(outcomeOf([&] { bob.openRaw(alice, CiphertextType::PreKey, m); }).code, ErrorCode::InvalidMessage)
        << number;
  }
  EXPECT_FALSE(bob.store.sessions.loadSession({"alice", 1}));
  EXPECT_EQ(bob.open(alice, first), text("first"));
}

// A message on the current chain walks the current state only, however many states are archived:
// the archived states are walked only when the current one cannot open it.
TEST_F(Hardening, AnInOrderMessageWalksNoArchivedState) {
  for (std::size_t archived : {std::size_t(0), std::size_t(3), std::size_t(40)}) {
    SCOPED_TRACE(archived);
    Side alice("alice", 1), bob("bob", 2);
    for (std::size_t i = 0; i <= archived; ++i) {
      alice.process(bob, bob.publish(std::nullopt));
      ASSERT_EQ(bob.open(alice, alice.send(bob, "state")), text("state"));
    }
    ASSERT_EQ(alice.open(bob, bob.send(alice, "ack")), text("ack"));
    std::size_t steps = 0;
    for (int i = 0; i < 50; ++i) {
      CiphertextMessage m = alice.send(bob, "m");
      SessionCipher c = bob.cipher(alice);
      ASSERT_EQ(c.decrypt(m.type, m.serialized), text("m"));
      steps += c.lastDecryptWork().chainSteps;
    }
    EXPECT_EQ(steps, 0u);
  }
}

}  // namespace
