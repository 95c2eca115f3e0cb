// Runs in its own process: nothing may initialise the library before these tests do.
#include <gtest/gtest.h>

#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;

namespace {

TEST(InitTest, EveryEntryPointFailsWithAStateErrorBeforeInitialisation) {
  ASSERT_FALSE(isInitialized());
  Bytes key(33, 9);
  key[0] = 0x05;
  EXPECT_THROW(PrivateKey::generate(), StateError);
  EXPECT_THROW(IdentityKeyPair::generate(), StateError);
  EXPECT_THROW(KyberKeyPair::generate(), StateError);
  EXPECT_THROW(PublicKey::deserialize(key), StateError);
  EXPECT_THROW(PrivateKey::deserialize(Bytes(32, 1)), StateError);
  EXPECT_THROW(IdentityKeyPair::deserialize(Bytes{}), StateError);
  EXPECT_THROW(PreKeyRecord::deserialize(Bytes{}), StateError);
  EXPECT_THROW(SignalMessage::deserialize(Bytes(20, 0x44)), StateError);
  EXPECT_THROW(PreKeySignalMessage::deserialize(Bytes(20, 0x44)), StateError);
  EXPECT_THROW(SessionRecord::deserialize(Bytes{}), StateError);
  try {
    PrivateKey::generate();
  } catch (const StateError& e) {
    EXPECT_EQ(e.code(), ErrorCode::NotInitialized);
    EXPECT_STREQ(e.what(), "Signal Protocol library not initialised");
  }

  initialize();
  initialize();  // a second call does nothing
  EXPECT_TRUE(isInitialized());
  KeyPair pair = KeyPair::generate();
  EXPECT_TRUE(pair.publicKey.verifySignature(key, pair.privateKey.sign(key)));
}

}  // namespace
