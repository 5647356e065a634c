/*
 * Copies a UTF-16 view into a new BSTR of exactly its length, and throws E_OUTOFMEMORY through
 * AtlThrow when allocation fails.
 */
#include "um_common/bstr.h"

#include "um_common/hrxex.h"

namespace um_common {

BSTR AllocBstr(std::u16string_view text) {
  BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (copy == nullptr) AtlThrow(E_OUTOFMEMORY);
  return copy;
}

}  // namespace um_common
