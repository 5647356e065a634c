// AES over 32-bit table look-ups: each round of a column is four look-ups in tables that combine
// the S-box with the column mixing. The tables are computed at compile time from the S-box, which
// is itself computed from the field's inverse and the affine map, so no table is typed in by hand.
// Decryption uses the equivalent inverse cipher: the middle round keys of its schedule are passed
// through the inverse column mixing once, at key set-up.

#include "crypto/aes.h"

#include <bit>

#include "common/bytes.h"
#include "km/rtl.h"

namespace {

constexpr UCHAR rotl8(UCHAR value, int count) { return static_cast<UCHAR>((value << count) | (value >> (8 - count))); }

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr UCHAR xtime(UCHAR value) { return static_cast<UCHAR>((value << 1) ^ ((value & 0x80) != 0 ? 0x1B : 0)); }

constexpr UCHAR gf_multiply(UCHAR a, UCHAR b) {
  UCHAR product = 0;
  for (; b != 0; b >>= 1, a = xtime(a)) {
    if ((b & 1) != 0) product ^= a;
  }
  return product;
}

constexpr ULONG word_of(UCHAR b0, UCHAR b1, UCHAR b2, UCHAR b3) {
  return (ULONG{b0} << 24) | (ULONG{b1} << 16) | (ULONG{b2} << 8) | ULONG{b3};
}

struct AesTables {
  UCHAR sbox[256] = {};
  UCHAR inverse_sbox[256] = {};
  ULONG encrypt[4][256] = {};  // S-box then MixColumns, the column's byte in position 0..3
  ULONG decrypt[4][256] = {};  // inverse S-box then InvMixColumns
};

constexpr AesTables make_tables() {
  AesTables t;
  // p walks the field's non-zero elements as powers of the generator 3, q the same powers of its
  // inverse, so q is the inverse of p at every step.
  UCHAR p = 1;
  UCHAR q = 1;
  do {
    p = static_cast<UCHAR>(p ^ xtime(p));
    q = static_cast<UCHAR>(q ^ (q << 1));
    q = static_cast<UCHAR>(q ^ (q << 2));
    q = static_cast<UCHAR>(q ^ (q << 4));
    if ((q & 0x80) != 0) q ^= 0x09;
    t.sbox[p] = static_cast<UCHAR>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
  } while (p != 1);
  t.sbox[0] = 0x63;
  for (int x = 0; x < 256; ++x) t.inverse_sbox[t.sbox[x]] = static_cast<UCHAR>(x);
  for (int x = 0; x < 256; ++x) {
    const UCHAR s = t.sbox[x];
    const UCHAR si = t.inverse_sbox[x];
    const ULONG e = word_of(gf_multiply(s, 2), s, s, gf_multiply(s, 3));
    const ULONG d = word_of(gf_multiply(si, 14), gf_multiply(si, 9), gf_multiply(si, 13), gf_multiply(si, 11));
    for (int i = 0; i < 4; ++i) {
      t.encrypt[i][x] = std::rotr(e, 8 * i);
      t.decrypt[i][x] = std::rotr(d, 8 * i);
    }
  }
  return t;
}

constexpr AesTables kTables = make_tables();
constexpr const ULONG (&Te)[4][256] = kTables.encrypt;
constexpr const ULONG (&Td)[4][256] = kTables.decrypt;
constexpr const UCHAR (&S)[256] = kTables.sbox;
constexpr const UCHAR (&Si)[256] = kTables.inverse_sbox;

static_assert(kTables.sbox[0x00] == 0x63 && kTables.sbox[0x53] == 0xED && kTables.sbox[0xFF] == 0x16,
              "FIPS 197 figure 7");

inline UCHAR byte_of(ULONG word, int position) { return static_cast<UCHAR>(word >> (24 - 8 * position)); }

ULONG sub_word(ULONG word) {
  return word_of(S[byte_of(word, 0)], S[byte_of(word, 1)], S[byte_of(word, 2)], S[byte_of(word, 3)]);
}

ULONG rounds_for(ULONG key_bits) {
  switch (key_bits) {
    case 128: return 10;
    case 192: return 12;
    case 256: return 14;
    default: return 0;
  }
}

}  // namespace

ULONG Aes_SetEncryptKey(const UCHAR* key, ULONG key_bits, AesKey* schedule) {
  const ULONG rounds = rounds_for(key_bits);
  schedule->rounds = rounds;
  if (rounds == 0) return 0;
  const ULONG key_words = key_bits / 32;
  const ULONG total = 4 * (rounds + 1);
  ULONG* w = schedule->round_keys;
  for (ULONG i = 0; i < key_words; ++i) w[i] = read_be32(key + 4 * i);
  UCHAR round_constant = 1;
  for (ULONG i = key_words; i < total; ++i) {
    ULONG temp = w[i - 1];
    if (i % key_words == 0) {
      temp = sub_word((temp << 8) | (temp >> 24)) ^ (ULONG{round_constant} << 24);
      round_constant = xtime(round_constant);
    } else if (key_words > 6 && i % key_words == 4) {
      temp = sub_word(temp);
    }
    w[i] = w[i - key_words] ^ temp;
  }
  return rounds;
}

ULONG Aes_SetDecryptKey(const UCHAR* key, ULONG key_bits, AesKey* schedule) {
  const ULONG rounds = Aes_SetEncryptKey(key, key_bits, schedule);
  if (rounds == 0) return 0;
  ULONG* w = schedule->round_keys;
  // The round keys in reverse order, four words at a time.
  for (ULONG i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
    for (ULONG k = 0; k < 4; ++k) {
      const ULONG swap = w[i + k];
      w[i + k] = w[j + k];
      w[j + k] = swap;
    }
  }
  // InvMixColumns of every middle round key: the decryption tables apply it after the inverse
  // S-box, so the S-box first cancels their inverse S-box.
  for (ULONG i = 4; i < 4 * rounds; ++i) {
    const ULONG word = w[i];
    w[i] = Td[0][S[byte_of(word, 0)]] ^ Td[1][S[byte_of(word, 1)]] ^ Td[2][S[byte_of(word, 2)]] ^
           Td[3][S[byte_of(word, 3)]];
  }
  return rounds;
}

VOID Aes_EncryptBlock(const AesKey* schedule, const UCHAR* in, UCHAR* out) {
  const ULONG* rk = schedule->round_keys;
  ULONG s0 = read_be32(in) ^ rk[0];
  ULONG s1 = read_be32(in + 4) ^ rk[1];
  ULONG s2 = read_be32(in + 8) ^ rk[2];
  ULONG s3 = read_be32(in + 12) ^ rk[3];
  for (ULONG round = 1; round < schedule->rounds; ++round) {
    rk += 4;
    const ULONG t0 = Te[0][s0 >> 24] ^ Te[1][(s1 >> 16) & 0xFF] ^ Te[2][(s2 >> 8) & 0xFF] ^ Te[3][s3 & 0xFF] ^ rk[0];
    const ULONG t1 = Te[0][s1 >> 24] ^ Te[1][(s2 >> 16) & 0xFF] ^ Te[2][(s3 >> 8) & 0xFF] ^ Te[3][s0 & 0xFF] ^ rk[1];
    const ULONG t2 = Te[0][s2 >> 24] ^ Te[1][(s3 >> 16) & 0xFF] ^ Te[2][(s0 >> 8) & 0xFF] ^ Te[3][s1 & 0xFF] ^ rk[2];
    const ULONG t3 = Te[0][s3 >> 24] ^ Te[1][(s0 >> 16) & 0xFF] ^ Te[2][(s1 >> 8) & 0xFF] ^ Te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  write_be32(out, word_of(S[s0 >> 24], S[(s1 >> 16) & 0xFF], S[(s2 >> 8) & 0xFF], S[s3 & 0xFF]) ^ rk[0]);
  write_be32(out + 4, word_of(S[s1 >> 24], S[(s2 >> 16) & 0xFF], S[(s3 >> 8) & 0xFF], S[s0 & 0xFF]) ^ rk[1]);
  write_be32(out + 8, word_of(S[s2 >> 24], S[(s3 >> 16) & 0xFF], S[(s0 >> 8) & 0xFF], S[s1 & 0xFF]) ^ rk[2]);
  write_be32(out + 12, word_of(S[s3 >> 24], S[(s0 >> 16) & 0xFF], S[(s1 >> 8) & 0xFF], S[s2 & 0xFF]) ^ rk[3]);
}

VOID Aes_DecryptBlock(const AesKey* schedule, const UCHAR* in, UCHAR* out) {
  const ULONG* rk = schedule->round_keys;
  ULONG s0 = read_be32(in) ^ rk[0];
  ULONG s1 = read_be32(in + 4) ^ rk[1];
  ULONG s2 = read_be32(in + 8) ^ rk[2];
  ULONG s3 = read_be32(in + 12) ^ rk[3];
  for (ULONG round = 1; round < schedule->rounds; ++round) {
    rk += 4;
    const ULONG t0 = Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 0xFF] ^ Td[2][(s2 >> 8) & 0xFF] ^ Td[3][s1 & 0xFF] ^ rk[0];
    const ULONG t1 = Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 0xFF] ^ Td[2][(s3 >> 8) & 0xFF] ^ Td[3][s2 & 0xFF] ^ rk[1];
    const ULONG t2 = Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 0xFF] ^ Td[2][(s0 >> 8) & 0xFF] ^ Td[3][s3 & 0xFF] ^ rk[2];
    const ULONG t3 = Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 0xFF] ^ Td[2][(s1 >> 8) & 0xFF] ^ Td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  write_be32(out, word_of(Si[s0 >> 24], Si[(s3 >> 16) & 0xFF], Si[(s2 >> 8) & 0xFF], Si[s1 & 0xFF]) ^ rk[0]);
  write_be32(out + 4, word_of(Si[s1 >> 24], Si[(s0 >> 16) & 0xFF], Si[(s3 >> 8) & 0xFF], Si[s2 & 0xFF]) ^ rk[1]);
  write_be32(out + 8, word_of(Si[s2 >> 24], Si[(s1 >> 16) & 0xFF], Si[(s0 >> 8) & 0xFF], Si[s3 & 0xFF]) ^ rk[2]);
  write_be32(out + 12, word_of(Si[s3 >> 24], Si[(s2 >> 16) & 0xFF], Si[(s1 >> 8) & 0xFF], Si[s0 & 0xFF]) ^ rk[3]);
}
