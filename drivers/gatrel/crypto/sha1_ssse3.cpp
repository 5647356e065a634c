// SHA-1 compression whose message schedule is computed four words at a time with SSSE3
// instructions (a byte shuffle for the big-endian words, byte alignment across registers); the
// rounds stay scalar and read the words with their round constant already added. Compiled for
// SSSE3 whatever the rest of the driver targets, so it may run only where CPUID leaf 1 reports
// SSSE3 (Digest_Sha1ForProcessor).

#include <immintrin.h>

#include "sha1_internal.h"

namespace {

#define SHA1_SSSE3 __attribute__((target("ssse3")))

// Words t..t+3 for 16 <= t < 32, from W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). The
// fourth word needs W[t], computed in the same step: it is left out (a zero lane) and added back
// afterwards: W[t+3] = rotl1(x3 ^ W[t]) = rotl1(x3) ^ rotl1(W[t]), and W[t] is the first lane.
SHA1_SSSE3 inline __m128i schedule_early(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
  __m128i x = _mm_xor_si128(w16, _mm_alignr_epi8(w12, w16, 8));  // W[t-16.. t-13] ^ W[t-14..t-11]
  x = _mm_xor_si128(x, w8);                                       // ^ W[t-8..t-5]
  x = _mm_xor_si128(x, _mm_srli_si128(w4, 4));                    // ^ W[t-3], W[t-2], W[t-1], 0
  x = _mm_or_si128(_mm_slli_epi32(x, 1), _mm_srli_epi32(x, 31));
  const __m128i first = _mm_slli_si128(x, 12);  // lane 0 into lane 3
  return _mm_xor_si128(x, _mm_or_si128(_mm_slli_epi32(first, 1), _mm_srli_epi32(first, 31)));
}

// Words t..t+3 for t >= 32, from the equivalent W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^
// W[t-32]), whose nearest term lies outside the four words being computed.
SHA1_SSSE3 inline __m128i schedule_late(__m128i w32, __m128i w28, __m128i w16, __m128i w8, __m128i w4) {
  __m128i x = _mm_xor_si128(_mm_alignr_epi8(w4, w8, 8), w16);  // W[t-6..t-3] ^ W[t-16..t-13]
  x = _mm_xor_si128(x, _mm_xor_si128(w28, w32));
  return _mm_or_si128(_mm_slli_epi32(x, 2), _mm_srli_epi32(x, 30));
}


SHA1_SSSE3 VOID sha1_compress_ssse3(ULONG* h, const UCHAR* block) {
  const __m128i byte_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  __m128i w[20];
  alignas(16) ULONG wk[80];
  for (int i = 0; i < 4; ++i) {
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byte_swap);
  }
  for (int i = 4; i < 8; ++i) w[i] = schedule_early(w[i - 4], w[i - 3], w[i - 2], w[i - 1]);
  for (int i = 8; i < 20; ++i) w[i] = schedule_late(w[i - 8], w[i - 7], w[i - 4], w[i - 2], w[i - 1]);
  for (int i = 0; i < 20; ++i) {
    const __m128i k = _mm_set1_epi32(static_cast<int>(kSha1Constants[i / 5]));
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * i), _mm_add_epi32(w[i], k));
  }

  ULONG a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
#define SHA1_WK(t) wk[t]
  SHA1_FIVE(sha1_ch, 0, SHA1_WK);
  SHA1_FIVE(sha1_ch, 5, SHA1_WK);
  SHA1_FIVE(sha1_ch, 10, SHA1_WK);
  SHA1_FIVE(sha1_ch, 15, SHA1_WK);
  SHA1_FIVE(sha1_parity, 20, SHA1_WK);
  SHA1_FIVE(sha1_parity, 25, SHA1_WK);
  SHA1_FIVE(sha1_parity, 30, SHA1_WK);
  SHA1_FIVE(sha1_parity, 35, SHA1_WK);
  SHA1_FIVE(sha1_majority, 40, SHA1_WK);
  SHA1_FIVE(sha1_majority, 45, SHA1_WK);
  SHA1_FIVE(sha1_majority, 50, SHA1_WK);
  SHA1_FIVE(sha1_majority, 55, SHA1_WK);
  SHA1_FIVE(sha1_parity, 60, SHA1_WK);
  SHA1_FIVE(sha1_parity, 65, SHA1_WK);
  SHA1_FIVE(sha1_parity, 70, SHA1_WK);
  SHA1_FIVE(sha1_parity, 75, SHA1_WK);
#undef SHA1_WK
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#undef SHA1_SSSE3

}  // namespace

__attribute__((target("ssse3"))) VOID sha1_blocks_ssse3(PVOID chaining, const UCHAR* blocks, SIZE_T count) {
  for (SIZE_T i = 0; i < count; ++i) sha1_compress_ssse3(static_cast<ULONG*>(chaining), blocks + 64 * i);
}
