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

// N independent SHA-256 compressions of one block each; states and blocks as host-order words.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) inline void compress(std::uint32_t (*h)[8], const std::uint32_t (*w)[16]) {
  __m128i s0[N], s1[N], a0[N], a1[N], m[N][16];
  for (int l = 0; l < N; ++l) {
    __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[l][0])), 0xB1);
    __m128i u = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[l][4])), 0x1B);
    a0[l] = s0[l] = _mm_alignr_epi8(t, u, 8);
    a1[l] = s1[l] = _mm_blend_epi16(u, t, 0xF0);
    for (int j = 0; j < 4; ++j) m[l][j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&w[l][4 * j]));
  }
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * j]));
    for (int l = 0; l < N; ++l) {
      if (j >= 4)
        m[l][j] = _mm_sha256msg2_epu32(
            _mm_add_epi32(_mm_sha256msg1_epu32(m[l][j - 4], m[l][j - 3]), _mm_alignr_epi8(m[l][j - 1], m[l][j - 2], 4)),
            m[l][j - 1]);
      __m128i x = _mm_add_epi32(m[l][j], k);
      s1[l] = _mm_sha256rnds2_epu32(s1[l], s0[l], x);
      s0[l] = _mm_sha256rnds2_epu32(s0[l], s1[l], _mm_shuffle_epi32(x, 0x0E));
    }
  }
  for (int l = 0; l < N; ++l) {
    __m128i t = _mm_shuffle_epi32(_mm_add_epi32(s0[l], a0[l]), 0x1B);
    __m128i u = _mm_shuffle_epi32(_mm_add_epi32(s1[l], a1[l]), 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[l][0]), _mm_blend_epi16(t, u, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[l][4]), _mm_alignr_epi8(u, t, 8));
  }
}

// One chain step, HMAC-SHA256(key, 0x02), on C keys held as big-endian words.
template <int C>
void stepLanes(std::uint32_t (*key)[8], std::uint32_t (*h)[8], std::uint32_t (*block)[16]) {
  for (int c = 0; c < C; ++c) {
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t k = i < 8 ? key[c][i] : 0;
      block[c][i] = k ^ 0x36363636u;
      block[C + c][i] = k ^ 0x5c5c5c5cu;
    }
  }
  for (int c = 0; c < 2 * C; ++c) std::memcpy(h[c], kInitial, sizeof kInitial);
  compress<2 * C>(h, block);
  for (int c = 0; c < C; ++c) {
    std::memset(block[c], 0, 64);
    block[c][0] = 0x02800000u;      // the seed byte, then the padding bit
    block[c][15] = (64 + 1) * 8;    // bits hashed
  }
  compress<C>(h, block);
  for (int c = 0; c < C; ++c) {
    std::memset(block[C + c], 0, 64);
    std::memcpy(block[C + c], h[c], 32);
    block[C + c][8] = 0x80000000u;
    block[C + c][15] = (64 + 32) * 8;
  }
  compress<C>(h + C, block + C);
  for (int c = 0; c < C; ++c) std::memcpy(key[c], h[C + c], 32);
}

void stepLanes(int count, std::uint32_t (*key)[8], std::uint32_t (*h)[8], std::uint32_t (*block)[16]) {
  switch (count) {
    case 1: return stepLanes<1>(key, h, block);
    case 2: return stepLanes<2>(key, h, block);
    case 3: return stepLanes<3>(key, h, block);
    case 4: return stepLanes<4>(key, h, block);
    case 5: return stepLanes<5>(key, h, block);
    case 6: return stepLanes<6>(key, h, block);
    case 7: return stepLanes<7>(key, h, block);
    default: return stepLanes<8>(key, h, block);
  }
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

void walkInLanes(std::span<ChainWalk> walks) {
  std::uint32_t key[kMaxLanes][8], h[2 * kMaxLanes][8], block[2 * kMaxLanes][16];
  std::array<ChainWalk*, kMaxLanes> lane{};
  std::size_t next = 0;
  int active = 0;
  // Batches of even width: 41 chains go as 7+7+7+7+7+6 rather than leaving one to walk alone.
  const std::size_t batches = (walks.size() + kMaxLanes - 1) / kMaxLanes;
  const int width = batches == 0 ? kMaxLanes : static_cast<int>((walks.size() + batches - 1) / batches);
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
    for (std::uint32_t s = 0; s < steps; ++s) stepLanes(active, key, h, block);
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
  secureWipe(h, sizeof h);
  secureWipe(block, sizeof block);
}

#endif

}  // namespace

void walkChains(std::span<ChainWalk> walks) {
#ifdef VELMOR_SHA_LANES
  if (hasShaUnits()) {
    walkInLanes(walks);
    return;
  }
#endif
  for (ChainWalk& w : walks) {
    while (w.key.index < w.target) w.key = nextChainKey(w.key);
  }
}

}  // namespace velmor::signal::detail
