#include <gtest/gtest.h>

#include "test_util.h"
#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;

namespace {

class RecordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize(); }
};

TEST_F(RecordsTest, RecordsRoundTripWithIdsTimestampsAndKeys) {
  IdentityKeyPair identity = IdentityKeyPair::generate();
  IdentityKeyPair identityAgain = IdentityKeyPair::deserialize(identity.serialize().view());
  EXPECT_EQ(identityAgain.publicKey(), identity.publicKey());
  EXPECT_TRUE(identityAgain.privateKey().serialize() == identity.privateKey().serialize());

  KeyPair pk = KeyPair::generate();
  PreKeyRecord pre = PreKeyRecord::deserialize(PreKeyRecord(3, pk).serialize().view());
  EXPECT_EQ(pre.id(), 3u);
  EXPECT_EQ(pre.keyPair().publicKey, pk.publicKey);

  Bytes sig = identity.privateKey().sign(pk.publicKey.serialize());
  SignedPreKeyRecord spk =
      SignedPreKeyRecord::deserialize(SignedPreKeyRecord(4, 1700000000123ull, pk, sig).serialize().view());
  EXPECT_EQ(spk.id(), 4u);
  EXPECT_EQ(spk.timestamp(), 1700000000123ull);
  EXPECT_EQ(spk.signature(), sig);
  EXPECT_TRUE(spk.keyPair().privateKey.serialize() == pk.privateKey.serialize());

  KyberKeyPair kyber = KyberKeyPair::generate();
  Bytes kyberPublic = kyber.publicKey.serialize();
  KyberPreKeyRecord kr = KyberPreKeyRecord::deserialize(
      KyberPreKeyRecord(0xFFFFFF, 42, std::move(kyber), sig).serialize().view());
  EXPECT_EQ(kr.id(), 0xFFFFFFu);
  EXPECT_EQ(kr.timestamp(), 42u);
  EXPECT_EQ(kr.keyPair().publicKey.serialize(), kyberPublic);
}

TEST_F(RecordsTest, MalformedRecordsAreRefused) {
  KeyPair pk = KeyPair::generate();
  SecretBytes good = PreKeyRecord(3, pk).serialize();
  Bytes truncated(good.view().begin(), good.view().end() - 1);
  // Public key of another pair.
  PreKeyRecord mismatched(3, KeyPair{KeyPair::generate().publicKey, pk.privateKey});

  for (const Bytes& bad : {Bytes{}, Bytes{0xff, 0xff, 0xff}, truncated, Bytes{0x08, 0x03}}) {
    EXPECT_THROW(PreKeyRecord::deserialize(bad), Error);
    EXPECT_THROW(SignedPreKeyRecord::deserialize(bad), Error);
    EXPECT_THROW(KyberPreKeyRecord::deserialize(bad), Error);
    EXPECT_THROW(IdentityKeyPair::deserialize(bad), Error);
  }
  EXPECT_THROW(PreKeyRecord::deserialize(mismatched.serialize().view()), InvalidRecordError);
  // A pre-key record lacks the signature a signed one needs.
  EXPECT_THROW(SignedPreKeyRecord::deserialize(good.view()), InvalidRecordError);
  // A signed pre-key record's curve keys are not Kyber keys.
  Bytes sig(64, 1);
  EXPECT_THROW(KyberPreKeyRecord::deserialize(SignedPreKeyRecord(1, 1, pk, sig).serialize().view()), InvalidKeyError);

  IdentityKeyPair other = IdentityKeyPair::generate();
  IdentityKeyPair crossed(IdentityKeyPair::generate().publicKey(), other.privateKey());
  EXPECT_THROW(IdentityKeyPair::deserialize(crossed.serialize().view()), InvalidRecordError);
}

}  // namespace
