// The end of a custom send's request: its completions and its free (see custom_send_request.h).
//
// Kernel mode, up to DISPATCH_LEVEL; completions on any processor.

#include "custom_send_request.h"

#include "data_chunks.h"
#include "km/interlocked.h"
#include "mac_injection.h"
#include "packet_access.h"
#include "wfp/fwpsk.h"

VOID CustomSendRequest_Free(CustomSendRequest* request) {
  obj_release(request->adapter);
  for (ULONG k = 0; k < request->count; ++k) {
    CustomSendEntry* entry = &request->entries[k];
    if (entry->net_buffer_list != nullptr) FwpsFreeNetBufferList0(entry->net_buffer_list);
    DataChunks_FreeMdlChain(entry->mdl_chain);
  }
  if (request->packet != nullptr) packet_ops(request->packet)->Release(request->packet, 0, 0, 0);
  if (request->fragment_headers != nullptr) mem_free_n(&gCustomSendHeadersAlloc, request->fragment_headers);
  mem_free_n(&gCustomSendRequestAlloc, request);
}

VOID OnCustomSendInjectComplete(PVOID request, PNET_BUFFER_LIST lists, BOOLEAN) {
  const LONG count = MacLayerListCount(lists);
  auto* owner = static_cast<CustomSendRequest*>(request);
  if (InterlockedExchangeAdd(&owner->pending, -count) == count) CustomSendRequest_Free(owner);
}
