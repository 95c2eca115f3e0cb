#include "velmor/signal/kyber1024.h"

#include "kyber/poly.h"
#include "kyber/symmetric.h"

#include <algorithm>
#include <stdexcept>

namespace velmor::signal::kyber1024 {
namespace {

using namespace detail;

constexpr std::size_t kIndCpaSecretKeyBytes = kPolyVecBytes;
static_assert(kPublicKeyBytes == kPolyVecBytes + kSymBytes);
static_assert(kCiphertextBytes == kPolyVecCompressedBytes + kPolyCompressedBytes);
static_assert(kSecretKeyBytes == kIndCpaSecretKeyBytes + kPublicKeyBytes + 2 * kSymBytes);

// Secret key layout: IND-CPA secret | public key | H(public key) | z.
constexpr std::size_t kSkPublicKeyOffset = kIndCpaSecretKeyBytes;
constexpr std::size_t kSkHashOffset = kSkPublicKeyOffset + kPublicKeyBytes;
constexpr std::size_t kSkZOffset = kSkHashOffset + kSymBytes;

// Holds a value that is wiped when it goes out of scope, also on an exception.
template <typename T>
struct Secret {
  T value{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(value); }
};

using PkSpan = std::span<const std::uint8_t, kPublicKeyBytes>;
using CtSpan = std::span<const std::uint8_t, kCiphertextBytes>;

void indCpaKeyPair(std::span<std::uint8_t, kPublicKeyBytes> pk,
                   std::span<std::uint8_t, kIndCpaSecretKeyBytes> sk,
                   std::span<const std::uint8_t, kSymBytes> d) {
  Secret<std::array<std::uint8_t, 2 * kSymBytes>> seeds;  // rho | sigma
  sha3_512(seeds.value, {d});
  const auto rho = std::span<const std::uint8_t, kSymBytes>(seeds.value.data(), kSymBytes);
  const auto sigma = std::span<const std::uint8_t, kSymBytes>(seeds.value.data() + kSymBytes, kSymBytes);

  Matrix a;
  expandMatrix(a, rho, false);

  Secret<PolyVec> s, e;
  std::uint8_t nonce = 0;
  for (auto& p : s.value) noise(p, sigma, nonce++);
  for (auto& p : e.value) noise(p, sigma, nonce++);
  for (auto& p : s.value) {
    ntt(p);
    reduce(p);
  }
  for (auto& p : e.value) {
    ntt(p);
    reduce(p);
  }

  PolyVec t;
  for (int i = 0; i < kK; ++i) {
    innerProduct(t[i], a[i], s.value);
    toMont(t[i]);
    add(t[i], t[i], e.value[i]);
    reduce(t[i]);
  }

  for (int i = 0; i < kK; ++i) {
    toBytes(sk.subspan(i * kPolyBytes).first<kPolyBytes>(), s.value[i]);
    toBytes(pk.subspan(i * kPolyBytes).first<kPolyBytes>(), t[i]);
  }
  std::copy(rho.begin(), rho.end(), pk.begin() + kPolyVecBytes);
}

void indCpaEncrypt(std::span<std::uint8_t, kCiphertextBytes> ct, std::span<const std::uint8_t, kSymBytes> message,
                   PkSpan pk, std::span<const std::uint8_t, kSymBytes> coins) {
  PolyVec t;
  for (int i = 0; i < kK; ++i) fromBytes(t[i], pk.subspan(i * kPolyBytes).first<kPolyBytes>());
  const auto rho = pk.subspan<kPolyVecBytes, kSymBytes>();

  Matrix at;
  expandMatrix(at, rho, true);

  Secret<PolyVec> r, e1, b;
  Secret<Poly> e2, k, v;
  std::uint8_t nonce = 0;
  for (auto& p : r.value) noise(p, coins, nonce++);
  for (auto& p : e1.value) noise(p, coins, nonce++);
  noise(e2.value, coins, nonce++);
  fromMessage(k.value, message);

  for (auto& p : r.value) {
    ntt(p);
    reduce(p);
  }
  for (int i = 0; i < kK; ++i) {
    innerProduct(b.value[i], at[i], r.value);
    invnttToMont(b.value[i]);
    add(b.value[i], b.value[i], e1.value[i]);
    reduce(b.value[i]);
  }
  innerProduct(v.value, t, r.value);
  invnttToMont(v.value);
  add(v.value, v.value, e2.value);
  add(v.value, v.value, k.value);
  reduce(v.value);

  compressVec(ct.first<kPolyVecCompressedBytes>(), b.value);
  compressPoly(ct.subspan<kPolyVecCompressedBytes, kPolyCompressedBytes>(), v.value);
}

void indCpaDecrypt(std::span<std::uint8_t, kSymBytes> message, CtSpan ct,
                   std::span<const std::uint8_t, kIndCpaSecretKeyBytes> sk) {
  PolyVec b;
  Poly v;
  decompressVec(b, ct.first<kPolyVecCompressedBytes>());
  decompressPoly(v, ct.subspan<kPolyVecCompressedBytes, kPolyCompressedBytes>());

  Secret<PolyVec> s;
  Secret<Poly> w;
  for (int i = 0; i < kK; ++i) fromBytes(s.value[i], sk.subspan(i * kPolyBytes).first<kPolyBytes>());
  for (auto& p : b) {
    ntt(p);
    reduce(p);
  }
  innerProduct(w.value, s.value, b);
  invnttToMont(w.value);
  sub(w.value, v, w.value);
  reduce(w.value);
  toMessage(message, w.value);
}

// 0 when equal, 1 otherwise, in time independent of the contents.
std::uint8_t differs(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  std::uint8_t result = static_cast<std::uint8_t>((-static_cast<std::uint64_t>(diff)) >> 63);
#if defined(__GNUC__)
  // Keep the compiler from turning the selection below into a branch on this value.
  __asm__("" : "+r"(result));
#endif
  return result;
}

// Replaces dst by src when condition is 1; leaves it when 0. No branch on condition.
void conditionalCopy(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint8_t condition) {
  const std::uint8_t mask = static_cast<std::uint8_t>(-condition);
  for (std::size_t i = 0; i < dst.size(); ++i) dst[i] ^= static_cast<std::uint8_t>(mask & (dst[i] ^ src[i]));
}

// K = SHAKE-256(Kbar || H(c)), 32 bytes.
std::array<std::uint8_t, 32> deriveKey(std::span<const std::uint8_t, 2 * kSymBytes> keyAndCiphertextHash) {
  std::array<std::uint8_t, 32> key;
  shake256(key, {keyAndCiphertextHash});
  return key;
}

Encapsulation encapsulateWith(PkSpan pk, std::span<const std::uint8_t, kSymBytes> coins) {
  Secret<std::array<std::uint8_t, 2 * kSymBytes>> buf;  // m | H(pk)
  Secret<std::array<std::uint8_t, 2 * kSymBytes>> kr;   // Kbar | r, then Kbar | H(c)
  auto m = std::span<std::uint8_t, kSymBytes>(buf.value.data(), kSymBytes);
  // The random message is hashed so that raw generator output is never exposed.
  sha3_256(m, {coins});
  sha3_256(std::span<std::uint8_t, kSymBytes>(buf.value.data() + kSymBytes, kSymBytes), {pk});
  sha3_512(kr.value, {buf.value});

  Encapsulation out;
  out.ciphertext.resize(kCiphertextBytes);
  const auto ct = std::span<std::uint8_t, kCiphertextBytes>(out.ciphertext.data(), kCiphertextBytes);
  indCpaEncrypt(ct, m, pk, std::span<const std::uint8_t, kSymBytes>(kr.value.data() + kSymBytes, kSymBytes));
  sha3_256(std::span<std::uint8_t, kSymBytes>(kr.value.data() + kSymBytes, kSymBytes), {ct});
  out.sharedSecret = deriveKey(kr.value);
  return out;
}

PkSpan checkedPublicKey(std::span<const std::uint8_t> publicKey) {
  if (publicKey.size() != kPublicKeyBytes) {
    throw std::invalid_argument("Kyber1024 public key must be 1568 bytes");
  }
  return PkSpan(publicKey.data(), kPublicKeyBytes);
}

}  // namespace

KeyPair generateKeyPair() {
  Secret<std::array<std::uint8_t, 2 * kSymBytes>> coins;
  randomBytes(coins.value);
  return generateKeyPairDerand(coins.value);
}

KeyPair generateKeyPairDerand(std::span<const std::uint8_t, 64> coins) {
  KeyPair pair;
  pair.publicKey.resize(kPublicKeyBytes);
  pair.secretKey.resize(kSecretKeyBytes);
  const auto pk = std::span<std::uint8_t, kPublicKeyBytes>(pair.publicKey.data(), kPublicKeyBytes);
  const auto sk = std::span<std::uint8_t, kSecretKeyBytes>(pair.secretKey.data(), kSecretKeyBytes);

  indCpaKeyPair(pk, sk.first<kIndCpaSecretKeyBytes>(), coins.first<kSymBytes>());
  std::copy(pk.begin(), pk.end(), sk.begin() + kSkPublicKeyOffset);
  sha3_256(sk.subspan<kSkHashOffset, kSymBytes>(), {pk});
  const auto z = coins.subspan<kSymBytes, kSymBytes>();
  std::copy(z.begin(), z.end(), sk.begin() + kSkZOffset);
  return pair;
}

Encapsulation encapsulate(std::span<const std::uint8_t> publicKey) {
  const PkSpan pk = checkedPublicKey(publicKey);
  Secret<std::array<std::uint8_t, kSymBytes>> coins;
  randomBytes(coins.value);
  return encapsulateWith(pk, coins.value);
}

Encapsulation encapsulateDerand(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t, 32> coins) {
  return encapsulateWith(checkedPublicKey(publicKey), coins);
}

std::array<std::uint8_t, 32> decapsulate(std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t> secretKey) {
  if (ciphertext.size() != kCiphertextBytes) throw std::invalid_argument("Kyber1024 ciphertext must be 1568 bytes");
  if (secretKey.size() != kSecretKeyBytes) throw std::invalid_argument("Kyber1024 secret key must be 3168 bytes");
  const CtSpan ct(ciphertext.data(), kCiphertextBytes);
  const std::span<const std::uint8_t, kSecretKeyBytes> sk(secretKey.data(), kSecretKeyBytes);
  const PkSpan pk = sk.subspan<kSkPublicKeyOffset, kPublicKeyBytes>();

  Secret<std::array<std::uint8_t, 2 * kSymBytes>> buf;  // m' | H(pk)
  Secret<std::array<std::uint8_t, 2 * kSymBytes>> kr;   // Kbar' | r', then Kbar' or z | H(c)
  Secret<std::array<std::uint8_t, kCiphertextBytes>> reencrypted;
  const auto m = std::span<std::uint8_t, kSymBytes>(buf.value.data(), kSymBytes);
  indCpaDecrypt(m, ct, sk.first<kIndCpaSecretKeyBytes>());
  const auto pkHash = sk.subspan<kSkHashOffset, kSymBytes>();
  std::copy(pkHash.begin(), pkHash.end(), buf.value.begin() + kSymBytes);
  sha3_512(kr.value, {buf.value});
  indCpaEncrypt(reencrypted.value, m, pk,
                std::span<const std::uint8_t, kSymBytes>(kr.value.data() + kSymBytes, kSymBytes));

  const std::uint8_t fail = differs(ct, reencrypted.value);
  sha3_256(std::span<std::uint8_t, kSymBytes>(kr.value.data() + kSymBytes, kSymBytes), {ct});
  // Implicit rejection: on a mismatch the key is derived from z instead of Kbar'.
  conditionalCopy(std::span<std::uint8_t>(kr.value.data(), kSymBytes), sk.subspan<kSkZOffset, kSymBytes>(), fail);
  return deriveKey(kr.value);
}

}  // namespace velmor::signal::kyber1024
