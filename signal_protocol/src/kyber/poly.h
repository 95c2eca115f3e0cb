#pragma once

// Polynomial arithmetic over Z_q[X]/(X^256 + 1), q = 3329, and the byte encodings of polynomials.
// Nothing here branches on or indexes by coefficient values, except the rejection sampling of the
// public matrix, which only ever sees public data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmor::signal::kyber1024::detail {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 4;
inline constexpr std::size_t kSymBytes = 32;
inline constexpr std::size_t kPolyBytes = 384;                     // 12 bits per coefficient
inline constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;      // 1536
inline constexpr std::size_t kPolyCompressedBytes = 160;           // 5 bits per coefficient
inline constexpr std::size_t kPolyVecCompressedBytes = kK * 352;   // 11 bits per coefficient
inline constexpr std::size_t kNoiseBytes = 2 * kN / 4;             // centred binomial, eta = 2

struct Poly {
  std::array<std::int16_t, kN> c{};
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

// floor(n / q) by multiplication and shift, exact for n < 2^23; avoids a division instruction whose
// timing may depend on a secret dividend.
inline constexpr std::uint64_t kDivQMultiplier = (std::uint64_t{1} << 36) / kQ + 1;
constexpr std::uint32_t divideByQ(std::uint32_t n) {
  return static_cast<std::uint32_t>((std::uint64_t{n} * kDivQMultiplier) >> 36);
}

// round(x * 2^bits / q) mod 2^bits for x in [0, q).
template <unsigned bits>
constexpr std::uint32_t compress(std::uint32_t x) {
  static_assert(bits >= 1 && bits <= 11);
  return divideByQ((x << bits) + kQ / 2) & ((std::uint32_t{1} << bits) - 1);
}

// round(y * q / 2^bits) for y in [0, 2^bits).
template <unsigned bits>
constexpr std::int16_t decompress(std::uint32_t y) {
  return static_cast<std::int16_t>((y * kQ + (std::uint32_t{1} << (bits - 1))) >> bits);
}

// In the header, so that the transforms inline them.
inline constexpr std::int32_t kQInvMont = -3327;  // q^-1 mod 2^16
inline std::int16_t montgomeryReduce(std::int32_t a) {
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQInvMont);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}
inline std::int16_t barrettReduce(std::int16_t a) {
  constexpr std::int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const std::int16_t t = static_cast<std::int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<std::int16_t>(a - t * kQ);
}

void ntt(Poly& p);                // normal order in, bit-reversed NTT domain out
void invnttToMont(Poly& p);       // also multiplies by the Montgomery factor
void basemulMontgomery(Poly& r, const Poly& a, const Poly& b);
void reduce(Poly& p);
void toMont(Poly& p);
void add(Poly& r, const Poly& a, const Poly& b);
void sub(Poly& r, const Poly& a, const Poly& b);

// Sum of a[i] * b[i] in the NTT domain, reduced.
void innerProduct(Poly& r, const PolyVec& a, const PolyVec& b);

void toBytes(std::span<std::uint8_t, kPolyBytes> out, const Poly& p);
void fromBytes(Poly& p, std::span<const std::uint8_t, kPolyBytes> in);
void compressVec(std::span<std::uint8_t, kPolyVecCompressedBytes> out, const PolyVec& v);
void decompressVec(PolyVec& v, std::span<const std::uint8_t, kPolyVecCompressedBytes> in);
void compressPoly(std::span<std::uint8_t, kPolyCompressedBytes> out, const Poly& p);
void decompressPoly(Poly& p, std::span<const std::uint8_t, kPolyCompressedBytes> in);
void fromMessage(Poly& p, std::span<const std::uint8_t, kSymBytes> message);
void toMessage(std::span<std::uint8_t, kSymBytes> message, const Poly& p);

// Centred binomial noise from SHAKE-256(seed || nonce).
void noise(Poly& p, std::span<const std::uint8_t, kSymBytes> seed, std::uint8_t nonce);

// One matrix entry: uniform coefficients rejection-sampled from SHAKE-128(seed || x || y). Starts
// with initialBytes of output; on a shortfall the same stream is produced again at twice the length
// and parsing resumes where it stopped (OpenSSL cannot squeeze more from a finished context).
// Three SHAKE-128 blocks (the 472 bytes expected, rounded up) nearly always do; a shortfall costs a
// second, longer run.
inline constexpr std::size_t kMatrixSampleBytes = 3 * 168;
void sampleUniform(Poly& p, std::span<const std::uint8_t, kSymBytes> seed, std::uint8_t x, std::uint8_t y,
                   std::size_t initialBytes = kMatrixSampleBytes);

// The public matrix from its seed, or its transpose.
void expandMatrix(Matrix& a, std::span<const std::uint8_t, kSymBytes> seed, bool transposed);

}  // namespace velmor::signal::kyber1024::detail
