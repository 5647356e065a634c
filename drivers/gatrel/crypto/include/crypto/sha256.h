// SHA-256 (FIPS 180-4) called directly, for the random generator's pools and keys; the digest
// method record over the same routines is in crypto/digest.h.
//
// Kernel mode, any IRQL; a state is the caller's to serialise.
#pragma once

#include "km/types.h"

constexpr ULONG kSha256DigestSize = 32;
constexpr ULONG kSha256BlockSize = 64;

struct Sha256State {
  ULONG h[8];
  ULONG64 length;                  // bytes absorbed so far
  UCHAR block[kSha256BlockSize];  // the pending part of the current block: length % 64 bytes
};
static_assert(sizeof(Sha256State) == 104);

VOID Sha256_Init(Sha256State* state);
VOID Sha256_Update(Sha256State* state, const VOID* data, SIZE_T length);
// Writes the digest and clears the state: it starts again only with Sha256_Init.
VOID Sha256_Final(UCHAR* digest, Sha256State* state);
// The digest of what the state absorbed so far, finished on a copy: the state itself stays as it
// is and goes on absorbing.
VOID Sha256_FinalOnCopy(UCHAR* digest, const Sha256State* state);
