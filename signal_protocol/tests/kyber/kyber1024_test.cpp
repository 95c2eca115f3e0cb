#include "velmor/signal/kyber1024.h"

#include "kyber/poly.h"
#include "nist_drbg.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kyber = velmor::signal::kyber1024;
using velmor::signal::test::NistDrbg;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string hex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

template <std::size_t n>
std::array<std::uint8_t, n> drbgBytes(NistDrbg& drbg) {
  std::array<std::uint8_t, n> out;
  drbg.generate(out);
  return out;
}

template <std::size_t n>
std::array<std::uint8_t, n> patternBytes(std::uint8_t start) {
  std::array<std::uint8_t, n> out;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + 7 * i);
  return out;
}

void evpDigest(const EVP_MD* md, std::span<std::uint8_t> out, std::span<const std::uint8_t> a,
               std::span<const std::uint8_t> b = {}) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_DigestInit_ex2(ctx, md, nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, a.data(), a.size()), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, b.data(), b.size()), 1);
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    ASSERT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &length), 1);
    ASSERT_EQ(length, out.size());
  }
  EVP_MD_CTX_free(ctx);
}

// SHAKE-256(z || SHA3-256(c)): the key a rejected ciphertext must yield.
std::array<std::uint8_t, 32> rejectionKey(std::span<const std::uint8_t> secretKey, std::span<const std::uint8_t> ct) {
  std::array<std::uint8_t, 32> ctHash{}, key{};
  evpDigest(EVP_sha3_256(), ctHash, ct);
  evpDigest(EVP_shake256(), key, secretKey.last(32), ctHash);
  return key;
}

// The published round-three Kyber1024 known-answer file (PQCkemKAT_3168.rsp, 100 cases) has this
// SHA-256. The whole file is regenerated here from its DRBG and hashed.
TEST(Kyber1024Kat, RegeneratesThePublishedKnownAnswerFile) {
  constexpr const char* kPublishedSha256 = "89248F2F33F7F4F7051729111F3049C409A933EC904AEDADF035F30FA5646CD5";
  std::array<std::uint8_t, 48> entropy;
  for (std::size_t i = 0; i < entropy.size(); ++i) entropy[i] = static_cast<std::uint8_t>(i);
  NistDrbg master(entropy);

  std::string rsp = "# Kyber1024\n\n";
  int decapsulationMismatches = 0;
  for (int count = 0; count < 100; ++count) {
    const auto seed = drbgBytes<48>(master);
    NistDrbg drbg(seed);
    // The key pair draws d, then z; encapsulation then draws its message.
    std::array<std::uint8_t, 64> keyCoins;
    drbg.generate(std::span(keyCoins).first(32));
    drbg.generate(std::span(keyCoins).last(32));
    const kyber::KeyPair pair = kyber::generateKeyPairDerand(keyCoins);
    const auto encCoins = drbgBytes<32>(drbg);
    const kyber::Encapsulation enc = kyber::encapsulateDerand(pair.publicKey, encCoins);
    if (kyber::decapsulate(enc.ciphertext, pair.secretKey) != enc.sharedSecret) ++decapsulationMismatches;

    rsp += "count = " + std::to_string(count) + "\n";
    rsp += "seed = " + hex(seed) + "\n";
    rsp += "pk = " + hex(pair.publicKey) + "\n";
    rsp += "sk = " + hex(pair.secretKey) + "\n";
    rsp += "ct = " + hex(enc.ciphertext) + "\n";
    rsp += "ss = " + hex(enc.sharedSecret) + "\n\n";
  }
  std::array<std::uint8_t, 32> digest{};
  evpDigest(EVP_sha256(), digest,
            std::span(reinterpret_cast<const std::uint8_t*>(rsp.data()), rsp.size()));
  EXPECT_EQ(hex(digest), kPublishedSha256);
  EXPECT_EQ(decapsulationMismatches, 0);
}

TEST(Kyber1024, RandomKeysAgreeAndDiffer) {
  const kyber::KeyPair a = kyber::generateKeyPair();
  const kyber::KeyPair b = kyber::generateKeyPair();
  ASSERT_EQ(a.publicKey.size(), kyber::kPublicKeyBytes);
  ASSERT_EQ(a.secretKey.size(), kyber::kSecretKeyBytes);
  EXPECT_NE(a.publicKey, b.publicKey);

  const kyber::Encapsulation first = kyber::encapsulate(a.publicKey);
  const kyber::Encapsulation second = kyber::encapsulate(a.publicKey);
  ASSERT_EQ(first.ciphertext.size(), kyber::kCiphertextBytes);
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_FALSE(first.sharedSecret == second.sharedSecret) << "two encapsulations gave the same secret";
  EXPECT_TRUE(kyber::decapsulate(first.ciphertext, a.secretKey) == first.sharedSecret) << "decapsulation differs";
  EXPECT_TRUE(kyber::decapsulate(second.ciphertext, a.secretKey) == second.sharedSecret) << "decapsulation differs";
  // The other key pair's secret key rejects the ciphertext implicitly.
  EXPECT_TRUE(kyber::decapsulate(first.ciphertext, b.secretKey) == rejectionKey(b.secretKey, first.ciphertext))
      << "a foreign secret key did not reject";
}

TEST(Kyber1024, DeterministicVariantsDependOnlyOnTheirCoins) {
  const auto coins = patternBytes<64>(3);
  const kyber::KeyPair a = kyber::generateKeyPairDerand(coins);
  const kyber::KeyPair b = kyber::generateKeyPairDerand(coins);
  EXPECT_EQ(a.publicKey, b.publicKey);
  EXPECT_TRUE(a.secretKey == b.secretKey);
  // z is stored last in the secret key, after the public key and its hash.
  EXPECT_TRUE(std::equal(coins.begin() + 32, coins.end(), a.secretKey.end() - 32));
  EXPECT_TRUE(std::equal(a.publicKey.begin(), a.publicKey.end(), a.secretKey.begin() + 1536));

  auto otherZ = coins;
  otherZ[63] ^= 1;
  EXPECT_EQ(kyber::generateKeyPairDerand(otherZ).publicKey, a.publicKey) << "z must not affect the public key";

  const auto encCoins = patternBytes<32>(9);
  const kyber::Encapsulation e1 = kyber::encapsulateDerand(a.publicKey, encCoins);
  const kyber::Encapsulation e2 = kyber::encapsulateDerand(a.publicKey, encCoins);
  EXPECT_EQ(e1.ciphertext, e2.ciphertext);
  EXPECT_TRUE(e1.sharedSecret == e2.sharedSecret);
}

// A changed byte anywhere in the ciphertext, or a changed z, leads to SHAKE-256(z || H(c')).
TEST(Kyber1024, TamperedCiphertextYieldsTheImplicitRejectionKey) {
  const kyber::KeyPair pair = kyber::generateKeyPairDerand(patternBytes<64>(11));
  const kyber::Encapsulation enc = kyber::encapsulateDerand(pair.publicKey, patternBytes<32>(5));
  for (std::size_t position : {std::size_t{0}, std::size_t{700}, std::size_t{1407}, std::size_t{1408},
                               kyber::kCiphertextBytes - 1}) {
    Bytes tampered = enc.ciphertext;
    tampered[position] ^= 0x01;
    const auto key = kyber::decapsulate(tampered, pair.secretKey);
    EXPECT_TRUE(key == rejectionKey(pair.secretKey, tampered)) << "byte " << position;
    EXPECT_FALSE(key == enc.sharedSecret) << "byte " << position;
    EXPECT_TRUE(kyber::decapsulate(tampered, pair.secretKey) == key) << "not deterministic at byte " << position;
  }
  // A valid ciphertext does not depend on z.
  Bytes otherZ = pair.secretKey;
  otherZ.back() ^= 0x80;
  EXPECT_TRUE(kyber::decapsulate(enc.ciphertext, otherZ) == enc.sharedSecret);
}

// Buffers of exactly the wrong size, so that the sanitizer build catches any read beyond them.
TEST(Kyber1024, WrongLengthsAreRefused) {
  const kyber::KeyPair pair = kyber::generateKeyPairDerand(patternBytes<64>(1));
  const kyber::Encapsulation enc = kyber::encapsulateDerand(pair.publicKey, patternBytes<32>(2));
  const auto coins = patternBytes<32>(4);
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1567}, std::size_t{1569},
                           std::size_t{3168}}) {
    const Bytes bad(size, 0x5a);
    EXPECT_THROW(kyber::encapsulate(bad), std::invalid_argument) << size;
    EXPECT_THROW(kyber::encapsulateDerand(bad, coins), std::invalid_argument) << size;
    EXPECT_THROW(kyber::decapsulate(bad, pair.secretKey), std::invalid_argument) << size;
  }
  for (std::size_t size : {std::size_t{0}, std::size_t{1568}, std::size_t{3167}, std::size_t{3169}}) {
    const Bytes bad(size, 0x5a);
    EXPECT_THROW(kyber::decapsulate(enc.ciphertext, bad), std::invalid_argument) << size;
  }
  // A public key with the right length but coefficients above q is still usable, as in the reference.
  const Bytes allOnes(kyber::kPublicKeyBytes, 0xff);
  EXPECT_EQ(kyber::encapsulate(allOnes).ciphertext.size(), kyber::kCiphertextBytes);
}

namespace detail = velmor::signal::kyber1024::detail;

TEST(Kyber1024Arithmetic, DivisionFreeRoundingIsExact) {
  for (std::uint32_t n = 0; n < (1u << 23); ++n) {
    if (detail::divideByQ(n) != n / 3329) FAIL() << "divideByQ(" << n << ")";
  }
  for (std::uint32_t x = 0; x < 3329; ++x) {
    ASSERT_EQ(detail::compress<1>(x), ((x << 1) + 1664) / 3329 % 2) << x;
    ASSERT_EQ(detail::compress<5>(x), ((x << 5) + 1664) / 3329 % 32) << x;
    ASSERT_EQ(detail::compress<11>(x), ((x << 11) + 1664) / 3329 % 2048) << x;
  }
}

TEST(Kyber1024Arithmetic, MatrixSamplingResumesAcrossShortOutputs) {
  const auto seed = patternBytes<32>(17);
  detail::Poly full, resumed;
  detail::sampleUniform(full, seed, 1, 2);
  detail::sampleUniform(resumed, seed, 1, 2, 3);  // one triple at first: forces many re-squeezes
  EXPECT_EQ(full.c, resumed.c);
  EXPECT_TRUE(std::all_of(full.c.begin(), full.c.end(), [](std::int16_t v) { return v >= 0 && v < 3329; }));
}

}  // namespace
