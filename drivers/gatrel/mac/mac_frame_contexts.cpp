// The MAC-frame classifications' processing contexts and adapter references (see
// mac_frame_contexts.h).
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "mac_frame_contexts.h"

#include "common/memory.h"
#include "km/pool.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"

namespace {

FixedAlloc context_blocks = {NonPagedPool, kNetPktProcessingContextBlockSize, km::pool_tag("tmlb"), kFixedAllocPerCpu};

}  // namespace

GVI_FIXED_ALLOC("tmlb", context_blocks);

NetPktProcessingContext* MacFrameContextTake() {
  return static_cast<NetPktProcessingContext*>(fixed_alloc(&context_blocks));
}

VOID MacFrameContextGive(NetPktProcessingContext* context) {
  if (context != nullptr) fixed_free(&context_blocks, context);
}

NTSTATUS MacFrameAdapterReference(NetPktProcessingContext* context, PVOID adapter, PVOID* reference) {
  if (context == nullptr || adapter == nullptr || reference == nullptr) return STATUS_INVALID_PARAMETER;
  *reference = nullptr;
  if ((context->flags & kNetPktContextBatchedReferences) == 0) {
    if (gExternalAdaptOps.ExternalAdaptAddRefs(adapter, kMacFrameReferenceBatch) <= 0) {
      return STATUS_INVALID_PARAMETER;  // a dying adapter: nothing was taken
    }
    context->batch_adapter = adapter;
    // This frame uses one of the batch, so 99 remain. Frames 2 to 100 of the same adapter use
    // them, and the 100th clears the flag, so the 101st takes a new batch.
    context->batch_references = kMacFrameReferenceBatch - 1;
    context->flags |= kNetPktContextBatchedReferences;
  } else if (context->batch_adapter == adapter) {
    if (--context->batch_references == 0) context->flags &= ~kNetPktContextBatchedReferences;
  } else {
    // The batch stays with its own adapter. This frame gets a single reference, which the host
    // operation writes into *reference.
    return gExternalAdaptOps.ExternalAdaptAddRef(adapter, reference);
  }
  *reference = adapter;
  return STATUS_SUCCESS;
}
