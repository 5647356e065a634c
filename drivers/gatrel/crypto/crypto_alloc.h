// Where the crypto library's states come from: digest states, cipher states and HMAC copies,
// all small and all needed up to DISPATCH_LEVEL, so from the non-paged size classes. Each holds
// key material at some time, so each is cleared before it is freed.
#pragma once

#include "common/memory.h"

extern const VarAlloc gCryptoStateAlloc;

// A block of `size` bytes, not zeroed; null when memory is short.
PVOID crypto_state_alloc(SIZE_T size);
// Clears the `size` bytes of the block, then frees it. A null block is ignored.
VOID crypto_state_free(PVOID block, SIZE_T size);
