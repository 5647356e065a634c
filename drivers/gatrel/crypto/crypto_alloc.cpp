// The states' allocator.

#include "crypto_alloc.h"

#include "km/pool.h"
#include "km/rtl.h"

// States come from size classes of the default non-paged pool under their own tag, at normal
// priority.
const VarAlloc gCryptoStateAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tcrs"), NormalPoolPriority,
                                    kVarAllocSizeClasses};

PVOID crypto_state_alloc(SIZE_T size) {
  PVOID block;
  // The block is handed out only when the allocation succeeded; otherwise the caller gets null.
  return NT_SUCCESS(mem_alloc_n(&gCryptoStateAlloc, size, &block)) ? block : nullptr;
}

VOID crypto_state_free(PVOID block, SIZE_T size) {
  if (block == nullptr) return;
  // Cleared here whatever the caller cleaned, so no key material stays in the pool.
  RtlSecureZeroMemory(block, size);
  mem_free_n(&gCryptoStateAlloc, block);
}
