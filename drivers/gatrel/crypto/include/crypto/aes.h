// AES (FIPS 197): key schedules for 128-, 192- and 256-bit keys and single blocks, for the CBC
// ciphers (crypto/cipher.h) and the random generator's counter mode.
//
// Kernel mode, any IRQL; a schedule is read-only once expanded.
#pragma once

#include "km/types.h"

constexpr ULONG kAesBlockSize = 16;
constexpr ULONG kAesMaxRounds = 14;

struct AesKey {
  ULONG round_keys[4 * (kAesMaxRounds + 1)];
  ULONG rounds;  // 10, 12 or 14; 0 while nothing was expanded into it
};

// Expand `key_bits` bits of key (128, 192 or 256) for encryption or for decryption and answer the
// round count; any other size answers 0 and leaves a schedule of 0 rounds.
ULONG Aes_SetEncryptKey(const UCHAR* key, ULONG key_bits, AesKey* schedule);
ULONG Aes_SetDecryptKey(const UCHAR* key, ULONG key_bits, AesKey* schedule);
// One 16-byte block; `in` and `out` may be the same block.
VOID Aes_EncryptBlock(const AesKey* schedule, const UCHAR* in, UCHAR* out);
VOID Aes_DecryptBlock(const AesKey* schedule, const UCHAR* in, UCHAR* out);
