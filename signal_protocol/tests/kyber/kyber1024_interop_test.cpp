// Agreement with two independent implementations run under node: crystals-kyber (byte for byte,
// with injected coins) and the reference Signal library's KEM keys.

#include "velmor/signal/kyber1024.h"

#include "node_peer.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace kyber = velmor::signal::kyber1024;
using nlohmann::json;
using velmor::signal::test::NodePeer;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string toHex(std::span<const std::uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Bytes fromHex(const json& value) {
  const std::string text = value.get<std::string>();
  if (text.size() % 2 != 0) throw std::runtime_error("odd hex length from the node peer");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

template <std::size_t n>
std::array<std::uint8_t, n> toArray(const Bytes& bytes) {
  std::array<std::uint8_t, n> out{};
  if (bytes.size() != n) throw std::runtime_error("unexpected length from the node peer");
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

template <std::size_t n>
std::array<std::uint8_t, n> patternBytes(std::uint8_t start, std::uint8_t step) {
  std::array<std::uint8_t, n> out;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + step * i);
  return out;
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha3_256(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA3-256 failed");
  }
  return out;
}

class Kyber1024Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    namespace fs = std::filesystem;
    const std::string node = VELMOR_NODE_EXECUTABLE;
    const fs::path dir = VELMOR_KYBER_JS_DIR;
    if (node.empty() || node.ends_with("NOTFOUND") || !fs::exists(node)) {
      setupError() = "node was not found when configuring; install nodejs (scripts/setup) and reconfigure";
      return;
    }
    for (const char* package : {"crystals-kyber", "@signalapp/libsignal-client"}) {
      if (!fs::exists(dir / "node_modules" / package / "package.json")) {
        setupError() = "node package " + std::string(package) + " is missing in " + (dir / "node_modules").string() +
                       "; run scripts/setup (npm ci in that folder)";
        return;
      }
    }
    try {
      peerSlot() = std::make_unique<NodePeer>(node, (dir / "kyber_peer.mjs").string());
      peerSlot()->call({{"op", "keypair"}});  // proves the script and its packages load
    } catch (const std::exception& e) {
      peerSlot().reset();
      setupError() = std::string("the node peer did not start: ") + e.what();
    }
  }
  static void TearDownTestSuite() { peerSlot().reset(); }

  void SetUp() override {
    if (!setupError().empty()) GTEST_FAIL() << setupError();
  }

  static NodePeer& peer() { return *peerSlot(); }

  static kyber::KeyPair nodeKeyPair(const json& request) {
    const json answer = peer().call(request);
    return {fromHex(answer["pk"]), fromHex(answer["sk"])};
  }
  static kyber::Encapsulation nodeEncapsulate(const Bytes& pk, const std::string& coinsHex = {}) {
    json request{{"op", "encaps"}, {"pk", toHex(pk)}};
    if (!coinsHex.empty()) request["coins"] = coinsHex;
    const json answer = peer().call(request);
    return {fromHex(answer["ct"]), toArray<32>(fromHex(answer["ss"]))};
  }
  static std::array<std::uint8_t, 32> nodeDecapsulate(const Bytes& ct, const Bytes& sk) {
    return toArray<32>(fromHex(peer().call({{"op", "decaps"}, {"ct", toHex(ct)}, {"sk", toHex(sk)}})["ss"]));
  }

 private:
  static std::unique_ptr<NodePeer>& peerSlot() {
    static std::unique_ptr<NodePeer> slot;
    return slot;
  }
  static std::string& setupError() {
    static std::string error;
    return error;
  }
};

TEST_F(Kyber1024Interop, SameCoinsGiveTheSameBytes) {
  const std::array<std::uint8_t, 64> keyCoins[] = {patternBytes<64>(0, 0), patternBytes<64>(0xff, 0),
                                                   patternBytes<64>(1, 37), patternBytes<64>(200, 91)};
  const std::array<std::uint8_t, 32> encCoins[] = {patternBytes<32>(0, 0), patternBytes<32>(0xff, 0),
                                                   patternBytes<32>(5, 13), patternBytes<32>(77, 201)};
  for (std::size_t i = 0; i < std::size(keyCoins); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const kyber::KeyPair ours = kyber::generateKeyPairDerand(keyCoins[i]);
    const kyber::KeyPair theirs = nodeKeyPair({{"op", "keypair"}, {"coins", toHex(keyCoins[i])}});
    EXPECT_TRUE(ours.publicKey == theirs.publicKey) << "public keys differ";
    EXPECT_TRUE(ours.secretKey == theirs.secretKey) << "secret keys differ";

    const kyber::Encapsulation mine = kyber::encapsulateDerand(ours.publicKey, encCoins[i]);
    const kyber::Encapsulation node = nodeEncapsulate(ours.publicKey, toHex(encCoins[i]));
    EXPECT_TRUE(mine.ciphertext == node.ciphertext) << "ciphertexts differ";
    EXPECT_TRUE(mine.sharedSecret == node.sharedSecret) << "shared secrets differ";
  }
}

TEST_F(Kyber1024Interop, RandomExchangesAgreeBothWays) {
  // Node's key pair and encapsulation, decapsulated here; ours, decapsulated by node.
  const kyber::KeyPair nodePair = nodeKeyPair({{"op", "keypair"}});
  const kyber::Encapsulation fromNode = nodeEncapsulate(nodePair.publicKey);
  EXPECT_TRUE(kyber::decapsulate(fromNode.ciphertext, nodePair.secretKey) == fromNode.sharedSecret)
      << "node's ciphertext decapsulated to another secret";
  const kyber::Encapsulation toNode = kyber::encapsulate(nodePair.publicKey);
  EXPECT_TRUE(nodeDecapsulate(toNode.ciphertext, nodePair.secretKey) == toNode.sharedSecret)
      << "node decapsulated our ciphertext to another secret";

  // Our key pair: node encapsulates to it, and decapsulates ours with our secret key.
  const kyber::KeyPair ourPair = kyber::generateKeyPair();
  const kyber::Encapsulation nodeToUs = nodeEncapsulate(ourPair.publicKey);
  EXPECT_TRUE(kyber::decapsulate(nodeToUs.ciphertext, ourPair.secretKey) == nodeToUs.sharedSecret)
      << "node's ciphertext to our key decapsulated to another secret";
  const kyber::Encapsulation usToUs = kyber::encapsulate(ourPair.publicKey);
  EXPECT_TRUE(nodeDecapsulate(usToUs.ciphertext, ourPair.secretKey) == usToUs.sharedSecret)
      << "node decapsulated with our secret key to another secret";
}

TEST_F(Kyber1024Interop, TamperedCiphertextsRejectToTheSameKey) {
  const kyber::KeyPair pair = kyber::generateKeyPair();
  const kyber::Encapsulation enc = kyber::encapsulate(pair.publicKey);
  for (std::size_t position : {std::size_t{0}, std::size_t{1000}, std::size_t{1408}, kyber::kCiphertextBytes - 1}) {
    Bytes tampered = enc.ciphertext;
    tampered[position] ^= 0x40;
    const auto ours = kyber::decapsulate(tampered, pair.secretKey);
    EXPECT_TRUE(ours == nodeDecapsulate(tampered, pair.secretKey)) << "rejection keys differ at byte " << position;
    EXPECT_FALSE(ours == enc.sharedSecret) << "byte " << position;
    EXPECT_TRUE(ours == kyber::decapsulate(tampered, pair.secretKey)) << "not deterministic at byte " << position;
  }
}

TEST_F(Kyber1024Interop, SignalLibraryKeysWorkHere) {
  const json answer = peer().call({{"op", "signalKeypair"}});
  const Bytes pkSerialized = fromHex(answer["pk"]);
  const Bytes skSerialized = fromHex(answer["sk"]);
  ASSERT_EQ(pkSerialized.size(), 1 + kyber::kPublicKeyBytes);
  ASSERT_EQ(skSerialized.size(), 1 + kyber::kSecretKeyBytes);
  ASSERT_EQ(pkSerialized[0], 0x08);
  ASSERT_EQ(skSerialized[0], 0x08);
  const Bytes pk(pkSerialized.begin() + 1, pkSerialized.end());
  const Bytes sk(skSerialized.begin() + 1, skSerialized.end());

  // Same secret-key layout: the public key, then its SHA3-256, then z.
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), sk.begin() + 1536)) << "embedded public key differs";
  const auto pkHash = sha3_256(pk);
  EXPECT_TRUE(std::equal(pkHash.begin(), pkHash.end(), sk.begin() + 1536 + 1568)) << "embedded key hash differs";

  const kyber::Encapsulation enc = kyber::encapsulate(pk);
  EXPECT_TRUE(kyber::decapsulate(enc.ciphertext, sk) == enc.sharedSecret) << "round trip with its keys failed";
  EXPECT_TRUE(nodeDecapsulate(enc.ciphertext, sk) == enc.sharedSecret) << "crystals-kyber disagrees on its keys";
  const kyber::Encapsulation fromNode = nodeEncapsulate(pk);
  EXPECT_TRUE(kyber::decapsulate(fromNode.ciphertext, sk) == fromNode.sharedSecret);
}

TEST_F(Kyber1024Interop, SignalLibraryTakesOurKeys) {
  const kyber::KeyPair pair = kyber::generateKeyPair();
  Bytes pk{0x08}, sk{0x08};
  pk.insert(pk.end(), pair.publicKey.begin(), pair.publicKey.end());
  sk.insert(sk.end(), pair.secretKey.begin(), pair.secretKey.end());
  const json answer = peer().call({{"op", "signalReserialize"}, {"pk", toHex(pk)}, {"sk", toHex(sk)}});
  EXPECT_TRUE(fromHex(answer["pk"]) == pk) << "public key changed in the Signal library";
  EXPECT_TRUE(fromHex(answer["sk"]) == sk) << "secret key changed in the Signal library";
}

}  // namespace
