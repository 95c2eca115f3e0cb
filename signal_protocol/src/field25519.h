#pragma once

// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs, for the conversions between the Montgomery
// and Edwards forms of public keys. Public values only (nothing here needs to hide its inputs).

#include <cstdint>

namespace velmor::signal::detail {
namespace fe25519 {
using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask = (u64{1} << 51) - 1;
struct Fe {
  u64 v[5];
};

inline Fe fromBytes(const std::uint8_t in[32]) {
  auto load = [&](int i) {
    u64 x = 0;
    for (int b = 7; b >= 0; --b) x = (x << 8) | in[i + b];
    return x;
  };
  // Bit 255 is not part of the value.
  const u64 w0 = load(0), w1 = load(8), w2 = load(16), w3 = load(24) & 0x7FFFFFFFFFFFFFFF;
  return Fe{{w0 & kMask, ((w0 >> 51) | (w1 << 13)) & kMask, ((w1 >> 38) | (w2 << 26)) & kMask,
             ((w2 >> 25) | (w3 << 39)) & kMask, (w3 >> 12) & kMask}};
}

inline void carry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= kMask;
}

inline Fe mul(const Fe& a, const Fe& b) {
  const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 t0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
  u128 t1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 + (u128)a.v[4] * b2;
  u128 t2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
  u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  Fe r;
  t1 += (u64)(t0 >> 51);
  r.v[0] = (u64)t0 & kMask;
  t2 += (u64)(t1 >> 51);
  r.v[1] = (u64)t1 & kMask;
  t3 += (u64)(t2 >> 51);
  r.v[2] = (u64)t2 & kMask;
  t4 += (u64)(t3 >> 51);
  r.v[3] = (u64)t3 & kMask;
  const u64 c = (u64)(t4 >> 51);
  r.v[4] = (u64)t4 & kMask;
  r.v[0] += 19 * c;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask;
  return r;
}

inline Fe squareTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = mul(a, a);
  return a;
}

// z^(p-2), by the usual chain of 254 squarings and 11 multiplications.
inline Fe invert(const Fe& z) {
  const Fe z2 = mul(z, z);
  const Fe z9 = mul(squareTimes(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z2_5_0 = mul(mul(z11, z11), z9);
  const Fe z2_10_0 = mul(squareTimes(z2_5_0, 5), z2_5_0);
  const Fe z2_20_0 = mul(squareTimes(z2_10_0, 10), z2_10_0);
  const Fe z2_40_0 = mul(squareTimes(z2_20_0, 20), z2_20_0);
  const Fe z2_50_0 = mul(squareTimes(z2_40_0, 10), z2_10_0);
  const Fe z2_100_0 = mul(squareTimes(z2_50_0, 50), z2_50_0);
  const Fe z2_200_0 = mul(squareTimes(z2_100_0, 100), z2_100_0);
  const Fe z2_250_0 = mul(squareTimes(z2_200_0, 50), z2_50_0);
  return mul(squareTimes(z2_250_0, 5), z11);
}

// The canonical little-endian bytes (value reduced below p).
inline void toBytes(std::uint8_t out[32], Fe h) {
  carry(h);
  carry(h);
  u64 q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask;
  }
  h.v[4] &= kMask;
  const u64 w0 = h.v[0] | (h.v[1] << 51), w1 = (h.v[1] >> 13) | (h.v[2] << 38), w2 = (h.v[2] >> 26) | (h.v[3] << 25),
            w3 = (h.v[3] >> 39) | (h.v[4] << 12);
  const u64 w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(w[i] >> (8 * b));
}

// a - b for limbs below 2^51 (2p is added first, so no limb goes negative).
inline Fe sub(const Fe& a, const Fe& b) {
  Fe r{{a.v[0] + 0xFFFFFFFFFFFDA - b.v[0], a.v[1] + 0xFFFFFFFFFFFFE - b.v[1], a.v[2] + 0xFFFFFFFFFFFFE - b.v[2],
        a.v[3] + 0xFFFFFFFFFFFFE - b.v[3], a.v[4] + 0xFFFFFFFFFFFFE - b.v[4]}};
  carry(r);
  return r;
}

inline Fe add(const Fe& a, const Fe& b) {
  Fe r{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
  carry(r);
  return r;
}

inline constexpr Fe kOne{{1, 0, 0, 0, 0}};

inline bool isZero(const Fe& h) {
  std::uint8_t bytes[32];
  toBytes(bytes, h);
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes) acc |= b;
  return acc == 0;
}

}  // namespace fe25519
}  // namespace velmor::signal::detail
