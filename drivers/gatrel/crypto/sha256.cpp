// SHA-256 (FIPS 180-4): the compression over 64-byte blocks, the direct calls and the method
// record.

#include "crypto/sha256.h"

#include <bit>

#include "common/bytes.h"
#include "crypto/digest.h"
#include "digest_blocks.h"
#include "km/rtl.h"

namespace {

// The eight starting chaining words. Sha256_Init copies all of them into state->h, and each
// compressed block then adds into those words.
constexpr ULONG kSha256Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One constant per round, read as kSha256RoundConstants[t] for t from 0 to 63 in sha256_compress.
constexpr ULONG kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The message schedule is kept as a ring of 16 words: word t + 16 replaces word t.
VOID sha256_compress(ULONG* h, const UCHAR* block) {
  // w[i] holds message-schedule word i for the first 16 rounds. After that, slot t & 15 is reused
  // for word t, so the block needs only 64 bytes of schedule.
  ULONG w[16];
  for (int i = 0; i < 16; ++i) w[i] = read_be32(block + 4 * i);
  ULONG a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int t = 0; t < 64; ++t) {
    ULONG word;
    if (t < 16) {
      word = w[t];
    } else {
      const ULONG w15 = w[(t - 15) & 15];
      const ULONG w2 = w[(t - 2) & 15];
      const ULONG s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
      const ULONG s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
      // Before this line, slot t & 15 still holds word t - 16, so adding to it in place gives word
      // t. For example, at t = 16 the sum uses word 1 (slot 1), word 9 (slot 9) and word 14 (slot
      // 14), and the result lands in slot 0.
      word = w[t & 15] += s0 + w[(t - 7) & 15] + s1;
    }
    const ULONG t1 = k + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256RoundConstants[t] + word;
    const ULONG t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The working variables shift down by one, with k standing for the eighth. Each assignment
    // reads the next variable before that variable is overwritten, so this order matters. t1 and
    // t2 already hold everything they need from the old a and e.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Feed-forward: the block's result is added to the incoming chaining words, so h carries the
  // hash state into the next block.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// chaining is the eight-word h array and blocks holds count × 64 bytes; a count of 0 leaves h
// unchanged. This is the compression callback handed to digest_absorb and digest_pad.
VOID sha256_blocks(PVOID chaining, const UCHAR* blocks, SIZE_T count) {
  for (SIZE_T i = 0; i < count; ++i) sha256_compress(static_cast<ULONG*>(chaining), blocks + 64 * i);
}

// These adapters cast the untyped state pointer of the DigestMethod record back to Sha256State.
VOID sha256_method_init(PVOID state) { Sha256_Init(static_cast<Sha256State*>(state)); }
VOID sha256_method_update(PVOID state, const VOID* data, SIZE_T length) {
  Sha256_Update(static_cast<Sha256State*>(state), data, length);
}
VOID sha256_method_final(UCHAR* digest, PVOID state) { Sha256_Final(digest, static_cast<Sha256State*>(state)); }

}  // namespace

VOID Sha256_Init(Sha256State* state) {
  // Only h and length are reset here. The contents of block are left as they are.
  RtlCopyMemory(state->h, kSha256Initial, sizeof(state->h));
  state->length = 0;
}

VOID Sha256_Update(Sha256State* state, const VOID* data, SIZE_T length) {
  // Hands the chaining words, the partial-block buffer and the running length to digest_absorb,
  // with sha256_blocks as the compression.
  digest_absorb(state->h, state->block, &state->length, data, length, sha256_blocks);
}

VOID Sha256_Final(UCHAR* digest, Sha256State* state) {
  // Padding encodes the length big-endian. The words are then written out big-endian, and the
  // whole state is zeroed, so it needs Sha256_Init again before any further use.
  digest_pad(state->h, state->block, state->length, kDigestLengthBigEndian, sha256_blocks);
  for (int i = 0; i < 8; ++i) write_be32(digest + 4 * i, state->h[i]);
  RtlSecureZeroMemory(state, sizeof(*state));
}

VOID Sha256_FinalOnCopy(UCHAR* digest, const Sha256State* state) {
  // Finalises a copy, which Sha256_Final zeroes, so the caller's state keeps its data and can go
  // on taking updates.
  Sha256State copy = *state;
  Sha256_Final(digest, &copy);
}

// Fields in order: digest size, block size, state size, then the init, update and final entry
// points; the last two are left null.
const DigestMethod gDigestSha256 = {kSha256DigestSize, kSha256BlockSize, sizeof(Sha256State),
                                    sha256_method_init, sha256_method_update, sha256_method_final,
                                    nullptr, nullptr};
