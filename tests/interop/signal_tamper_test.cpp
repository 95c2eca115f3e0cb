// Tampered input is refused by our side with the typed error, and by the reference as well.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "party.h"
#include "reference_peer.h"
#include "test_util.h"

using namespace velmor::signal;
using namespace velmor::signal::interop;
using nlohmann::json;

namespace {

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Tamper {
  const char* name;
  std::function<Bytes(Bytes)> apply;
  ErrorCode expected;
};

Bytes setByte(Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}
Bytes flipByte(Bytes b, std::size_t fromEnd) {
  b.at(b.size() - 1 - fromEnd) ^= 0x01;
  return b;
}
Bytes truncateTo(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

ErrorCode codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.code();
  }
  ADD_FAILURE() << "no error raised";
  return ErrorCode::CryptoFailure;
}

class TamperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize(); }
  void SetUp() override {
    if (std::string why = ReferencePeer::missingPrerequisite(); !why.empty()) GTEST_FAIL() << why;
    peer = std::make_unique<ReferencePeer>();
    peer->must("setup", {{"registrationId", 4242}});
  }

  json refEncrypt(const std::string& text) {
    return peer->must("encrypt", {{"address", "us"}, {"plaintext", toBase64(textBytes(text))}});
  }
  json refDecrypt(CiphertextType type, const Bytes& body) {
    return peer->call("decrypt", {{"address", "us"}, {"type", static_cast<int>(type)}, {"body", toBase64(body)}});
  }
  json refBundle(bool oneTime = true) {
    return peer->must("bundle", {{"preKeyId", 11}, {"signedPreKeyId", 12}, {"kyberPreKeyId", 13}, {"oneTime", oneTime}})
        ["bundle"];
  }

  std::unique_ptr<ReferencePeer> peer;
  Party us{777};
};

// The pre-key message's fields are written in field-number order, so the Kyber ciphertext
// (field 8) ends it.
const std::vector<Tamper> kPreKeyTampers = {
    {"legacy version byte", [](Bytes b) { return setByte(b, 0, 0x33); }, ErrorCode::InvalidMessage},
    {"future version byte", [](Bytes b) { return setByte(b, 0, 0x54); }, ErrorCode::InvalidMessage},
    {"truncated protobuf", [](Bytes b) { return truncateTo(b, 100); }, ErrorCode::InvalidMessage},
    {"empty", [](Bytes) { return Bytes{}; }, ErrorCode::InvalidMessage},
    {"altered Kyber ciphertext", [](Bytes b) { return flipByte(b, 0); }, ErrorCode::InvalidMac},
    {"altered Kyber ciphertext start", [](Bytes b) { return flipByte(b, 1000); }, ErrorCode::InvalidMac},
};

const std::vector<Tamper> kSignalTampers = {
    {"flipped MAC byte", [](Bytes b) { return flipByte(b, 0); }, ErrorCode::InvalidMac},
    {"flipped ciphertext byte", [](Bytes b) { return flipByte(b, 9); }, ErrorCode::InvalidMac},
    {"legacy version byte", [](Bytes b) { return setByte(b, 0, 0x33); }, ErrorCode::InvalidMessage},
    {"future version byte", [](Bytes b) { return setByte(b, 0, 0x54); }, ErrorCode::InvalidMessage},
    {"truncated protobuf", [](Bytes b) { return truncateTo(b, 20); }, ErrorCode::InvalidMessage},
    {"shorter than a MAC", [](Bytes b) { return truncateTo(b, 5); }, ErrorCode::InvalidMessage},
};

TEST_F(TamperTest, ReferenceMessagesAlteredInTransitAreRefusedByUs) {
  peer->must("processBundle", {{"address", "us"}, {"bundle", us.makeBundle(21, 22, 23, true)}});
  json m1 = refEncrypt("first");
  ASSERT_EQ(m1["type"].get<int>(), 3);
  Bytes pre = fromBase64(m1["body"]);
  for (const Tamper& t : kPreKeyTampers) {
    EXPECT_EQ(codeOf([&] { us.decrypt("ref", 3, t.apply(pre)); }), t.expected) << t.name;
  }
  // Nothing was consumed by the refusals: the genuine message still opens.
  EXPECT_TRUE(us.store.preKeys.loadPreKey(21).has_value());
  ASSERT_EQ(us.decrypt("ref", 3, pre), textBytes("first"));

  CiphertextMessage reply = us.encrypt("ref", textBytes("reply"));
  ASSERT_TRUE(refDecrypt(reply.type, reply.serialized)["ok"].get<bool>());
  json m2 = refEncrypt("second");
  ASSERT_EQ(m2["type"].get<int>(), 2);
  Bytes sig = fromBase64(m2["body"]);
  for (const Tamper& t : kSignalTampers) {
    EXPECT_EQ(codeOf([&] { us.decrypt("ref", 2, t.apply(sig)); }), t.expected) << t.name;
  }
  ASSERT_EQ(us.decrypt("ref", 2, sig), textBytes("second"));

  // Replays.
  EXPECT_EQ(codeOf([&] { us.decrypt("ref", 2, sig); }), ErrorCode::DuplicateMessage);
  EXPECT_EQ(codeOf([&] { us.decrypt("ref", 3, pre); }), ErrorCode::DuplicateMessage);
  // An unknown type value.
  EXPECT_EQ(codeOf([&] { us.decrypt("ref", 7, sig); }), ErrorCode::InvalidMessage);
}

TEST_F(TamperTest, OurMessagesAlteredInTransitAreRefusedByTheReference) {
  us.processBundle("ref", refBundle());
  CiphertextMessage m1 = us.encrypt("ref", textBytes("first"));
  ASSERT_EQ(m1.type, CiphertextType::PreKey);
  for (const Tamper& t : kPreKeyTampers) {
    json r = refDecrypt(CiphertextType::PreKey, t.apply(m1.serialized));
    EXPECT_FALSE(r["ok"].get<bool>()) << t.name;
  }
  json opened = refDecrypt(CiphertextType::PreKey, m1.serialized);
  ASSERT_TRUE(opened["ok"].get<bool>()) << opened.value("message", "");

  json reply = refEncrypt("reply");
  ASSERT_EQ(us.decrypt("ref", reply["type"].get<int>(), fromBase64(reply["body"])), textBytes("reply"));
  CiphertextMessage m2 = us.encrypt("ref", textBytes("second"));
  ASSERT_EQ(m2.type, CiphertextType::Whisper);
  for (const Tamper& t : kSignalTampers) {
    json r = refDecrypt(CiphertextType::Whisper, t.apply(m2.serialized));
    EXPECT_FALSE(r["ok"].get<bool>()) << t.name;
  }
  ASSERT_TRUE(refDecrypt(CiphertextType::Whisper, m2.serialized)["ok"].get<bool>());
  json replay = refDecrypt(CiphertextType::Whisper, m2.serialized);
  EXPECT_FALSE(replay["ok"].get<bool>());
  EXPECT_EQ(replay["code"].get<int>(), 1) << "the reference reports a duplicated message";
}

TEST_F(TamperTest, UnknownPreKeyIdIsRefusedBothWays) {
  peer->must("processBundle", {{"address", "us"}, {"bundle", us.makeBundle(31, 22, 23, true)}});
  json m1 = refEncrypt("first");
  us.store.preKeys.removePreKey(31);
  EXPECT_EQ(codeOf([&] { us.decrypt("ref", 3, fromBase64(m1["body"])); }), ErrorCode::InvalidPreKeyId);
  EXPECT_FALSE(us.store.sessions.loadSession({"ref", 1}).has_value());

  us.processBundle("ref", refBundle());
  peer->must("removePreKey", {{"keyId", 11}});
  CiphertextMessage ours = us.encrypt("ref", textBytes("first"));
  EXPECT_FALSE(refDecrypt(ours.type, ours.serialized)["ok"].get<bool>());
}

// Alterations of a bundle in JSON form, applied to either side's bundle.
struct BundleTamper {
  const char* name;
  std::function<void(json&)> apply;
  ErrorCode expected;
};

void flipBase64Field(json& b, const char* field, std::size_t at) {
  Bytes v = fromBase64(b[field]);
  v.at(at) ^= 0x01;
  b[field] = toBase64(v);
}
void editBase64Field(json& b, const char* field, const std::function<void(Bytes&)>& edit) {
  Bytes v = fromBase64(b[field]);
  edit(v);
  b[field] = toBase64(v);
}

const std::vector<BundleTamper> kBundleTampers = {
    {"bad signed pre-key signature", [](json& b) { flipBase64Field(b, "signedPreKeySignature", 10); },
     ErrorCode::BadSignature},
    {"bad Kyber pre-key signature", [](json& b) { flipBase64Field(b, "kyberPreKeySignature", 40); },
     ErrorCode::BadSignature},
    {"signed pre-key replaced", [](json& b) { flipBase64Field(b, "signedPreKey", 5); }, ErrorCode::BadSignature},
    {"Kyber key of curve type", [](json& b) { editBase64Field(b, "kyberPreKey", [](Bytes& v) { v[0] = 0x05; }); },
     ErrorCode::InvalidKey},
    {"Kyber key one byte short", [](json& b) { editBase64Field(b, "kyberPreKey", [](Bytes& v) { v.pop_back(); }); },
     ErrorCode::InvalidKey},
    {"Kyber key one byte long", [](json& b) { editBase64Field(b, "kyberPreKey", [](Bytes& v) { v.push_back(0); }); },
     ErrorCode::InvalidKey},
    {"identity key of Kyber type", [](json& b) { editBase64Field(b, "identityKey", [](Bytes& v) { v[0] = 0x08; }); },
     ErrorCode::InvalidKey},
    {"signed pre-key one byte short",
     [](json& b) { editBase64Field(b, "signedPreKey", [](Bytes& v) { v.pop_back(); }); }, ErrorCode::InvalidKey},
};

TEST_F(TamperTest, AlteredBundlesAreRefusedBothWaysAndNothingIsStored) {
  json theirs = refBundle();
  for (const BundleTamper& t : kBundleTampers) {
    json b = theirs;
    t.apply(b);
    EXPECT_EQ(codeOf([&] { us.processBundle("ref", b); }), t.expected) << t.name;
  }
  EXPECT_FALSE(us.store.sessions.loadSession({"ref", 1}).has_value());
  EXPECT_FALSE(us.store.identities.identity({"ref", 1}).has_value());

  json ours = us.makeBundle(21, 22, 23, true);
  for (const BundleTamper& t : kBundleTampers) {
    json b = ours;
    t.apply(b);
    json r = peer->call("processBundle", {{"address", "us"}, {"bundle", b}});
    EXPECT_FALSE(r["ok"].get<bool>()) << t.name;
  }
  // The genuine bundles still work.
  us.processBundle("ref", theirs);
  EXPECT_TRUE(peer->call("processBundle", {{"address", "us"}, {"bundle", ours}})["ok"].get<bool>());
}

TEST_F(TamperTest, ChangedIdentityIsUntrusted) {
  peer->must("processBundle", {{"address", "us"}, {"bundle", us.makeBundle(21, 22, 23, true)}});
  json m1 = refEncrypt("first");
  ASSERT_EQ(us.decrypt("ref", 3, fromBase64(m1["body"])), textBytes("first"));

  // The peer comes back with a new identity under the same address.
  peer->must("setup", {{"registrationId", 4343}});
  peer->must("processBundle", {{"address", "us"}, {"bundle", us.makeBundle(24, 25, 26, true)}});
  json m2 = refEncrypt("impostor");
  EXPECT_EQ(codeOf([&] { us.decrypt("ref", 3, fromBase64(m2["body"])); }), ErrorCode::UntrustedIdentity);
  EXPECT_EQ(codeOf([&] { us.processBundle("ref", refBundle()); }), ErrorCode::UntrustedIdentity);
}

// A captured first message replayed with its base key re-encoded (the same agreement under other
// bytes) is refused on both sides, with and without a one-time pre-key.
TEST_F(TamperTest, AFirstMessageReplayedWithAReencodedBaseKeyIsRefusedBothWays) {
  using velmor::signal::test::fieldPayload;
  using velmor::signal::test::replaceField;
  struct Encoding {
    const char* name;
    Bytes (*apply)(ByteView);
  };
  const Encoding encodings[] = {{"bit 255 set", velmor::signal::test::withTopBit},
                                {"u replaced by 1/u", velmor::signal::test::withInvertedU}};
  std::uint32_t id = 40;
  for (bool oneTime : {true, false}) {
    for (const Encoding& e : encodings) {
      SCOPED_TRACE(std::string(e.name) + (oneTime ? ", one-time pre-key" : ", no one-time pre-key"));
      ++id;
      // The reference's message to us; our one-time pre-key is put back as a restart used to do.
      Party fresh(700 + id);
      peer->must("setup", {{"registrationId", 4000 + id}});
      peer->must("processBundle", {{"address", "us"}, {"bundle", fresh.makeBundle(id, id, id, oneTime)}});
      const auto kept = fresh.store.preKeys.loadPreKey(id);
      const Bytes first = fromBase64(refEncrypt("captured")["body"]);
      ASSERT_EQ(fresh.decrypt("ref", 3, first), textBytes("captured"));
      if (kept) fresh.store.preKeys.storePreKey(id, *kept);
      const Bytes replay = replaceField(first, 1, 2, e.apply(fieldPayload(first, 1, 2).value()));
      try {
        fresh.decrypt("ref", 3, replay);
        ADD_FAILURE() << "the replay opened";
      } catch (const Error& err) {
        EXPECT_EQ(err.code(), ErrorCode::InvalidMessage);
        EXPECT_STREQ(err.what(), "incoming base key is invalid");
      }
      EXPECT_EQ(fresh.store.sessions.loadSession({"ref", 1})->archivedStateCount(), 0u);

      // Our message to the reference, replayed to it the same way.
      fresh.processBundle("ref", refBundle(oneTime));
      CiphertextMessage ours = fresh.encrypt("ref", textBytes("ours"));
      ASSERT_EQ(ours.type, CiphertextType::PreKey);
      ASSERT_TRUE(refDecrypt(ours.type, ours.serialized)["ok"].get<bool>());
      const Bytes theirsReplayed =
          replaceField(ours.serialized, 1, 2, e.apply(fieldPayload(ours.serialized, 1, 2).value()));
      json r = refDecrypt(CiphertextType::PreKey, theirsReplayed);
      EXPECT_FALSE(r["ok"].get<bool>());
      // Without a one-time pre-key nothing else stands in the way: the base key check refuses it.
      if (!oneTime) {
        EXPECT_NE(r.value("message", "").find("incoming base key is invalid"), std::string::npos) << r.dump();
      }
    }
  }
}

// A known field of the wrong wire type (here the registration id as bytes) is refused on both sides.
TEST_F(TamperTest, AKnownFieldOfTheWrongWireTypeIsRefusedBothWays) {
  const Bytes extra = velmor::signal::test::lengthDelimited(5, Bytes{1, 2, 3});
  peer->must("processBundle", {{"address", "us"}, {"bundle", us.makeBundle(51, 52, 53, true)}});
  Bytes theirs = fromBase64(refEncrypt("first")["body"]);
  const Bytes genuine = theirs;
  theirs.insert(theirs.end(), extra.begin(), extra.end());
  EXPECT_EQ(codeOf([&] { us.decrypt("ref", 3, theirs); }), ErrorCode::InvalidMessage);
  EXPECT_EQ(us.decrypt("ref", 3, genuine), textBytes("first"));

  // A fresh reference party, so that only the alteration can be the reason for a refusal.
  peer->must("setup", {{"registrationId", 4545}});
  Party other(778);
  other.processBundle("ref", refBundle());
  const CiphertextMessage ours = other.encrypt("ref", textBytes("ours"));
  Bytes altered = ours.serialized;
  altered.insert(altered.end(), extra.begin(), extra.end());
  EXPECT_FALSE(refDecrypt(CiphertextType::PreKey, altered)["ok"].get<bool>());
  EXPECT_TRUE(refDecrypt(CiphertextType::PreKey, ours.serialized)["ok"].get<bool>());
}

}  // namespace
