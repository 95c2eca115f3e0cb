#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>

#include "chain_walk.h"
#include "crypto.h"
#include "ratchet.h"
#include "test_util.h"
#include "velmor/signal/signal_protocol.h"

using namespace velmor::signal;
using velmor::signal::test::hex;
using velmor::signal::test::text;

namespace {

class PrimitivesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initialize(); }
};

TEST_F(PrimitivesTest, HkdfMatchesPublishedVectors) {
  // RFC 5869 test cases 1 and 3.
  Bytes ikm(22, 0x0b);
  Bytes salt = hex("000102030405060708090a0b0c");
  Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  SecretBytes okm = detail::hkdfSha256(ikm, ByteView(salt), info, 42);
  EXPECT_EQ(Bytes(okm.view().begin(), okm.view().end()),
            hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  SecretBytes noSalt = detail::hkdfSha256(ikm, std::nullopt, {}, 42);
  EXPECT_EQ(Bytes(noSalt.view().begin(), noSalt.view().end()),
            hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST_F(PrimitivesTest, HmacMatchesPublishedVector) {
  // RFC 4231 test case 2, input split across parts.
  auto mac = detail::hmacSha256(text("Jefe"), {text("what do ya "), text("want for nothing?")});
  EXPECT_EQ(Bytes(mac.begin(), mac.end()), hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST_F(PrimitivesTest, AesCbcMatchesPublishedVectorAndRefusesBadPadding) {
  // NIST SP 800-38A F.2.5, first block; PKCS#7 adds one block of padding.
  Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  Bytes ct = detail::aes256CbcEncrypt(key, iv, hex("6bc1bee22e409f96e93d7e117393172a"));
  ASSERT_EQ(ct.size(), 32u);
  EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 16), hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));
  EXPECT_EQ(detail::aes256CbcDecrypt(key, iv, ct), hex("6bc1bee22e409f96e93d7e117393172a"));

  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    Bytes pt(size, 0x5a);
    EXPECT_EQ(detail::aes256CbcDecrypt(key, iv, detail::aes256CbcEncrypt(key, iv, pt)), pt) << size;
  }
  Bytes bad = ct;
  bad.back() ^= 0xff;
  EXPECT_FALSE(detail::aes256CbcDecrypt(key, iv, bad).has_value());
  EXPECT_FALSE(detail::aes256CbcDecrypt(key, iv, Bytes(15, 0)).has_value());
  EXPECT_FALSE(detail::aes256CbcDecrypt(key, iv, Bytes{}).has_value());
}

TEST_F(PrimitivesTest, X25519MatchesPublishedVector) {
  // RFC 7748 section 6.1.
  PrivateKey alice = PrivateKey::deserialize(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  PrivateKey bob = PrivateKey::deserialize(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  Bytes alicePub = alice.publicKey().serialize();
  EXPECT_EQ(alicePub, hex("058520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  SecretBytes shared = alice.agree(bob.publicKey());
  EXPECT_EQ(Bytes(shared.view().begin(), shared.view().end()),
            hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_TRUE(bob.agree(alice.publicKey()) == shared);
}

// The public key comes from the Edwards fixed base: it must be the u of the Montgomery ladder.
TEST_F(PrimitivesTest, PublicKeysAreTheLaddersFromNine) {
  for (int i = 0; i < 2000; ++i) {
    Bytes raw(32);
    randombytes_buf(raw.data(), raw.size());
    if (i < 8) std::fill(raw.begin(), raw.end(), static_cast<std::uint8_t>(i == 0 ? 0x00 : 0xFF >> (i - 1)));
    const PrivateKey key = PrivateKey::deserialize(raw);
    std::uint8_t ladder[32];
    ASSERT_EQ(crypto_scalarmult_base(ladder, key.serialize().data()), 0);
    Bytes expected(33, 0x05);
    std::copy(ladder, ladder + 32, expected.begin() + 1);
    ASSERT_EQ(key.publicKey().serialize(), expected) << "key " << i;
  }
}

TEST_F(PrimitivesTest, AgreementWithASmallOrderKeyIsRefused) {
  Bytes zero(33, 0);
  zero[0] = 0x05;
  EXPECT_THROW(PrivateKey::generate().agree(PublicKey::deserialize(zero)), InvalidKeyError);
}

TEST_F(PrimitivesTest, XEdDsaSignaturesVerifyAndRefuseAlterations) {
  for (int i = 0; i < 32; ++i) {  // both signs of the Edwards key come up
    KeyPair pair = KeyPair::generate();
    Bytes msg = text("message " + std::to_string(i));
    Bytes sig = pair.privateKey.sign(msg);
    ASSERT_EQ(sig.size(), kSignatureBytes);
    EXPECT_EQ(sig[63] & 0xE0, 0) << "s is reduced and the sign bit is clear";
    EXPECT_TRUE(pair.publicKey.verifySignature(msg, sig));

    Bytes otherMsg = msg;
    otherMsg[0] ^= 1;
    EXPECT_FALSE(pair.publicKey.verifySignature(otherMsg, sig));
    Bytes badR = sig;
    badR[3] ^= 1;
    EXPECT_FALSE(pair.publicKey.verifySignature(msg, badR));
    Bytes badS = sig;
    badS[40] ^= 1;
    EXPECT_FALSE(pair.publicKey.verifySignature(msg, badS));
    Bytes highS = sig;
    highS[63] |= 0x40;
    EXPECT_FALSE(pair.publicKey.verifySignature(msg, highS));
    EXPECT_FALSE(KeyPair::generate().publicKey.verifySignature(msg, sig));
    EXPECT_FALSE(pair.publicKey.verifySignature(msg, Bytes(sig.begin(), sig.end() - 1)));
    EXPECT_FALSE(pair.publicKey.verifySignature(msg, Bytes{}));
  }
}

TEST_F(PrimitivesTest, KeysOfTheWrongTypeOrLengthAreRefused) {
  Bytes good = KeyPair::generate().publicKey.serialize();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes wrongType = good;
  wrongType[0] = 0x08;
  std::vector<Case> cases = {{"empty", {}},
                             {"type byte only", {0x05}},
                             {"wrong type", wrongType},
                             {"short", Bytes(good.begin(), good.end() - 1)},
                             {"raw 32 bytes", Bytes(good.begin() + 1, good.end())}};
  Bytes longer = good;
  longer.push_back(0);
  cases.push_back({"long", longer});
  for (const Case& c : cases) EXPECT_THROW(PublicKey::deserialize(c.bytes), InvalidKeyError) << c.name;

  EXPECT_THROW(PrivateKey::deserialize(Bytes(31, 1)), InvalidKeyError);
  EXPECT_THROW(PrivateKey::deserialize(Bytes(33, 1)), InvalidKeyError);

  Bytes kyber = KyberKeyPair::generate().publicKey.serialize();
  ASSERT_EQ(kyber.size(), 1569u);
  EXPECT_EQ(kyber[0], kKyber1024KeyType);
  Bytes kyberWrongType = kyber;
  kyberWrongType[0] = 0x05;
  EXPECT_THROW(KyberPublicKey::deserialize(kyberWrongType), InvalidKeyError);
  EXPECT_THROW(KyberPublicKey::deserialize(Bytes(kyber.begin(), kyber.end() - 1)), InvalidKeyError);
  EXPECT_THROW(KyberPublicKey::deserialize(Bytes{}), InvalidKeyError);
  EXPECT_NO_THROW(KyberPublicKey::deserialize(kyber));
}

TEST_F(PrimitivesTest, KyberRoundTripsAndRefusesMalformedCiphertexts) {
  KyberKeyPair pair = KyberKeyPair::generate();
  auto enc = pair.publicKey.encapsulate();
  ASSERT_EQ(enc.ciphertext.size(), 1569u);
  EXPECT_TRUE(pair.secretKey.decapsulate(enc.ciphertext) == enc.sharedSecret);
  // An altered ciphertext gives a different (implicit-rejection) secret, not an error.
  Bytes altered = enc.ciphertext;
  altered[100] ^= 1;
  EXPECT_FALSE(pair.secretKey.decapsulate(altered) == enc.sharedSecret);
  Bytes wrongType = enc.ciphertext;
  wrongType[0] = 0x05;
  EXPECT_THROW(pair.secretKey.decapsulate(wrongType), InvalidKeyError);
  EXPECT_THROW(pair.secretKey.decapsulate(Bytes(enc.ciphertext.begin(), enc.ciphertext.end() - 1)), InvalidKeyError);
  SecretBytes serialized = pair.secretKey.serialize();
  EXPECT_EQ(serialized.size(), 3169u);
  KyberSecretKey again = KyberSecretKey::deserialize(serialized.view());
  EXPECT_TRUE(again.decapsulate(enc.ciphertext) == enc.sharedSecret);
}

TEST_F(PrimitivesTest, ConstantTimeEqualComparesLengthAndContents) {
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
  EXPECT_TRUE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
}

// Chains walked side by side end where stepping each alone ends: batches of every width, chains
// finishing at different points and handing their lane on, and chains already at their target.
TEST_F(PrimitivesTest, InterleavedChainWalksMatchSteppingOneByOne) {
  using detail::WalkUnits;
  for (WalkUnits units : {WalkUnits::Best, WalkUnits::ShaInstructions, WalkUnits::WideVectors, WalkUnits::Portable})
  for (std::size_t count : {1u, 2u, 7u, 8u, 9u, 17u, 41u}) {
    if (!detail::hasWalkUnits(units)) {
      std::printf("walk units %d not on this CPU\n", static_cast<int>(units));
      break;
    }
    std::vector<detail::ChainWalk> walks;
    std::vector<detail::ChainKey> expected;
    for (std::size_t i = 0; i < count; ++i) {
      SecretBytes key(32);
      detail::randomBytes({key.data(), key.size()});
      const std::uint32_t start = static_cast<std::uint32_t>(i % 3);
      const std::uint32_t target = start + static_cast<std::uint32_t>((i * 37) % 101);
      detail::ChainKey k{key, start};
      walks.push_back({k, target});
      while (k.index < target) k = detail::nextChainKey(k);
      expected.push_back(std::move(k));
    }
    detail::walkChains(walks, units);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(walks[i].key.index, expected[i].index) << count << " chains, chain " << i;
      EXPECT_TRUE(std::equal(walks[i].key.key.data(), walks[i].key.key.data() + 32, expected[i].key.data()))
          << "units " << static_cast<int>(units) << ", " << count << " chains, chain " << i;
    }
  }
}

}  // namespace
