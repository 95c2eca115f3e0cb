#include "ratchet.h"

#include <algorithm>

#include "crypto.h"
#include "velmor/signal/errors.h"
#include "velmor/signal/limits.h"

namespace velmor::signal::detail {
namespace {

constexpr std::string_view kPqxdhInfo = "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024";
constexpr std::string_view kRatchetInfo = "WhisperRatchet";
constexpr std::string_view kMessageKeysInfo = "WhisperMessageKeys";
constexpr std::uint8_t kMessageKeySeed = 0x01;
constexpr std::uint8_t kChainKeySeed = 0x02;

SecretBytes chainStep(const ChainKey& chain, std::uint8_t seed) {
  auto mac = hmacSha256(chain.key.view(), {ByteView(&seed, 1)});
  SecretBytes out(mac);
  secureWipe(mac.data(), mac.size());
  return out;
}

// Root key and first chain key from the PQXDH secrets; F (32 bytes of 0xFF) keeps the input from
// ever reading as a curve point or scalar.
std::pair<SecretBytes, SecretBytes> deriveInitialKeys(const SecretBytes& secrets) {
  SecretBytes derived = hkdfSha256(secrets.view(), std::nullopt, asBytes(kPqxdhInfo), 64);
  return {SecretBytes(derived.view().first(32)), SecretBytes(derived.view().subspan(32, 32))};
}

SecretBytes discontinuity() {
  SecretBytes f(32);
  std::fill(f.data(), f.data() + 32, 0xFF);
  return f;
}

}  // namespace

MessageKeys messageKeysFor(const ChainKey& chain) {
  SecretBytes seed = chainStep(chain, kMessageKeySeed);
  SecretBytes derived = hkdfSha256(seed.view(), std::nullopt, asBytes(kMessageKeysInfo), 80);
  MessageKeys keys;
  keys.index = chain.index;
  keys.cipherKey = SecretBytes(derived.view().first(32));
  keys.macKey = SecretBytes(derived.view().subspan(32, 32));
  keys.iv = SecretBytes(derived.view().subspan(64, 16));
  return keys;
}

ChainKey nextChainKey(const ChainKey& chain) { return ChainKey{chainStep(chain, kChainKeySeed), chain.index + 1}; }

std::pair<SecretBytes, ChainKey> createChain(const SecretBytes& rootKey, const PublicKey& theirRatchet,
                                             const PrivateKey& ourRatchet) {
  SecretBytes shared = ourRatchet.agree(theirRatchet);
  SecretBytes derived = hkdfSha256(shared.view(), rootKey.view(), asBytes(kRatchetInfo), 64);
  return {SecretBytes(derived.view().first(32)), ChainKey{SecretBytes(derived.view().subspan(32, 32)), 0}};
}

AliceSession initializeAliceSession(const AliceParameters& p) {
  SecretBytes secrets = discontinuity();
  secrets.append(p.ourIdentity.privateKey().agree(p.theirSignedPreKey).view());
  secrets.append(p.ourBaseKey.privateKey.agree(p.theirIdentity).view());
  secrets.append(p.ourBaseKey.privateKey.agree(p.theirSignedPreKey).view());
  if (p.theirOneTimePreKey) secrets.append(p.ourBaseKey.privateKey.agree(*p.theirOneTimePreKey).view());
  KyberPublicKey::Encapsulated kem = p.theirKyberPreKey.encapsulate();
  secrets.append(kem.sharedSecret.view());

  auto [rootKey, chainKey] = deriveInitialKeys(secrets);
  KeyPair sendingRatchet = KeyPair::generate();
  auto [sendingRoot, sendingChain] = createChain(rootKey, p.theirSignedPreKey, sendingRatchet.privateKey);

  SessionState state{kCiphertextVersion,
                     p.ourIdentity.publicKey(),
                     p.theirIdentity,
                     std::move(sendingRoot),
                     0,
                     0,
                     0,
                     p.ourBaseKey.publicKey,
                     SenderChain{std::move(sendingRatchet), std::move(sendingChain)},
                     {},
                     std::nullopt};
  state.receiverChains.push_back(ReceiverChain{p.theirSignedPreKey, ChainKey{std::move(chainKey), 0}, {}});
  return AliceSession{std::move(state), std::move(kem.ciphertext)};
}

SessionState initializeBobSession(const BobParameters& p) {
  // A re-encoded base key would open a captured first message again as a new session.
  if (!p.theirBaseKey.isCanonical()) throw InvalidMessageError("incoming base key is invalid");
  SecretBytes secrets = discontinuity();
  secrets.append(p.ourSignedPreKey.privateKey.agree(p.theirIdentity).view());
  secrets.append(p.ourIdentity.privateKey().agree(p.theirBaseKey).view());
  secrets.append(p.ourSignedPreKey.privateKey.agree(p.theirBaseKey).view());
  if (p.ourOneTimePreKey) secrets.append(p.ourOneTimePreKey->privateKey.agree(p.theirBaseKey).view());
  secrets.append(p.ourKyberPreKey.secretKey.decapsulate(p.kyberCiphertext).view());

  auto [rootKey, chainKey] = deriveInitialKeys(secrets);
  return SessionState{kCiphertextVersion,
                      p.ourIdentity.publicKey(),
                      p.theirIdentity,
                      std::move(rootKey),
                      0,
                      0,
                      0,
                      p.theirBaseKey,
                      SenderChain{p.ourSignedPreKey, ChainKey{std::move(chainKey), 0}},
                      {},
                      std::nullopt};
}

}  // namespace velmor::signal::detail
