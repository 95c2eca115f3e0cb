// Our library against the reference peer, both directions, over real processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "party.h"
#include "reference_peer.h"

using namespace velmor::signal;
using namespace velmor::signal::interop;
using nlohmann::json;

namespace {

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize(); }

  void SetUp() override {
    if (std::string why = ReferencePeer::missingPrerequisite(); !why.empty()) GTEST_FAIL() << why;
    peer = std::make_unique<ReferencePeer>();
    json setup = peer->must("setup", {{"registrationId", 4242}});
    refIdentity = fromBase64(setup["identityKey"]);
  }

  // We process the reference's bundle; our first message goes to it.
  void weInitiate(bool oneTime) {
    json bundle = peer->must("bundle", {{"preKeyId", 11}, {"signedPreKeyId", 12}, {"kyberPreKeyId", 13},
                                        {"oneTime", oneTime}})["bundle"];
    us.processBundle("ref", bundle);
  }

  // The reference processes our bundle; its first message comes to us.
  void refInitiates(bool oneTime, std::uint32_t preKeyId = 21) {
    json bundle = us.makeBundle(preKeyId, 22, 23, oneTime);
    peer->must("processBundle", {{"address", "us"}, {"bundle", bundle}});
  }

  json refEncrypt(const Bytes& plaintext) {
    return peer->must("encrypt", {{"address", "us"}, {"plaintext", toBase64(plaintext)}});
  }
  json refDecrypt(CiphertextType type, const Bytes& body) {
    return peer->call("decrypt", {{"address", "us"}, {"type", static_cast<int>(type)}, {"body", toBase64(body)}});
  }
  Bytes ourDecrypt(const json& m) { return us.decrypt("ref", m["type"].get<int>(), fromBase64(m["body"])); }

  std::unique_ptr<ReferencePeer> peer;
  Bytes refIdentity;
  Party us{777};
};

// One side's sent message, as it travels.
struct Sealed {
  int type;
  Bytes body;
  Bytes plaintext;
};

// Runs ten rounds each way. Each batch is delivered shuffled, with one message held back until the
// next round (after the sender has ratcheted) and one never delivered.
void converse(InteropTest& t, ReferencePeer& peer, Party& us, bool weStarted) {
  std::mt19937 rng(weStarted ? 1234 : 4321);
  bool weOpenedReply = !weStarted;  // the responder never sends pre-key messages
  bool refOpenedReply = weStarted;
  std::vector<Sealed> lateToRef, lateToUs;
  int deliveredToRef = 0, deliveredToUs = 0;

  auto ourTurn = [&](int round) {
    std::vector<Sealed> batch;
    for (int i = 0; i < 12; ++i) {
      Bytes pt = textBytes("ours " + std::to_string(round) + "." + std::to_string(i) + std::string(i * 7, 'x'));
      CiphertextMessage m = us.encrypt("ref", pt);
      EXPECT_EQ(m.type, weOpenedReply ? CiphertextType::Whisper : CiphertextType::PreKey) << "round " << round;
      batch.push_back({static_cast<int>(m.type), m.serialized, pt});
    }
    std::vector<Sealed> deliver = std::move(lateToRef);
    lateToRef.clear();
    for (int i = 0; i < 12; ++i) {
      if (i == 7) continue;  // lost
      if (i == 3) {
        lateToRef.push_back(batch[i]);
        continue;
      }
      deliver.push_back(batch[i]);
    }
    std::shuffle(deliver.begin(), deliver.end(), rng);
    for (const Sealed& s : deliver) {
      json r = peer.call("decrypt", {{"address", "us"}, {"type", s.type}, {"body", toBase64(s.body)}});
      ASSERT_TRUE(r.value("ok", false)) << "reference could not open ours: " << r.value("message", "");
      ASSERT_EQ(fromBase64(r["plaintext"]), s.plaintext);
      ++deliveredToRef;
      refOpenedReply = true;
    }
  };
  auto refTurn = [&](int round) {
    std::vector<Sealed> batch;
    for (int i = 0; i < 12; ++i) {
      Bytes pt = textBytes("theirs " + std::to_string(round) + "." + std::to_string(i) + std::string(i * 5, 'y'));
      json m = peer.must("encrypt", {{"address", "us"}, {"plaintext", toBase64(pt)}});
      EXPECT_EQ(m["type"].get<int>(), refOpenedReply ? 2 : 3) << "round " << round;
      batch.push_back({m["type"].get<int>(), fromBase64(m["body"]), pt});
    }
    std::vector<Sealed> deliver = std::move(lateToUs);
    lateToUs.clear();
    for (int i = 0; i < 12; ++i) {
      if (i == 7) continue;
      if (i == 3) {
        lateToUs.push_back(batch[i]);
        continue;
      }
      deliver.push_back(batch[i]);
    }
    std::shuffle(deliver.begin(), deliver.end(), rng);
    for (const Sealed& s : deliver) {
      ASSERT_EQ(us.decrypt("ref", s.type, s.body), s.plaintext);
      ++deliveredToUs;
      weOpenedReply = true;
    }
  };
  for (int round = 0; round < 10; ++round) {
    if (weStarted) {
      ourTurn(round);
      refTurn(round);
    } else {
      refTurn(round);
      ourTurn(round);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(deliveredToRef, 100);
  EXPECT_GE(deliveredToUs, 100);
  (void)t;
}

class ConversationTest : public InteropTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(ConversationTest, HundredsOfMessagesBothWaysWithLossAndReordering) {
  auto [weStart, oneTime] = GetParam();
  if (weStart) {
    weInitiate(oneTime);
  } else {
    refInitiates(oneTime);
  }
  converse(*this, *peer, us, weStart);
  if (!weStart && oneTime) {
    // The one-time pre-key the reference used is gone from our store.
    EXPECT_FALSE(us.store.preKeys.loadPreKey(21).has_value());
  }
  if (weStart && oneTime) {
    EXPECT_FALSE(peer->must("hasPreKey", {{"keyId", 11}})["present"].get<bool>());
  }
  if (!weStart) {
    EXPECT_EQ(us.store.kyberPreKeys.usedIds(), std::vector<std::uint32_t>{23});
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, ConversationTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "WeInitiate" : "ReferenceInitiates") +
                                  (std::get<1>(info.param) ? "WithOneTimePreKey" : "WithoutOneTimePreKey");
                         });

TEST_F(InteropTest, SessionSurvivesOurRecordRoundTripMidConversation) {
  refInitiates(true);
  Bytes first = textBytes("hello");
  ASSERT_EQ(ourDecrypt(refEncrypt(first)), first);
  // Reload our record from its serialized form, as the app does after a restart.
  auto record = us.store.sessions.loadSession({"ref", 1});
  ASSERT_TRUE(record);
  us.store.sessions.storeSession({"ref", 1}, SessionRecord::deserialize(record->serialize().view()));
  CiphertextMessage reply = us.encrypt("ref", textBytes("reply"));
  EXPECT_EQ(reply.type, CiphertextType::Whisper);
  json opened = refDecrypt(reply.type, reply.serialized);
  ASSERT_TRUE(opened["ok"].get<bool>());
  EXPECT_EQ(fromBase64(opened["plaintext"]), textBytes("reply"));
}

TEST_F(InteropTest, BothSidesStartingAtOnceSettleOnWorkingSessions) {
  weInitiate(true);
  refInitiates(true);
  CiphertextMessage ours = us.encrypt("ref", textBytes("ours first"));
  json theirs = refEncrypt(textBytes("theirs first"));
  ASSERT_EQ(ours.type, CiphertextType::PreKey);
  ASSERT_EQ(theirs["type"].get<int>(), 3);
  // The two first messages cross in transit.
  json opened = refDecrypt(ours.type, ours.serialized);
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.value("message", "");
  ASSERT_EQ(ourDecrypt(theirs), textBytes("theirs first"));
  for (int i = 0; i < 5; ++i) {
    Bytes a = textBytes("ours " + std::to_string(i));
    CiphertextMessage m = us.encrypt("ref", a);
    json r = refDecrypt(m.type, m.serialized);
    ASSERT_TRUE(r["ok"].get<bool>()) << i << ": " << r.value("message", "");
    EXPECT_EQ(fromBase64(r["plaintext"]), a);
    Bytes b = textBytes("theirs " + std::to_string(i));
    ASSERT_EQ(ourDecrypt(refEncrypt(b)), b) << i;
  }
  EXPECT_EQ(us.encrypt("ref", textBytes("settled")).type, CiphertextType::Whisper);
}

TEST_F(InteropTest, SignaturesVerifyOnTheOtherSide) {
  const IdentityKeyPair& ours = us.store.identities.identityKeyPair();
  for (const std::string& text : {std::string(), std::string("a"), std::string(1000, 'z')}) {
    Bytes msg = textBytes(text);
    Bytes sig = ours.privateKey().sign(msg);
    json r = peer->must("verify", {{"key", toBase64(ours.publicKey().serialize())},
                                   {"message", toBase64(msg)}, {"signature", toBase64(sig)}});
    EXPECT_TRUE(r["valid"].get<bool>());
    sig[5] ^= 1;
    r = peer->must("verify", {{"key", toBase64(ours.publicKey().serialize())},
                              {"message", toBase64(msg)}, {"signature", toBase64(sig)}});
    EXPECT_FALSE(r["valid"].get<bool>());

    Bytes refSig = fromBase64(peer->must("sign", {{"message", toBase64(msg)}})["signature"]);
    PublicKey refKey = PublicKey::deserialize(refIdentity);
    EXPECT_TRUE(refKey.verifySignature(msg, refSig));
    Bytes other = msg;
    other.push_back('!');
    EXPECT_FALSE(refKey.verifySignature(other, refSig));
  }
  // The reference sets the sign bit in about half of its signatures; verify many.
  int verified = 0;
  for (int i = 0; i < 40; ++i) {
    Bytes msg = textBytes("m" + std::to_string(i));
    Bytes refSig = fromBase64(peer->must("sign", {{"message", toBase64(msg)}})["signature"]);
    verified += PublicKey::deserialize(refIdentity).verifySignature(msg, refSig) ? 1 : 0;
  }
  EXPECT_EQ(verified, 40);
}

TEST_F(InteropTest, KeyAgreementMatches) {
  KeyPair ours = KeyPair::generate();
  json r = peer->must("agree", {{"publicKey", toBase64(ours.publicKey.serialize())}});
  SecretBytes shared = ours.privateKey.agree(PublicKey::deserialize(fromBase64(r["publicKey"])));
  EXPECT_TRUE(constantTimeEqual(shared.view(), fromBase64(r["shared"])));
}

TEST_F(InteropTest, RecordsParseOnBothSides) {
  json theirs = peer->must("makeRecords", {{"keyId", 7}, {"timestamp", 1700000000123ll}});
  IdentityKeyPair ikp = IdentityKeyPair::deserialize(fromBase64(theirs["identityKeyPair"]));
  EXPECT_EQ(ikp.publicKey().serialize(), fromBase64(theirs["identityKey"]));
  PreKeyRecord pre = PreKeyRecord::deserialize(fromBase64(theirs["preKey"]));
  EXPECT_EQ(pre.id(), 7u);
  EXPECT_EQ(pre.keyPair().publicKey.serialize(), fromBase64(theirs["publicKey"]));
  SignedPreKeyRecord spk = SignedPreKeyRecord::deserialize(fromBase64(theirs["signedPreKey"]));
  EXPECT_EQ(spk.id(), 7u);
  EXPECT_EQ(spk.timestamp(), 1700000000123ull);
  EXPECT_TRUE(ikp.publicKey().verifySignature(spk.keyPair().publicKey.serialize(), spk.signature()));
  KyberPreKeyRecord kyber = KyberPreKeyRecord::deserialize(fromBase64(theirs["kyberPreKey"]));
  EXPECT_EQ(kyber.id(), 7u);
  EXPECT_EQ(kyber.timestamp(), 1700000000123ull);
  EXPECT_EQ(kyber.keyPair().publicKey.serialize(), fromBase64(theirs["kyberPublicKey"]));
  EXPECT_TRUE(ikp.publicKey().verifySignature(kyber.keyPair().publicKey.serialize(), kyber.signature()));
  // The reference's Kyber keys work with our Kyber: encapsulate to its public key, decapsulate
  // with its secret key.
  auto enc = kyber.keyPair().publicKey.encapsulate();
  EXPECT_TRUE(kyber.keyPair().secretKey.decapsulate(enc.ciphertext) == enc.sharedSecret);

  // Ours, read back by the reference.
  const IdentityKeyPair& identity = us.store.identities.identityKeyPair();
  KeyPair pk = KeyPair::generate();
  Bytes sig = identity.privateKey().sign(pk.publicKey.serialize());
  KyberKeyPair kp = KyberKeyPair::generate();
  Bytes kyberSig = identity.privateKey().sign(kp.publicKey.serialize());
  Bytes kyberPublic = kp.publicKey.serialize();
  json parsed = peer->must(
      "parseRecords",
      {{"identityKeyPair", toBase64(identity.serialize().view())},
       {"preKey", toBase64(PreKeyRecord(5, pk).serialize().view())},
       {"signedPreKey", toBase64(SignedPreKeyRecord(6, 1700000000456ull, pk, sig).serialize().view())},
       {"kyberPreKey", toBase64(KyberPreKeyRecord(8, 1700000000789ull, std::move(kp), kyberSig).serialize().view())}});
  EXPECT_EQ(fromBase64(parsed["identityKey"]), identity.publicKey().serialize());
  EXPECT_TRUE(parsed["identityMatches"].get<bool>());
  EXPECT_EQ(parsed["preKeyId"].get<int>(), 5);
  EXPECT_TRUE(parsed["preKeyMatches"].get<bool>());
  EXPECT_EQ(fromBase64(parsed["preKeyPublic"]), pk.publicKey.serialize());
  EXPECT_EQ(parsed["signedPreKeyId"].get<int>(), 6);
  EXPECT_EQ(parsed["signedPreKeyTimestamp"].get<std::uint64_t>(), 1700000000456ull);
  EXPECT_TRUE(parsed["signedPreKeyMatches"].get<bool>());
  EXPECT_EQ(fromBase64(parsed["signedPreKeySignature"]), sig);
  EXPECT_EQ(parsed["kyberPreKeyId"].get<int>(), 8);
  EXPECT_EQ(parsed["kyberPreKeyTimestamp"].get<std::uint64_t>(), 1700000000789ull);
  EXPECT_EQ(fromBase64(parsed["kyberPublicKey"]), kyberPublic);
}

// Five receiving chains, each with 1,000 messages held back: the reference keeps skipped keys per
// chain, so every one of them still opens once it arrives.
TEST_F(InteropTest, MessagesHeldBackOnFiveChainsAllOpen) {
  refInitiates(true);
  ASSERT_EQ(ourDecrypt(refEncrypt(textBytes("hello"))), textBytes("hello"));
  std::vector<json> held;
  for (int chain = 0; chain < 5; ++chain) {
    // Our reply makes the reference start a new sending chain.
    CiphertextMessage reply = us.encrypt("ref", textBytes("reply"));
    ASSERT_TRUE(refDecrypt(reply.type, reply.serialized)["ok"].get<bool>());
    for (int i = 0; i < 1000; ++i) held.push_back(refEncrypt(textBytes(std::to_string(chain) + "." + std::to_string(i))));
    ASSERT_EQ(ourDecrypt(refEncrypt(textBytes("last"))), textBytes("last")) << "chain " << chain;
  }
  int opened = 0;
  for (std::size_t k = 0; k < held.size(); ++k) {
    const std::string expected = std::to_string(k / 1000) + "." + std::to_string(k % 1000);
    try {
      if (ourDecrypt(held[k]) == textBytes(expected)) ++opened;
    } catch (const Error&) {
    }
  }
  EXPECT_EQ(opened, 5000);
}

// The oldest archived state gets a message deep into a new chain, as the reference would open it:
// the peer answered our last message of that session late. 39 archived states behind the current
// one at depth 1,300, and the most the reference keeps (40 archived) at its forward limit.
TEST_F(InteropTest, AMessageDeepIntoANewChainOfTheOldestArchivedStateOpens) {
  struct Case {
    int laterSessions;
    int counter;
  };
  for (const Case c : {Case{39, 1300}, Case{40, static_cast<int>(kMaxForwardJumps)}}) {
    SCOPED_TRACE(std::to_string(c.laterSessions) + " archived, counter " + std::to_string(c.counter));
    const std::string old = "old" + std::to_string(c.laterSessions);
    us.store.sessions = InMemorySessionStore();
    peer->must("processBundle", {{"address", old}, {"bundle", us.makeBundle(31, 32, 33, true)}});
    ASSERT_EQ(ourDecrypt(peer->must("encrypt", {{"address", old}, {"plaintext", toBase64(textBytes("first"))}})),
              textBytes("first"));
    CiphertextMessage late = us.encrypt("ref", textBytes("late reply"));
    for (int i = 0; i < c.laterSessions; ++i) {
      const std::string name = old + "." + std::to_string(i);
      peer->must("processBundle", {{"address", name}, {"bundle", us.makeBundle(40 + i, 32, 33, true)}});
      ASSERT_EQ(ourDecrypt(peer->must("encrypt", {{"address", name}, {"plaintext", toBase64(textBytes(name))}})),
                textBytes(name));
    }
    ASSERT_EQ(us.store.sessions.loadSession({"ref", 1})->archivedStateCount(), static_cast<std::size_t>(c.laterSessions));
    ASSERT_TRUE(peer->call("decrypt", {{"address", old}, {"type", static_cast<int>(late.type)},
                                       {"body", toBase64(late.serialized)}})["ok"].get<bool>());
    json deep;
    for (int i = 0; i <= c.counter; ++i)
      deep = peer->must("encrypt", {{"address", old}, {"plaintext", toBase64(textBytes("deep " + std::to_string(i)))}});
    ASSERT_EQ(deep["type"].get<int>(), static_cast<int>(CiphertextType::Whisper));
    EXPECT_EQ(ourDecrypt(deep), textBytes("deep " + std::to_string(c.counter)));
    // The state that opened it is current now and answers on the same session.
    CiphertextMessage answer = us.encrypt("ref", textBytes("answer"));
    json back = peer->call("decrypt", {{"address", old}, {"type", static_cast<int>(answer.type)},
                                       {"body", toBase64(answer.serialized)}});
    ASSERT_TRUE(back["ok"].get<bool>()) << back.dump();
    EXPECT_EQ(fromBase64(back["plaintext"]), textBytes("answer"));
  }
}

}  // namespace
