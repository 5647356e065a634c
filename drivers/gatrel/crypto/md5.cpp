// MD5 (RFC 1321): the compression over 64-byte blocks and the method record.

#include <bit>

#include "common/bytes.h"
#include "crypto/digest.h"
#include "digest_blocks.h"
#include "km/rtl.h"

namespace {

// State of one MD5 computation. h is the chaining value and length counts every byte absorbed.
// Only the first length % 64 bytes of block are meaningful; they are the tail not yet compressed.
struct Md5State {
  ULONG h[4];
  ULONG64 length;  // bytes absorbed so far
  UCHAR block[64];
};
// The size is 4 * 4 + 8 + 64 = 88 with no padding, and it is also the record's state_size.
static_assert(sizeof(Md5State) == 88);

// One MD5 operation: a = b + rotl(a + mix(b, c, d) + word + constant, shift). The calls below
// rotate the roles of the four variables, so each of a, d, c, b is updated in turn.
template <typename Mix>
inline VOID md5_step(Mix mix, ULONG& a, ULONG b, ULONG c, ULONG d, ULONG word, ULONG constant, int shift) {
  a = b + std::rotl(a + mix(b, c, d) + word + constant, shift);
}

// Selection by x: each bit of x picks y's bit (1) or z's bit (0), the same as (x & y) | (~x & z)
// with one operation fewer.
inline ULONG md5_f(ULONG x, ULONG y, ULONG z) { return z ^ (x & (y ^ z)); }
// Selection by z: each bit of z picks x's bit (1) or y's bit (0), the same as (x & z) | (y & ~z).
inline ULONG md5_g(ULONG x, ULONG y, ULONG z) { return y ^ (z & (x ^ y)); }
inline ULONG md5_h(ULONG x, ULONG y, ULONG z) { return x ^ y ^ z; }
// The only mix with a NOT; ~z sets the bits that z clears.
inline ULONG md5_i(ULONG x, ULONG y, ULONG z) { return y ^ (x | ~z); }

// Compresses one 64-byte block into h. The block is read as 16 little-endian words, then four
// rounds of 16 steps run. The word order is i in round one, (1 + 5i) % 16 in round two (1, 6, 11,
// 0, …), (5 + 3i) % 16 in round three and 7i % 16 in round four.
VOID md5_compress(ULONG* h, const UCHAR* block) {
  ULONG x[16];
  for (int i = 0; i < 16; ++i) x[i] = read_le32(block + 4 * i);
  ULONG a = h[0], b = h[1], c = h[2], d = h[3];

  md5_step(md5_f, a, b, c, d, x[0], 0xd76aa478, 7);
  md5_step(md5_f, d, a, b, c, x[1], 0xe8c7b756, 12);
  md5_step(md5_f, c, d, a, b, x[2], 0x242070db, 17);
  md5_step(md5_f, b, c, d, a, x[3], 0xc1bdceee, 22);
  md5_step(md5_f, a, b, c, d, x[4], 0xf57c0faf, 7);
  md5_step(md5_f, d, a, b, c, x[5], 0x4787c62a, 12);
  md5_step(md5_f, c, d, a, b, x[6], 0xa8304613, 17);
  md5_step(md5_f, b, c, d, a, x[7], 0xfd469501, 22);
  md5_step(md5_f, a, b, c, d, x[8], 0x698098d8, 7);
  md5_step(md5_f, d, a, b, c, x[9], 0x8b44f7af, 12);
  md5_step(md5_f, c, d, a, b, x[10], 0xffff5bb1, 17);
  md5_step(md5_f, b, c, d, a, x[11], 0x895cd7be, 22);
  md5_step(md5_f, a, b, c, d, x[12], 0x6b901122, 7);
  md5_step(md5_f, d, a, b, c, x[13], 0xfd987193, 12);
  md5_step(md5_f, c, d, a, b, x[14], 0xa679438e, 17);
  md5_step(md5_f, b, c, d, a, x[15], 0x49b40821, 22);

  md5_step(md5_g, a, b, c, d, x[1], 0xf61e2562, 5);
  md5_step(md5_g, d, a, b, c, x[6], 0xc040b340, 9);
  md5_step(md5_g, c, d, a, b, x[11], 0x265e5a51, 14);
  md5_step(md5_g, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  md5_step(md5_g, a, b, c, d, x[5], 0xd62f105d, 5);
  md5_step(md5_g, d, a, b, c, x[10], 0x02441453, 9);
  md5_step(md5_g, c, d, a, b, x[15], 0xd8a1e681, 14);
  md5_step(md5_g, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  md5_step(md5_g, a, b, c, d, x[9], 0x21e1cde6, 5);
  md5_step(md5_g, d, a, b, c, x[14], 0xc33707d6, 9);
  md5_step(md5_g, c, d, a, b, x[3], 0xf4d50d87, 14);
  md5_step(md5_g, b, c, d, a, x[8], 0x455a14ed, 20);
  md5_step(md5_g, a, b, c, d, x[13], 0xa9e3e905, 5);
  md5_step(md5_g, d, a, b, c, x[2], 0xfcefa3f8, 9);
  md5_step(md5_g, c, d, a, b, x[7], 0x676f02d9, 14);
  md5_step(md5_g, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  md5_step(md5_h, a, b, c, d, x[5], 0xfffa3942, 4);
  md5_step(md5_h, d, a, b, c, x[8], 0x8771f681, 11);
  md5_step(md5_h, c, d, a, b, x[11], 0x6d9d6122, 16);
  md5_step(md5_h, b, c, d, a, x[14], 0xfde5380c, 23);
  md5_step(md5_h, a, b, c, d, x[1], 0xa4beea44, 4);
  md5_step(md5_h, d, a, b, c, x[4], 0x4bdecfa9, 11);
  md5_step(md5_h, c, d, a, b, x[7], 0xf6bb4b60, 16);
  md5_step(md5_h, b, c, d, a, x[10], 0xbebfbc70, 23);
  md5_step(md5_h, a, b, c, d, x[13], 0x289b7ec6, 4);
  md5_step(md5_h, d, a, b, c, x[0], 0xeaa127fa, 11);
  md5_step(md5_h, c, d, a, b, x[3], 0xd4ef3085, 16);
  md5_step(md5_h, b, c, d, a, x[6], 0x04881d05, 23);
  md5_step(md5_h, a, b, c, d, x[9], 0xd9d4d039, 4);
  md5_step(md5_h, d, a, b, c, x[12], 0xe6db99e5, 11);
  md5_step(md5_h, c, d, a, b, x[15], 0x1fa27cf8, 16);
  md5_step(md5_h, b, c, d, a, x[2], 0xc4ac5665, 23);

  md5_step(md5_i, a, b, c, d, x[0], 0xf4292244, 6);
  md5_step(md5_i, d, a, b, c, x[7], 0x432aff97, 10);
  md5_step(md5_i, c, d, a, b, x[14], 0xab9423a7, 15);
  md5_step(md5_i, b, c, d, a, x[5], 0xfc93a039, 21);
  md5_step(md5_i, a, b, c, d, x[12], 0x655b59c3, 6);
  md5_step(md5_i, d, a, b, c, x[3], 0x8f0ccc92, 10);
  md5_step(md5_i, c, d, a, b, x[10], 0xffeff47d, 15);
  md5_step(md5_i, b, c, d, a, x[1], 0x85845dd1, 21);
  md5_step(md5_i, a, b, c, d, x[8], 0x6fa87e4f, 6);
  md5_step(md5_i, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  md5_step(md5_i, c, d, a, b, x[6], 0xa3014314, 15);
  md5_step(md5_i, b, c, d, a, x[13], 0x4e0811a1, 21);
  md5_step(md5_i, a, b, c, d, x[4], 0xf7537e82, 6);
  md5_step(md5_i, d, a, b, c, x[11], 0xbd3af235, 10);
  md5_step(md5_i, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  md5_step(md5_i, b, c, d, a, x[9], 0xeb86d391, 21);

  // Each chaining word gains its working word modulo 2^32; this addition links each block to the
  // ones before.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
}

// The block callback of the shared absorb and pad routines. It compresses count consecutive
// 64-byte blocks into the chaining words.
VOID md5_blocks(PVOID chaining, const UCHAR* blocks, SIZE_T count) {
  for (SIZE_T i = 0; i < count; ++i) md5_compress(static_cast<ULONG*>(chaining), blocks + 64 * i);
}

// Only h and length are set; the old contents of block do not matter, because length % 64 = 0
// marks it empty.
VOID md5_init(PVOID state) {
  Md5State* md5 = static_cast<Md5State*>(state);
  md5->h[0] = 0x67452301;
  md5->h[1] = 0xefcdab89;
  md5->h[2] = 0x98badcfe;
  md5->h[3] = 0x10325476;
  md5->length = 0;
}

VOID md5_update(PVOID state, const VOID* data, SIZE_T length) {
  Md5State* md5 = static_cast<Md5State*>(state);
  digest_absorb(md5->h, md5->block, &md5->length, data, length, md5_blocks);
}

// The pad routine appends the length in little-endian form. The four chaining words are then
// written little-endian, 16 bytes in all. The whole state is cleared afterwards, so md5_init must
// run before any reuse.
VOID md5_final(UCHAR* digest, PVOID state) {
  Md5State* md5 = static_cast<Md5State*>(state);
  digest_pad(md5->h, md5->block, md5->length, kDigestLengthLittleEndian, md5_blocks);
  for (int i = 0; i < 4; ++i) write_le32(digest + 4 * i, md5->h[i]);
  RtlSecureZeroMemory(md5, sizeof(*md5));
}

// Only the pending bytes of the block are worth copying.
VOID md5_copy(PVOID target, const VOID* source) {
  const Md5State* from = static_cast<const Md5State*>(source);
  Md5State* to = static_cast<Md5State*>(target);
  RtlCopyMemory(to->h, from->h, sizeof(from->h));
  to->length = from->length;
  // Copies only the pending tail: a source that absorbed 130 bytes has 130 % 64 = 2 bytes to copy.
  // The rest of the target's block keeps whatever it held.
  RtlCopyMemory(to->block, from->block, static_cast<SIZE_T>(from->length % sizeof(from->block)));
}

}  // namespace

// No clean-up routine; md5_copy replaces the byte-by-byte copy.
const DigestMethod gDigestMd5 = {16, 64, sizeof(Md5State), md5_init, md5_update, md5_final, nullptr, md5_copy};
