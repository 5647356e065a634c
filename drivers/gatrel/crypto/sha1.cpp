// SHA-1 (FIPS 180-4): the generic and unrolled compressions and the three method records, which
// differ only in their compression (the SSSE3 one is in sha1_ssse3.cpp).

#include <bit>

#include "common/bytes.h"
#include "crypto/digest.h"
#include "km/rtl.h"
#include "sha1_internal.h"

namespace {

// The generic form: the whole 80-word schedule from a copy of the block, then one loop over the
// rounds.
VOID sha1_compress_generic(ULONG* h, const UCHAR* block) {
  // The full 80-word schedule takes 320 bytes of stack for each block.
  ULONG w[80];
  for (int t = 0; t < 16; ++t) w[t] = read_be32(block + 4 * t);
  // W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), as FIPS 180-4 defines it.
  for (int t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  ULONG a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    ULONG f;
    if (t < 20) {
      f = sha1_ch(b, c, d);
    } else if (t < 40 || t >= 60) {
      f = sha1_parity(b, c, d);
    } else {
      f = sha1_majority(b, c, d);
    }
    // The constant changes every 20 rounds: round 45 uses kSha1Constants[2].
    const ULONG temp = std::rotl(a, 5) + f + e + kSha1Constants[t / 20] + w[t];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = temp;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

// The unrolled form: a ring of 16 schedule words, each round written out with the five working
// words renamed instead of moved.

inline ULONG sha1_next(ULONG* w, int t) {
  // The ring holds the last 16 words: for t = 16 it reads slots 13, 8, 2 and 0 (W[13], W[8], W[2],
  // W[0]) and overwrites slot 0 with W[16].
  return w[t & 15] = std::rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
}

// Rounds 0-15 use the loaded words as they are; from round 16 on, each word is computed just
// before its round.
#define SHA1_WORD0(t) (kSha1Constants[0] + w[(t) & 15])
#define SHA1_NEXT(t) (kSha1Constants[(t) / 20] + sha1_next(w, t))

VOID sha1_compress_unrolled(ULONG* h, const UCHAR* block) {
  ULONG w[16];
  for (int t = 0; t < 16; ++t) w[t] = read_be32(block + 4 * t);
  ULONG a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  SHA1_FIVE(sha1_ch, 0, SHA1_WORD0);
  SHA1_FIVE(sha1_ch, 5, SHA1_WORD0);
  SHA1_FIVE(sha1_ch, 10, SHA1_WORD0);
  // Round 15 is written out alone because it still takes a loaded word while rounds 16-19 take
  // computed ones; the renaming continues, so the names are back in place after round 19.
  SHA1_ROUND(sha1_ch, a, b, c, d, e, SHA1_WORD0(15));
  SHA1_ROUND(sha1_ch, e, a, b, c, d, SHA1_NEXT(16));
  SHA1_ROUND(sha1_ch, d, e, a, b, c, SHA1_NEXT(17));
  SHA1_ROUND(sha1_ch, c, d, e, a, b, SHA1_NEXT(18));
  SHA1_ROUND(sha1_ch, b, c, d, e, a, SHA1_NEXT(19));
  SHA1_FIVE(sha1_parity, 20, SHA1_NEXT);
  SHA1_FIVE(sha1_parity, 25, SHA1_NEXT);
  SHA1_FIVE(sha1_parity, 30, SHA1_NEXT);
  SHA1_FIVE(sha1_parity, 35, SHA1_NEXT);
  SHA1_FIVE(sha1_majority, 40, SHA1_NEXT);
  SHA1_FIVE(sha1_majority, 45, SHA1_NEXT);
  SHA1_FIVE(sha1_majority, 50, SHA1_NEXT);
  SHA1_FIVE(sha1_majority, 55, SHA1_NEXT);
  SHA1_FIVE(sha1_parity, 60, SHA1_NEXT);
  SHA1_FIVE(sha1_parity, 65, SHA1_NEXT);
  SHA1_FIVE(sha1_parity, 70, SHA1_NEXT);
  SHA1_FIVE(sha1_parity, 75, SHA1_NEXT);
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#undef SHA1_NEXT
#undef SHA1_WORD0

// The SHA-1 initial hash values; the byte count restarts at 0.
VOID sha1_init(PVOID state) {
  Sha1State* sha1 = static_cast<Sha1State*>(state);
  sha1->h[0] = 0x67452301;
  sha1->h[1] = 0xefcdab89;
  sha1->h[2] = 0x98badcfe;
  sha1->h[3] = 0x10325476;
  sha1->h[4] = 0xc3d2e1f0;
  sha1->length = 0;
}

template <DigestBlocksRoutine blocks>
VOID sha1_update(PVOID state, const VOID* data, SIZE_T length) {
  Sha1State* sha1 = static_cast<Sha1State*>(state);
  digest_absorb(sha1->h, sha1->block, &sha1->length, data, length, blocks);
}

template <DigestBlocksRoutine blocks>
VOID sha1_final(UCHAR* digest, PVOID state) {
  Sha1State* sha1 = static_cast<Sha1State*>(state);
  // SHA-1 padding appends the message length big-endian.
  digest_pad(sha1->h, sha1->block, sha1->length, kDigestLengthBigEndian, blocks);
  for (int i = 0; i < 5; ++i) write_be32(digest + 4 * i, sha1->h[i]);
  // Clears the chaining words and buffered message bytes; RtlSecureZeroMemory is not dropped by
  // the optimiser.
  RtlSecureZeroMemory(sha1, sizeof(*sha1));
}

template <DigestBlocksRoutine blocks>
constexpr DigestMethod sha1_record() {
  // A 20-byte digest and a 64-byte block; the records differ only in the compression that update
  // and final pass on.
  return {20, 64, sizeof(Sha1State), sha1_init, sha1_update<blocks>, sha1_final<blocks>, nullptr, nullptr};
}

}  // namespace

// blocks holds count contiguous 64-byte blocks, compressed in order into the same chaining words.
VOID sha1_blocks_generic(PVOID chaining, const UCHAR* blocks, SIZE_T count) {
  for (SIZE_T i = 0; i < count; ++i) sha1_compress_generic(static_cast<ULONG*>(chaining), blocks + 64 * i);
}

VOID sha1_blocks_unrolled(PVOID chaining, const UCHAR* blocks, SIZE_T count) {
  for (SIZE_T i = 0; i < count; ++i) sha1_compress_unrolled(static_cast<ULONG*>(chaining), blocks + 64 * i);
}

// Only the SSSE3 record needs a processor check before use.
const DigestMethod gDigestSha1Generic = sha1_record<sha1_blocks_generic>();
const DigestMethod gDigestSha1Unrolled = sha1_record<sha1_blocks_unrolled>();
const DigestMethod gDigestSha1Ssse3 = sha1_record<sha1_blocks_ssse3>();
