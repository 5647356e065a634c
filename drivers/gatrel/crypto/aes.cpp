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

// Encryption and decryption differ in their tables and in the way the rows shift: a word of the
// next state takes its bytes, high first, from its own word, the next, the opposite and the
// previous word of the state when encrypting, with the next and the previous swapped when
// decrypting. The words are passed in that order.
template <bool kEncrypt>
[[gnu::always_inline]] inline ULONG round_word(const ULONG (&tables)[4][256], ULONG own, ULONG next, ULONG opposite,
                                               ULONG previous, ULONG round_key) {
  return tables[0][own >> 24] ^ tables[1][((kEncrypt ? next : previous) >> 16) & 0xFF] ^
         tables[2][(opposite >> 8) & 0xFF] ^ tables[3][(kEncrypt ? previous : next) & 0xFF] ^ round_key;
}
template <bool kEncrypt>
[[gnu::always_inline]] inline ULONG last_round_word(const UCHAR (&box)[256], ULONG own, ULONG next, ULONG opposite,
                                                    ULONG previous, ULONG round_key) {
  return word_of(box[own >> 24], box[((kEncrypt ? next : previous) >> 16) & 0xFF], box[(opposite >> 8) & 0xFF],
                 box[(kEncrypt ? previous : next) & 0xFF]) ^
         round_key;
}

// The rounds of one block, always inlined so that the state stays in registers as in a routine
// written out for each way.
template <bool kEncrypt>
[[gnu::always_inline]] inline VOID run_rounds(const ULONG (&tables)[4][256], const UCHAR (&last)[256],
                                              const AesKey* schedule, const UCHAR* in, UCHAR* out) {
  const ULONG* rk = schedule->round_keys;
  ULONG s0 = read_be32(in) ^ rk[0];
  ULONG s1 = read_be32(in + 4) ^ rk[1];
  ULONG s2 = read_be32(in + 8) ^ rk[2];
  ULONG s3 = read_be32(in + 12) ^ rk[3];
  for (ULONG round = 1; round < schedule->rounds; ++round) {
    rk += 4;
    const ULONG t0 = round_word<kEncrypt>(tables, s0, s1, s2, s3, rk[0]);
    const ULONG t1 = round_word<kEncrypt>(tables, s1, s2, s3, s0, rk[1]);
    const ULONG t2 = round_word<kEncrypt>(tables, s2, s3, s0, s1, rk[2]);
    const ULONG t3 = round_word<kEncrypt>(tables, s3, s0, s1, s2, rk[3]);
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  write_be32(out, last_round_word<kEncrypt>(last, s0, s1, s2, s3, rk[0]));
  write_be32(out + 4, last_round_word<kEncrypt>(last, s1, s2, s3, s0, rk[1]));
  write_be32(out + 8, last_round_word<kEncrypt>(last, s2, s3, s0, s1, rk[2]));
  write_be32(out + 12, last_round_word<kEncrypt>(last, s3, s0, s1, s2, rk[3]));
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
  run_rounds<true>(Te, S, schedule, in, out);
}

VOID Aes_DecryptBlock(const AesKey* schedule, const UCHAR* in, UCHAR* out) {
  run_rounds<false>(Td, Si, schedule, in, out);
}
