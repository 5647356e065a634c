// What the three SHA-1 records share: one state layout, one init, and the buffering and padding
// around a compression routine of their own.
#pragma once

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

// The compressions of `count` 64-byte blocks into the five chaining words.
VOID sha1_blocks_generic(PVOID chaining, const UCHAR* blocks, SIZE_T count);
VOID sha1_blocks_unrolled(PVOID chaining, const UCHAR* blocks, SIZE_T count);
// Only on a processor with SSSE3.
VOID sha1_blocks_ssse3(PVOID chaining, const UCHAR* blocks, SIZE_T count);
