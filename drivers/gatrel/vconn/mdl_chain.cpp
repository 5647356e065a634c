// Bytes of the data an MDL chain describes, without a copy when they lie in one MDL.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <algorithm>
#include <cstring>

#include "km/mdl.h"
#include "km/status.h"
#include "support/library_extensions.h"
#include "vconn/vconn.h"

NTSTATUS MDLChain_GetDataBuffered(PMDL chain, ULONG64 offset, ULONG64 length, PVOID buffer, PVOID* data) {
  if (data == nullptr) return STATUS_INVALID_PARAMETER;
  *data = buffer;
  const ULONG64 end = offset + length;
  if (end < offset) return STATUS_INVALID_PARAMETER;

  ULONG64 copied = 0;
  ULONG64 mdl_start = 0;
  for (PMDL mdl = chain; mdl != nullptr && mdl_start < end; mdl = mdl->Next) {
    const ULONG64 mdl_end = mdl_start + MmGetMdlByteCount(mdl);
    if (mdl_end > offset && mdl_end > mdl_start) {
      auto* bytes = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingFlags()));
      if (bytes == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      if (offset >= mdl_start && end <= mdl_end) {
        *data = bytes + (offset - mdl_start);
        return STATUS_SUCCESS;
      }
      // Copying needs the caller's buffer; without it the range cannot be returned.
      if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
      const ULONG64 from = std::max(offset, mdl_start);
      const ULONG64 to = std::min(end, mdl_end);
      std::memcpy(static_cast<PUCHAR>(buffer) + (from - offset), bytes + (from - mdl_start), to - from);
      copied += to - from;
    }
    mdl_start = mdl_end;
  }
  return copied == length ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
