// HMAC (RFC 2104, 64-byte key blocks) over any digest record of crypto/digest.h. A keyed context
// can be copied whole into one flat block (both digest contexts and their states inside it), so
// that the key is absorbed once and each message starts from a copy.
//
// Kernel mode, up to DISPATCH_LEVEL; a context is the caller's to serialise, and a copy may be
// read by any number of threads while nobody feeds or cleans it.
#pragma once

#include "crypto/digest.h"
#include "km/types.h"

// HmacContext.copy_kind.
constexpr ULONG kHmacOwnStates = 0;      // made by Hmac_Init: its states come from the library's allocator
constexpr ULONG kHmacCopyInBlock = 1;    // made by Hmac_CopyInto in the caller's block
constexpr ULONG kHmacCopyAllocated = 2;  // made by Hmac_CopyAlloc in a block of its own

// Cleared by the caller before first use.
struct HmacContext {
  const DigestMethod* method;
  DigestContext inner;
  DigestContext outer;
  ULONG digest_size;
  ULONG copy_kind;
};

// A flat copy takes kHmacCopyOverhead bytes for the context and its two digest contexts, and
// then the inner and the outer state: kHmacCopyOverhead + 2 * method->state_size in all.
constexpr SIZE_T kHmacCopyOverhead = 64;
static_assert(sizeof(HmacContext) <= kHmacCopyOverhead);

// Keys the context: a key longer than the method's block is replaced by its digest; the inner
// digest absorbs the key XOR 0x36 and the outer the key XOR 0x5c, each padded to 64 bytes. The
// context, or null when the method is null, the key is null with a non-zero length, the context
// is a flat copy, or a state cannot be allocated (the context is then clean).
HmacContext* Hmac_Init(HmacContext* context, const UCHAR* key, SIZE_T key_length, const DigestMethod* method);
// Messages are fed with the inner digest's update:
//   context->method->update(context->inner.state, data, length)
// Finishes the inner digest, feeds it to the outer one and writes the outer digest (the method's
// digest size) to `out`, and that size through `out_length` when given. 0 for a context never
// keyed. The context is used up: it serves again after Hmac_Init (or as a fresh copy).
int Hmac_Final(HmacContext* context, UCHAR* out, ULONG* out_length);
// Clears the context and everything it holds and frees what it owns: the states of a context
// made by Hmac_Init, the whole block of an Hmac_CopyAlloc copy; an Hmac_CopyInto copy is cleared
// in its caller's block. A clean context is left as it is.
VOID Hmac_Cleanup(HmacContext* context);
// A flat copy of a keyed context in the caller's block (8-byte aligned), or null when the context
// is not keyed or the block is null, misaligned or smaller than kHmacCopyOverhead + 2 * state
// size (the block is then untouched).
HmacContext* Hmac_CopyInto(const HmacContext* context, PVOID block, SIZE_T block_size);
// The same in a block from the library's allocator; null when the context is not keyed or memory
// is short. Hmac_Cleanup frees it.
HmacContext* Hmac_CopyAlloc(const HmacContext* context);
