// What one MAC-frame classification holds of the packet pipeline (module "MACFrameLayers"): a
// processing context from this module's blocks, and the frame's reference on its adapter, taken
// in batches that the context keeps for the frames of the same adapter.
//
// Kernel mode, up to DISPATCH_LEVEL; a context belongs to one classification.
#pragma once

#include "km/types.h"
#include "netpkt/frame_processing.h"

// How many adapter references a batch takes at once.
constexpr LONG kMacFrameReferenceBatch = 100;

// A context block ("tmlb": 512 bytes, non-paged, not zero-filled: NetPktProcessingContext_Init
// fills it), at DISPATCH_LEVEL from the current processor's cache first; null when none is left.
NetPktProcessingContext* MacFrameContextTake();
// Gives the block back: to the current processor's cache while it holds fewer than 50, else to
// the allocator's lookaside list.
VOID MacFrameContextGive(NetPktProcessingContext* context);

// One reference on `adapter` (a WFPAdapt the caller holds) for a frame, into *reference. Without
// a batch in the context, kMacFrameReferenceBatch references are taken at once (host operation
// ExternalAdaptAddRefs), one used and the rest left in the context; with a batch of this adapter,
// one of it is used (the batch ends when none is left); another adapter's frame takes a single
// reference (ExternalAdaptAddRef). The context's clean-up gives back what its batch did not use.
NTSTATUS MacFrameAdapterReference(NetPktProcessingContext* context, PVOID adapter, PVOID* reference);
