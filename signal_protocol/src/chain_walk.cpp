#include "chain_walk.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto.h"
#include "ratchet.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define VELMOR_SHA_LANES 1
#endif

namespace velmor::signal::detail {
namespace {

#ifdef VELMOR_SHA_LANES

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr int kMaxLanes = 8;  // chains per batch; two compressions of each run side by side

bool hasShaUnits() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b >> 29) & 1;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return sha && ((c >> 19) & 1) && ((c >> 9) & 1);  // SSE4.1, SSSE3
  }();
  return has;
}

#define VELMOR_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// A SHA-256 state as the SHA instructions hold it (ABEF, CDGH).
struct ShaState {
  __m128i abef, cdgh;
};

VELMOR_SHA_TARGET inline ShaState fromWords(__m128i lo, __m128i hi) {
  const __m128i t = _mm_shuffle_epi32(lo, 0xB1);
  const __m128i u = _mm_shuffle_epi32(hi, 0x1B);
  return {_mm_alignr_epi8(t, u, 8), _mm_blend_epi16(u, t, 0xF0)};
}

VELMOR_SHA_TARGET inline void toWords(const ShaState& s, __m128i& lo, __m128i& hi) {
  const __m128i t = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i u = _mm_shuffle_epi32(s.cdgh, 0xB1);
  lo = _mm_blend_epi16(t, u, 0xF0);
  hi = _mm_alignr_epi8(u, t, 8);
}

// N independent compressions of one block each, interleaved round by round; w holds each block's
// first 16 words (element i of w[l][j] is word 4j + i).
template <int N>
VELMOR_SHA_TARGET inline void compress(ShaState* s, __m128i (*w)[4]) {
  ShaState start[N];
  __m128i m[N][16];
  for (int l = 0; l < N; ++l) {
    start[l] = s[l];
    for (int j = 0; j < 4; ++j) m[l][j] = w[l][j];
  }
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * j]));
    for (int l = 0; l < N; ++l) {
      if (j >= 4)
        m[l][j] = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(m[l][j - 4], m[l][j - 3]), _mm_alignr_epi8(m[l][j - 1], m[l][j - 2], 4)),
            m[l][j - 1]);
      const __m128i x = _mm_add_epi32(m[l][j], k);
      s[l].cdgh = _mm_sha256rnds2_epu32(s[l].cdgh, s[l].abef, x);
      s[l].abef = _mm_sha256rnds2_epu32(s[l].abef, s[l].cdgh, _mm_shuffle_epi32(x, 0x0E));
    }
  }
  for (int l = 0; l < N; ++l) {
    s[l].abef = _mm_add_epi32(s[l].abef, start[l].abef);
    s[l].cdgh = _mm_add_epi32(s[l].cdgh, start[l].cdgh);
  }
}

// The same for a block every lane shares and whose schedule (words plus round constants) is known.
template <int N>
VELMOR_SHA_TARGET inline void compressKnown(ShaState* s, const std::uint32_t* scheduled) {
  ShaState start[N];
  for (int l = 0; l < N; ++l) start[l] = s[l];
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&scheduled[4 * j]));
    const __m128i y = _mm_shuffle_epi32(x, 0x0E);
    for (int l = 0; l < N; ++l) {
      s[l].cdgh = _mm_sha256rnds2_epu32(s[l].cdgh, s[l].abef, x);
      s[l].abef = _mm_sha256rnds2_epu32(s[l].abef, s[l].cdgh, y);
    }
  }
  for (int l = 0; l < N; ++l) {
    s[l].abef = _mm_add_epi32(s[l].abef, start[l].abef);
    s[l].cdgh = _mm_add_epi32(s[l].cdgh, start[l].cdgh);
  }
}

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The inner HMAC block after the key: the seed byte 0x02, padding, 65 bytes hashed.
struct SeedSchedule {
  std::uint32_t words[64];
  SeedSchedule() {
    std::uint32_t w[64] = {0x02800000u};
    w[15] = (64 + 1) * 8;
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    for (int t = 0; t < 64; ++t) words[t] = w[t] + kRound[t];
  }
};

// `steps` chain steps, HMAC-SHA256(key, 0x02), on C keys held as big-endian words.
template <int C>
VELMOR_SHA_TARGET void stepLanes(std::uint32_t (*key)[8], std::uint32_t steps) {
  static const SeedSchedule seed;
  const __m128i inner = _mm_set1_epi32(0x36363636), outer = _mm_set1_epi32(0x5c5c5c5c);
  const ShaState initial = fromWords(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&kInitial[0])),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kInitial[4])));
  const __m128i tailLo = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  const __m128i tailHi = _mm_set_epi32((64 + 32) * 8, 0, 0, 0);
  __m128i k[C][2];
  for (int c = 0; c < C; ++c) {
    k[c][0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&key[c][0]));
    k[c][1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&key[c][4]));
  }
  ShaState st[2 * C];
  __m128i w[2 * C][4];
  for (std::uint32_t n = 0; n < steps; ++n) {
    for (int c = 0; c < C; ++c) {
      w[c][0] = _mm_xor_si128(k[c][0], inner);
      w[c][1] = _mm_xor_si128(k[c][1], inner);
      w[c][2] = w[c][3] = inner;
      w[C + c][0] = _mm_xor_si128(k[c][0], outer);
      w[C + c][1] = _mm_xor_si128(k[c][1], outer);
      w[C + c][2] = w[C + c][3] = outer;
    }
    for (int l = 0; l < 2 * C; ++l) st[l] = initial;
    compress<2 * C>(st, w);
    compressKnown<C>(st, seed.words);
    for (int c = 0; c < C; ++c) {
      toWords(st[c], w[C + c][0], w[C + c][1]);
      w[C + c][2] = tailLo;
      w[C + c][3] = tailHi;
    }
    compress<C>(st + C, w + C);
    for (int c = 0; c < C; ++c) toWords(st[C + c], k[c][0], k[c][1]);
  }
  for (int c = 0; c < C; ++c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&key[c][0]), k[c][0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&key[c][4]), k[c][1]);
  }
  secureWipe(k, sizeof k);
  secureWipe(st, sizeof st);
  secureWipe(w, sizeof w);
}

void stepShaLanes(int count, std::uint32_t (*key)[8], std::uint32_t steps) {
  switch (count) {
    case 1: return stepLanes<1>(key, steps);
    case 2: return stepLanes<2>(key, steps);
    case 3: return stepLanes<3>(key, steps);
    case 4: return stepLanes<4>(key, steps);
    case 5: return stepLanes<5>(key, steps);
    case 6: return stepLanes<6>(key, steps);
    case 7: return stepLanes<7>(key, steps);
    default: return stepLanes<8>(key, steps);
  }
}

#define VELMOR_AVX2_TARGET __attribute__((target("avx2")))

bool hasWideVectors() {
#ifdef _WIN32
  // GCC cannot keep 32-byte stack alignment under the Windows ABI, and spilled wide registers would
  // then fault; there chains walk one at a time when the SHA instructions are missing.
  return false;
#else
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !((c >> 27) & 1)) return false;  // OSXSAVE
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 6) != 6) return false;  // the system saves the wide registers
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ((b >> 5) & 1) != 0;
  }();
  return has;
#endif
}

template <int N>
VELMOR_AVX2_TARGET inline __m256i rotr8(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

// Eight compressions, one a lane; st and w hold word i of every lane in element i. With
// `scheduled`, the block is one every lane shares and its words plus round constants are given.
VELMOR_AVX2_TARGET inline void compress8(__m256i* st, __m256i* w, const std::uint32_t* scheduled) {
  __m256i a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int t = 0; t < 64; ++t) {
    __m256i wk;
    if (scheduled) {
      wk = _mm256_set1_epi32(static_cast<int>(scheduled[t]));
    } else {
      if (t >= 16) {
        const __m256i w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
        const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rotr8<7>(w15), rotr8<18>(w15)), _mm256_srli_epi32(w15, 3));
        const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rotr8<17>(w2), rotr8<19>(w2)), _mm256_srli_epi32(w2, 10));
        w[t & 15] = _mm256_add_epi32(_mm256_add_epi32(w[t & 15], s0), _mm256_add_epi32(w[(t - 7) & 15], s1));
      }
      wk = _mm256_add_epi32(w[t & 15], _mm256_set1_epi32(static_cast<int>(kRound[t])));
    }
    const __m256i bigS1 = _mm256_xor_si256(_mm256_xor_si256(rotr8<6>(e), rotr8<11>(e)), rotr8<25>(e));
    const __m256i ch = _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
    const __m256i t1 = _mm256_add_epi32(_mm256_add_epi32(h, bigS1), _mm256_add_epi32(ch, wk));
    const __m256i bigS0 = _mm256_xor_si256(_mm256_xor_si256(rotr8<2>(a), rotr8<13>(a)), rotr8<22>(a));
    const __m256i maj = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
    h = g;
    g = f;
    f = e;
    e = _mm256_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm256_add_epi32(t1, _mm256_add_epi32(bigS0, maj));
  }
  const __m256i out[8] = {a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) st[i] = _mm256_add_epi32(st[i], out[i]);
}

// `steps` chain steps on up to eight keys at once, one a lane; unused lanes walk zeros.
VELMOR_AVX2_TARGET void stepWideLanes(int count, std::uint32_t (*key)[8], std::uint32_t steps) {
  static const SeedSchedule seed;
  alignas(32) std::uint32_t t[8][8] = {};
  for (int l = 0; l < count; ++l)
    for (int i = 0; i < 8; ++i) t[i][l] = key[l][i];
  __m256i k[8], in[8], out[8], w[16];
  for (int i = 0; i < 8; ++i) k[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(t[i]));
  const __m256i ipad = _mm256_set1_epi32(0x36363636), opad = _mm256_set1_epi32(0x5c5c5c5c);
  for (std::uint32_t n = 0; n < steps; ++n) {
    for (int i = 0; i < 8; ++i) in[i] = out[i] = _mm256_set1_epi32(static_cast<int>(kInitial[i]));
    for (int i = 0; i < 16; ++i) w[i] = i < 8 ? _mm256_xor_si256(k[i], ipad) : ipad;
    compress8(in, w, nullptr);
    for (int i = 0; i < 16; ++i) w[i] = i < 8 ? _mm256_xor_si256(k[i], opad) : opad;
    compress8(out, w, nullptr);
    compress8(in, w, seed.words);
    for (int i = 0; i < 16; ++i) w[i] = i < 8 ? in[i] : _mm256_setzero_si256();
    w[8] = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    w[15] = _mm256_set1_epi32((64 + 32) * 8);
    compress8(out, w, nullptr);
    for (int i = 0; i < 8; ++i) k[i] = out[i];
  }
  for (int i = 0; i < 8; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(t[i]), k[i]);
  for (int l = 0; l < count; ++l)
    for (int i = 0; i < 8; ++i) key[l][i] = t[i][l];
  secureWipe(t, sizeof t);
  secureWipe(k, sizeof k);
  secureWipe(in, sizeof in);
  secureWipe(out, sizeof out);
  secureWipe(w, sizeof w);
}

void toWords(const SecretBytes& bytes, std::uint32_t* words) {
  const std::uint8_t* b = bytes.data();
  for (int i = 0; i < 8; ++i)
    words[i] = std::uint32_t(b[4 * i]) << 24 | std::uint32_t(b[4 * i + 1]) << 16 | std::uint32_t(b[4 * i + 2]) << 8 |
               b[4 * i + 3];
}

void fromWords(const std::uint32_t* words, SecretBytes& bytes) {
  std::uint8_t* b = bytes.data();
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) b[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * j));
}

using Stepper = void (*)(int count, std::uint32_t (*key)[8], std::uint32_t steps);

// Walks the chains in batches of up to kMaxLanes; `balance` evens the batches out (for units whose
// cost grows with the lanes in use).
void walkInLanes(std::span<ChainWalk> walks, Stepper stepLanes, bool balance) {
  std::uint32_t key[kMaxLanes][8];
  std::array<ChainWalk*, kMaxLanes> lane{};
  std::size_t next = 0;
  int active = 0;
  // Batches of even width: 41 chains go as 7+7+7+7+7+6 rather than leaving one to walk alone.
  const std::size_t batches = (walks.size() + kMaxLanes - 1) / kMaxLanes;
  const int width =
      !balance || batches == 0 ? kMaxLanes : static_cast<int>((walks.size() + batches - 1) / batches);
  for (;;) {
    // Fill free lanes with chains that still have steps to go.
    while (active < width && next < walks.size()) {
      ChainWalk& w = walks[next++];
      if (w.key.index >= w.target || w.key.key.size() != 32) continue;
      toWords(w.key.key, key[active]);
      lane[static_cast<std::size_t>(active++)] = &w;
    }
    if (active == 0) break;
    std::uint32_t steps = lane[0]->target - lane[0]->key.index;
    for (int l = 1; l < active; ++l) steps = std::min(steps, lane[l]->target - lane[l]->key.index);
    stepLanes(active, key, steps);
    // Finished lanes hand their key back; the others close up.
    int kept = 0;
    for (int l = 0; l < active; ++l) {
      ChainWalk& w = *lane[l];
      w.key.index += steps;
      if (w.key.index >= w.target) {
        fromWords(key[l], w.key.key);
      } else {
        if (kept != l) std::memcpy(key[kept], key[l], 32);
        lane[static_cast<std::size_t>(kept++)] = &w;
      }
    }
    active = kept;
  }
  secureWipe(key, sizeof key);
}

#endif

}  // namespace

bool hasWalkUnits(WalkUnits units) {
  switch (units) {
#ifdef VELMOR_SHA_LANES
    case WalkUnits::ShaInstructions: return hasShaUnits();
    case WalkUnits::WideVectors: return hasWideVectors();
#else
    case WalkUnits::ShaInstructions:
    case WalkUnits::WideVectors: return false;
#endif
    case WalkUnits::Best:
    case WalkUnits::Portable: return true;
  }
  return false;
}

void walkChains(std::span<ChainWalk> walks, [[maybe_unused]] WalkUnits units) {
#ifdef VELMOR_SHA_LANES
  if ((units == WalkUnits::Best || units == WalkUnits::ShaInstructions) && hasShaUnits()) {
    walkInLanes(walks, stepShaLanes, true);
    return;
  }
  if ((units == WalkUnits::Best || units == WalkUnits::WideVectors) && hasWideVectors()) {
    walkInLanes(walks, stepWideLanes, false);
    return;
  }
#endif
  for (ChainWalk& w : walks) {
    while (w.key.index < w.target) w.key = nextChainKey(w.key);
  }
}

}  // namespace velmor::signal::detail
