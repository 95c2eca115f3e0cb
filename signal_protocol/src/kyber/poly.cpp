#include "kyber/poly.h"

#include "kyber/symmetric.h"

#include <algorithm>
#include <vector>

namespace velmor::signal::kyber1024::detail {
namespace {

constexpr std::int16_t kMont2 = 1353;     // 2^32 mod q
constexpr std::int16_t kInvNttScale = 1441;  // 2^32 / 128 mod q

constexpr unsigned bitReverse7(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1u) << (6 - i);
  return r;
}

// Powers of the 256th root of unity 17 in bit-reversed order, in Montgomery form, centred.
constexpr std::array<std::int16_t, 128> makeZetas() {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    std::uint32_t v = 1;
    for (unsigned e = 0; e < bitReverse7(i); ++e) v = v * 17 % kQ;
    v = v * (std::uint32_t{1} << 16) % kQ;
    z[i] = static_cast<std::int16_t>(v > kQ / 2 ? static_cast<int>(v) - kQ : static_cast<int>(v));
  }
  return z;
}
constexpr std::array<std::int16_t, 128> kZetas = makeZetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758 && kZetas[127] == 1628);

std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomeryReduce(static_cast<std::int32_t>(a) * b);
}

// Maps a value in (-q, q) to [0, q) without a branch.
std::uint16_t canonical(std::int16_t a) {
  return static_cast<std::uint16_t>(a + ((a >> 15) & kQ));
}

// Little-endian bit packing of `bits`-bit values.
template <unsigned bits, typename Value>
void packBits(std::span<std::uint8_t> out, const Value* values, std::size_t count) {
  std::uint64_t acc = 0;
  unsigned held = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < count; ++i) {
    acc |= static_cast<std::uint64_t>(values[i]) << held;
    held += bits;
    while (held >= 8) {
      out[o++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
}

template <unsigned bits>
void unpackBits(std::uint16_t* values, std::size_t count, std::span<const std::uint8_t> in) {
  std::uint64_t acc = 0;
  unsigned held = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (held < bits) {
      acc |= static_cast<std::uint64_t>(in[o++]) << held;
      held += 8;
    }
    values[i] = static_cast<std::uint16_t>(acc & ((1u << bits) - 1));
    acc >>= bits;
    held -= bits;
  }
}

// Accepts 12-bit candidates below q from buf[pos...], two per three bytes; returns the new count.
int rejectionSample(Poly& p, int count, std::span<const std::uint8_t> buf, std::size_t& pos) {
  while (count < kN && pos + 3 <= buf.size()) {
    const std::uint16_t v0 = static_cast<std::uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    const std::uint16_t v1 = static_cast<std::uint16_t>(((buf[pos + 1] >> 4) | (buf[pos + 2] << 4)) & 0xFFF);
    pos += 3;
    if (v0 < kQ) p.c[count++] = static_cast<std::int16_t>(v0);
    if (count < kN && v1 < kQ) p.c[count++] = static_cast<std::int16_t>(v1);
  }
  return count;
}

}  // namespace

void ntt(Poly& p) {
  auto& r = p.c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k++];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<std::int16_t>(r[j] - t);
        r[j] = static_cast<std::int16_t>(r[j] + t);
      }
    }
  }
}

void invnttToMont(Poly& p) {
  auto& r = p.c;
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[k--];
      for (unsigned j = start; j < start + len; ++j) {
        const std::int16_t t = r[j];
        r[j] = barrettReduce(static_cast<std::int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<std::int16_t>(r[j + len] - t));
      }
    }
  }
  for (auto& x : r) x = fqmul(x, kInvNttScale);
}

// The zeta of each pair of coefficients: +zeta for the first pair of four, -zeta for the second.
constexpr std::array<std::int16_t, kN / 2> makePairZetas() {
  std::array<std::int16_t, kN / 2> z{};
  for (unsigned i = 0; i < kN / 4; ++i) {
    z[2 * i] = kZetas[64 + i];
    z[2 * i + 1] = static_cast<std::int16_t>(-kZetas[64 + i]);
  }
  return z;
}
constexpr std::array<std::int16_t, kN / 2> kPairZetas = makePairZetas();

void basemulMontgomery(Poly& r, const Poly& a, const Poly& b) {
  for (unsigned p = 0; p < kN / 2; ++p) {
    const unsigned o = 2 * p;
    const std::int16_t a0 = a.c[o], a1 = a.c[o + 1], b0 = b.c[o], b1 = b.c[o + 1];
    r.c[o] = static_cast<std::int16_t>(fqmul(fqmul(a1, b1), kPairZetas[p]) + fqmul(a0, b0));
    r.c[o + 1] = static_cast<std::int16_t>(fqmul(a0, b1) + fqmul(a1, b0));
  }
}

void reduce(Poly& p) {
  for (auto& x : p.c) x = barrettReduce(x);
}

void toMont(Poly& p) {
  for (auto& x : p.c) x = fqmul(x, kMont2);
}

void add(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] + b.c[i]);
}

void sub(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - b.c[i]);
}

void innerProduct(Poly& r, const PolyVec& a, const PolyVec& b) {
  Poly t;
  basemulMontgomery(r, a[0], b[0]);
  for (int i = 1; i < kK; ++i) {
    basemulMontgomery(t, a[i], b[i]);
    add(r, r, t);
  }
  reduce(r);
  wipe(t);
}

void toBytes(std::span<std::uint8_t, kPolyBytes> out, const Poly& p) {
  std::array<std::uint16_t, kN> v;
  for (int i = 0; i < kN; ++i) v[i] = canonical(p.c[i]);
  packBits<12>(out, v.data(), v.size());
  wipe(v);
}

void fromBytes(Poly& p, std::span<const std::uint8_t, kPolyBytes> in) {
  std::array<std::uint16_t, kN> v;
  unpackBits<12>(v.data(), v.size(), in);
  for (int i = 0; i < kN; ++i) p.c[i] = static_cast<std::int16_t>(v[i]);
  wipe(v);
}

void compressVec(std::span<std::uint8_t, kPolyVecCompressedBytes> out, const PolyVec& vec) {
  std::array<std::uint16_t, kN> v;
  for (int k = 0; k < kK; ++k) {
    for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint16_t>(compress<11>(canonical(vec[k].c[i])));
    packBits<11>(out.subspan(k * 352, 352), v.data(), v.size());
  }
  wipe(v);
}

void decompressVec(PolyVec& vec, std::span<const std::uint8_t, kPolyVecCompressedBytes> in) {
  std::array<std::uint16_t, kN> v;
  for (int k = 0; k < kK; ++k) {
    unpackBits<11>(v.data(), v.size(), in.subspan(k * 352, 352));
    for (int i = 0; i < kN; ++i) vec[k].c[i] = decompress<11>(v[i]);
  }
}

void compressPoly(std::span<std::uint8_t, kPolyCompressedBytes> out, const Poly& p) {
  std::array<std::uint16_t, kN> v;
  for (int i = 0; i < kN; ++i) v[i] = static_cast<std::uint16_t>(compress<5>(canonical(p.c[i])));
  packBits<5>(out, v.data(), v.size());
  wipe(v);
}

void decompressPoly(Poly& p, std::span<const std::uint8_t, kPolyCompressedBytes> in) {
  std::array<std::uint16_t, kN> v;
  unpackBits<5>(v.data(), v.size(), in);
  for (int i = 0; i < kN; ++i) p.c[i] = decompress<5>(v[i]);
}

void fromMessage(Poly& p, std::span<const std::uint8_t, kSymBytes> message) {
  for (int i = 0; i < kN; ++i) {
    const std::int16_t mask = static_cast<std::int16_t>(-((message[i / 8] >> (i % 8)) & 1));
    p.c[i] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
  }
}

void toMessage(std::span<std::uint8_t, kSymBytes> message, const Poly& p) {
  for (std::size_t i = 0; i < kSymBytes; ++i) {
    std::uint8_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= static_cast<std::uint8_t>(compress<1>(canonical(p.c[8 * i + j])) << j);
    message[i] = byte;
  }
}

void noise(Poly& p, std::span<const std::uint8_t, kSymBytes> seed, std::uint8_t nonce) {
  std::array<std::uint8_t, kNoiseBytes> buf;
  shake256(buf, {seed, Bytes(&nonce, 1)});
  for (int i = 0; i < kN / 8; ++i) {
    const std::uint32_t t = static_cast<std::uint32_t>(buf[4 * i]) | (static_cast<std::uint32_t>(buf[4 * i + 1]) << 8) |
                            (static_cast<std::uint32_t>(buf[4 * i + 2]) << 16) |
                            (static_cast<std::uint32_t>(buf[4 * i + 3]) << 24);
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const std::int16_t a = static_cast<std::int16_t>((d >> (4 * j)) & 3);
      const std::int16_t b = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - b);
    }
  }
  wipe(buf);
}

void sampleUniform(Poly& p, std::span<const std::uint8_t, kSymBytes> seed, std::uint8_t x, std::uint8_t y,
                   std::size_t initialBytes) {
  const std::array<std::uint8_t, 2> index{x, y};
  std::vector<std::uint8_t> buf;
  std::size_t length = std::max<std::size_t>(initialBytes, 3);
  std::size_t pos = 0;
  int count = 0;
  while (count < kN) {
    buf.resize(length);
    shake128(buf, {seed, index});
    count = rejectionSample(p, count, buf, pos);
    length *= 2;
  }
}

void expandMatrix(Matrix& a, std::span<const std::uint8_t, kSymBytes> seed, bool transposed) {
  for (std::uint8_t i = 0; i < kK; ++i) {
    for (std::uint8_t j = 0; j < kK; ++j) {
      if (transposed) {
        sampleUniform(a[i][j], seed, i, j);
      } else {
        sampleUniform(a[i][j], seed, j, i);
      }
    }
  }
}

}  // namespace velmor::signal::kyber1024::detail
