#include "velmor/signal/keys.h"

#include <sodium.h>

#include <algorithm>
#include <memory>

#include "crypto.h"
#include "field25519.h"
#include "proto_util.h"
#include "records.pb.h"
#include "velmor/signal/errors.h"

namespace velmor::signal {
namespace {

void clamp(std::uint8_t* k) noexcept {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

// Edwards y = (u - 1) / (u + 1) mod 2^255 - 19 for a Montgomery u (bit 255 is not part of u).
bool montgomeryToEdwardsY(std::span<const std::uint8_t, 32> u, std::uint8_t out[32]) {
  using namespace detail::fe25519;
  const Fe x = fromBytes(u.data());
  const Fe den = add(x, kOne);
  if (isZero(den)) return false;
  toBytes(out, mul(sub(x, kOne), invert(den)));
  return true;
}

// Montgomery u = (1 + y) / (1 - y) of an Edwards point (its sign bit ignored); false for y = 1.
bool edwardsToMontgomeryU(const std::uint8_t edwards[32], std::uint8_t out[32]) {
  using namespace detail::fe25519;
  const Fe y = fromBytes(edwards);
  const Fe den = sub(kOne, y);
  if (isZero(den)) return false;
  toBytes(out, mul(add(kOne, y), invert(den)));
  return true;
}

// u < 2^255 - 19 with bit 255 clear, compared from the most significant byte.
bool inFieldRange(std::span<const std::uint8_t, 32> u) {
  if (u[31] & 0x80) return false;
  if (u[31] != 0x7F) return true;
  for (int i = 30; i >= 1; --i)
    if (u[i] != 0xFF) return true;
  return u[0] < 0xED;
}

}  // namespace

PublicKey PublicKey::deserialize(ByteView serialized) {
  detail::requireInitialized();
  if (serialized.empty()) throw InvalidKeyError("empty public key");
  if (serialized[0] != kDjbKeyType) throw InvalidKeyError("bad public key type");
  if (serialized.size() != kSerializedPublicKeyBytes) throw InvalidKeyError("bad public key length");
  PublicKey key;
  std::copy(serialized.begin() + 1, serialized.end(), key.key_.begin());
  return key;
}

PublicKey PublicKey::fromRaw(std::span<const std::uint8_t, kCurveKeyBytes> raw) {
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.key_.begin());
  return key;
}

Bytes PublicKey::serialize() const {
  Bytes out;
  out.reserve(kSerializedPublicKeyBytes);
  out.push_back(kDjbKeyType);
  out.insert(out.end(), key_.begin(), key_.end());
  return out;
}

bool PublicKey::verifySignature(ByteView message, ByteView signature) const {
  detail::requireInitialized();
  if (signature.size() != kSignatureBytes) return false;
  std::uint8_t edPublic[32];
  if (!montgomeryToEdwardsY(key_, edPublic)) return false;
  // The sign of the Edwards key travels in the signature's top bit; signers that follow XEdDSA to
  // the letter leave it clear.
  edPublic[31] = static_cast<std::uint8_t>((edPublic[31] & 0x7F) | (signature[63] & 0x80));
  std::uint8_t sig[64];
  std::copy(signature.begin(), signature.end(), sig);
  sig[63] &= 0x7F;
  if (sig[63] & 0xE0) return false;
  return crypto_sign_ed25519_verify_detached(sig, message.data(), message.size(), edPublic) == 0;
}

bool PublicKey::isCanonical() const {
  detail::requireInitialized();
  if (!inFieldRange(key_)) return false;
  // The Edwards point with sign 0; libsodium's check refuses points off the curve, of small order,
  // or outside the prime-order subgroup.
  std::uint8_t edwards[32];
  if (!montgomeryToEdwardsY(key_, edwards)) return false;
  edwards[31] &= 0x7F;
  return crypto_core_ed25519_is_valid_point(edwards) == 1;
}

bool PublicKey::operator==(const PublicKey& other) const noexcept { return constantTimeEqual(key_, other.key_); }

std::strong_ordering PublicKey::operator<=>(const PublicKey& other) const noexcept { return key_ <=> other.key_; }

PrivateKey PrivateKey::generate() {
  detail::requireInitialized();
  PrivateKey key;
  detail::randomBytes(key.key_.span());
  clamp(key.key_.data());
  return key;
}

PrivateKey PrivateKey::deserialize(ByteView serialized) {
  detail::requireInitialized();
  if (serialized.size() != kCurveKeyBytes) throw InvalidKeyError("bad private key length");
  PrivateKey key;
  std::copy(serialized.begin(), serialized.end(), key.key_.data());
  clamp(key.key_.data());
  return key;
}

PublicKey PrivateKey::publicKey() const {
  detail::requireInitialized();
  // The same u as the Montgomery ladder from 9 gives (the key is clamped), through the faster fixed
  // base of the Edwards form.
  std::uint8_t scalar[32];
  std::copy_n(key_.data(), 32, scalar);
  clamp(scalar);
  std::uint8_t edwards[32];
  const int rc = crypto_scalarmult_ed25519_base_noclamp(edwards, scalar);
  secureWipe(scalar, sizeof scalar);
  if (rc != 0) throw CryptoError("X25519 failed");
  std::array<std::uint8_t, 32> pub{};
  if (!edwardsToMontgomeryU(edwards, pub.data())) throw CryptoError("X25519 failed");
  return PublicKey::fromRaw(pub);
}

SecretBytes PrivateKey::agree(const PublicKey& theirs) const {
  detail::requireInitialized();
  SecretBytes shared(32);
  if (crypto_scalarmult(shared.data(), key_.data(), theirs.raw().data()) != 0)
    throw InvalidKeyError("public key gives no shared secret");
  return shared;
}

Bytes PrivateKey::sign(ByteView message) const {
  detail::requireInitialized();
  // XEdDSA: the Edwards key pair of this Montgomery scalar with its sign bit forced to zero.
  std::uint8_t edPublic[32];
  if (crypto_scalarmult_ed25519_base_noclamp(edPublic, key_.data()) != 0) throw CryptoError("XEdDSA failed");
  SecretBytes wide(64);
  std::copy_n(key_.data(), 32, wide.data());
  SecretBytes a(32);
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  if (edPublic[31] & 0x80) {
    SecretBytes negated(32);
    crypto_core_ed25519_scalar_negate(negated.data(), a.data());
    a = std::move(negated);
    edPublic[31] &= 0x7F;
  }
  SecretBytes nonce(64);
  detail::randomBytes(nonce.span());
  std::uint8_t prefix[32];
  std::fill(prefix, prefix + 32, 0xFF);
  prefix[0] = 0xFE;
  auto rHash = detail::sha512({ByteView(prefix, 32), a.view(), message, nonce.view()});
  SecretBytes r(32);
  crypto_core_ed25519_scalar_reduce(r.data(), rHash.data());
  secureWipe(rHash.data(), rHash.size());

  Bytes signature(kSignatureBytes);
  if (crypto_scalarmult_ed25519_base_noclamp(signature.data(), r.data()) != 0) throw CryptoError("XEdDSA failed");
  auto hHash = detail::sha512({ByteView(signature.data(), 32), ByteView(edPublic, 32), message});
  std::uint8_t h[32];
  crypto_core_ed25519_scalar_reduce(h, hHash.data());
  SecretBytes ha(32);
  crypto_core_ed25519_scalar_mul(ha.data(), h, a.data());
  crypto_core_ed25519_scalar_add(signature.data() + 32, r.data(), ha.data());
  return signature;
}

KeyPair KeyPair::generate() { return fromPrivate(PrivateKey::generate()); }

KeyPair KeyPair::fromPrivate(PrivateKey privateKey) {
  PublicKey pub = privateKey.publicKey();
  return KeyPair{pub, std::move(privateKey)};
}

IdentityKeyPair IdentityKeyPair::generate() {
  KeyPair pair = KeyPair::generate();
  return IdentityKeyPair(pair.publicKey, std::move(pair.privateKey));
}

IdentityKeyPair IdentityKeyPair::deserialize(ByteView serialized) {
  detail::requireInitialized();
  records::IdentityKeyPair proto;
  bool parsed = detail::parseProto(proto, serialized);
  struct Wipe {
    records::IdentityKeyPair& p;
    ~Wipe() { detail::wipeString(p.mutable_private_key()); }
  } wipe{proto};
  if (!parsed || !proto.has_public_key() || !proto.has_private_key())
    throw InvalidRecordError("bad identity key pair");
  IdentityKey pub = PublicKey::deserialize(detail::viewOf(proto.public_key()));
  PrivateKey priv = PrivateKey::deserialize(detail::viewOf(proto.private_key()));
  if (!(priv.publicKey() == pub)) throw InvalidRecordError("identity key pair does not match");
  return IdentityKeyPair(pub, std::move(priv));
}

SecretBytes IdentityKeyPair::serialize() const {
  records::IdentityKeyPair proto;
  Bytes pub = publicKey_.serialize();
  SecretBytes priv = privateKey_.serialize();
  proto.set_public_key(pub.data(), pub.size());
  proto.set_private_key(priv.data(), priv.size());
  SecretBytes out = detail::serializeSecretProto(proto);
  detail::wipeString(proto.mutable_private_key());
  return out;
}

}  // namespace velmor::signal
