// What the three SHA-1 records share: one state layout, one init, and the buffering and padding
// around a compression routine of their own.
#pragma once

#include <bit>

#include "digest_blocks.h"
#include "km/types.h"

struct Sha1State {
  ULONG h[5];
  ULONG reserved;
  ULONG64 length;  // bytes absorbed so far
  UCHAR block[64];
};
static_assert(sizeof(Sha1State) == 96);

constexpr ULONG kSha1Constants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// The rounds' mixing functions: rounds 0-19, 20-39 and 60-79, 40-59.
inline ULONG sha1_ch(ULONG b, ULONG c, ULONG d) { return d ^ (b & (c ^ d)); }
inline ULONG sha1_parity(ULONG b, ULONG c, ULONG d) { return b ^ c ^ d; }
inline ULONG sha1_majority(ULONG b, ULONG c, ULONG d) { return (b & c) | (d & (b | c)); }

// One round written out for the unrolled compressions: `word` is the schedule word plus the round
// constant; the caller renames the five working words from one round to the next (a, b, c, d, e
// then e, a, b, c, d) instead of moving them.
#define SHA1_ROUND(mix, a, b, c, d, e, word)       \
  do {                                             \
    e += std::rotl(a, 5) + mix(b, c, d) + (word);  \
    b = std::rotl(b, 30);                          \
  } while (0)

// Five rounds, t to t + 4, after which the names are back in place; word_at(t) gives round t's
// word plus constant.
#define SHA1_FIVE(mix, t, word_at)                      \
  SHA1_ROUND(mix, a, b, c, d, e, word_at((t) + 0));     \
  SHA1_ROUND(mix, e, a, b, c, d, word_at((t) + 1));     \
  SHA1_ROUND(mix, d, e, a, b, c, word_at((t) + 2));     \
  SHA1_ROUND(mix, c, d, e, a, b, word_at((t) + 3));     \
  SHA1_ROUND(mix, b, c, d, e, a, word_at((t) + 4))

// The compressions of `count` 64-byte blocks into the five chaining words.
VOID sha1_blocks_generic(PVOID chaining, const UCHAR* blocks, SIZE_T count);
VOID sha1_blocks_unrolled(PVOID chaining, const UCHAR* blocks, SIZE_T count);
// Only on a processor with SSSE3.
VOID sha1_blocks_ssse3(PVOID chaining, const UCHAR* blocks, SIZE_T count);
