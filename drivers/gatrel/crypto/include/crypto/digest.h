// Message digests behind method records: a caller chooses MD5, SHA-1 or SHA-256 by pointing at a
// record, and a DigestContext holds the record and a state block of the record's state size.
// MD5 and SHA-1 stay for peers that still sign with them; nothing new is built on them.
//
// Kernel mode, up to DISPATCH_LEVEL (states come from a non-paged allocator); a context is the
// caller's to serialise.
#pragma once

#include "km/types.h"

struct DigestMethod {
  ULONG digest_size;  // bytes
  ULONG block_size;   // bytes; 64 for every record here
  ULONG state_size;   // bytes of the algorithm's state
  VOID (*init)(PVOID state);
  VOID (*update)(PVOID state, const VOID* data, SIZE_T length);
  // Writes digest_size bytes and clears the state: it starts again only with init.
  VOID (*final)(UCHAR* digest, PVOID state);
  VOID (*cleanup)(PVOID state);                      // optional
  VOID (*copy)(PVOID target, const VOID* source);  // optional; else the state is copied byte by byte
};

// MD5 (RFC 1321): 16-byte digests.
extern const DigestMethod gDigestMd5;
// SHA-1 (FIPS 180-4): 20-byte digests. Three records of one state layout and one init, with the
// same digests: the generic one compresses a copy of each block in a loop (no caller uses it),
// the unrolled one serves processors without SSSE3 and the SSSE3 one computes the message
// schedule with SSSE3 instructions.
extern const DigestMethod gDigestSha1Generic;
extern const DigestMethod gDigestSha1Unrolled;
extern const DigestMethod gDigestSha1Ssse3;
// SHA-256 (FIPS 180-4): 32-byte digests; crypto/sha256.h calls it directly.
extern const DigestMethod gDigestSha256;

// The SHA-1 record that suits this processor: the SSSE3 one when CPUID leaf 1 reports SSSE3 (ECX
// bit 9), else the unrolled one. Chosen on the first call and kept.
const DigestMethod* Digest_Sha1ForProcessor();

// Cleared by the caller before first use.
struct DigestContext {
  const DigestMethod* method;
  PVOID state;  // method->state_size bytes
};

// Starts a digest with `method`. When the method differs from the context's, the context is
// cleaned up and given a new state block; 0 when that allocation fails (the context is then
// clean). 1 otherwise.
int Digest_Init(DigestContext* context, const DigestMethod* method);
// Runs the method's clean-up, clears and frees the state and clears the context. A clean context
// is left as it is.
VOID Digest_Cleanup(DigestContext* context);
