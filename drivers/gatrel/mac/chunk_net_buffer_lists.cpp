// Net buffer lists over a packet's runs (see data_chunks.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include <algorithm>

#include "data_chunks.h"
#include "km/status.h"
#include "wfp/fwpsk.h"
#include "wfp/wfp_objects.h"

namespace {

// What every list the custom send injects reserves for the platform's context.
constexpr USHORT kNblContextSize = 16;

}  // namespace

// The chain covers `length` bytes. It takes them from `first` (when given), then from the cursor's
// entries in order from the first entry. For example, with a 20-byte header, runs of 1000 and 1000
// bytes, and a length of 1500, the MDLs are 20, 1000 and 480 bytes long.
NTSTATUS DataChunks_PrepareMDLAndNBL(const DataChunk* first, const DataChunks* cursor, ULONG64 length, PMDL* mdl_chain,
                                     PNET_BUFFER_LIST* net_buffer_list) {
  *mdl_chain = nullptr;
  *net_buffer_list = nullptr;
  PMDL head = nullptr;
  PMDL* tail = &head;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG64 needed = length;
  ULONG64 next = 0;
  const DataChunk* piece = first;
  while (needed > 0) {
    if (piece == nullptr) {
      // Running out of entries before `length` bytes are found fails with
      // STATUS_INVALID_PARAMETER.
      if (next == cursor->count) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      piece = &cursor->entries[next++];
    }
    // The cap makes the last MDL cover only the part of its run that is still needed.
    const auto take = static_cast<ULONG>(std::min<ULONG64>(piece->length, needed));
    PUCHAR data = piece->data;
    piece = nullptr;
    // Zero-length pieces get no MDL.
    if (take == 0) continue;
    PMDL mdl = NdisAllocateMdl(gWFPLayers.ndisGenericObject, data, take);
    if (mdl == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    *tail = mdl;
    tail = &mdl->Next;
    needed -= take;
  }
  if (NT_SUCCESS(status)) {
    status = FwpsAllocateNetBufferAndNetBufferList0(gWFPLayers.netBufferListPool, kNblContextSize, 0, head, 0, length,
                                                    net_buffer_list);
  }
  // On any failure, both outputs are null and the MDLs built so far are freed.
  if (!NT_SUCCESS(status)) {
    *net_buffer_list = nullptr;
    DataChunks_FreeMdlChain(head);
    return status;
  }
  *mdl_chain = head;
  return STATUS_SUCCESS;
}

VOID DataChunks_FreeMdlChain(PMDL chain) {
  // The Next link is read before each MDL is freed.
  while (chain != nullptr) {
    PMDL next = chain->Next;
    NdisFreeMdl(chain);
    chain = next;
  }
}
