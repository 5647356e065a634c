// One custom send: the net buffer lists the packet became (whole, or one per IPv4 fragment), what
// they are made over, and the count of lists the platform still owns. CustomSendReceive_Prepare
// builds it; the send owns it until its injections are under way, then the send and the
// completions share it through `pending`, and whoever brings that to 0 frees it.
//
// Kernel mode, up to DISPATCH_LEVEL. Completions may run on any processor, also inside the
// injecting call.
#pragma once

#include "adapters/adapter_info.h"
#include "common/memory.h"
#include "km/types.h"
#include "ndis/ndis.h"

// "tcsr": requests; "tcch": the fragment headers of one send (zero-filled, size classes).
extern const VarAlloc gCustomSendRequestAlloc;
extern const VarAlloc gCustomSendHeadersAlloc;

struct CustomSendEntry {
  PNET_BUFFER_LIST net_buffer_list;
  PMDL mdl_chain;  // the list's MDLs: the packet's own bytes, a fragment's header first
};

struct CustomSendRequest {
  LONG volatile pending;       // lists the platform still owns
  WFPAdapt* adapter;           // a reference; null when the adapter was already dying
  PVOID packet;                // a use of the packet object, whose memory the lists describe
  PUCHAR fragment_headers;     // N fragment headers one after another ("tcch"), null when sent whole
  ULONG count;                 // N
  CustomSendEntry entries[1];  // N entries
};

// Builds the request for sending `packet` through `adapter` (flags as CustomSendReceive_Send's):
// the size check, the fragment plan and headers, the packet's runs, the request with its
// references, and one net buffer list per fragment (or one for the whole packet), each flagged with
// the packet's type. *request gets the request as soon as it exists, also when a later step fails;
// the caller frees it then. Failures (logged where they concern the packet): STATUS_INVALID_PARAMETER
// for a packet too big that may not be fragmented, a header the fragmenter cannot cut, or runs
// shorter than the headers; STATUS_NOT_IMPLEMENTED for a too-big IPv6 packet or one that must not
// be fragmented; the allocator's or the platform's status.
NTSTATUS CustomSendReceive_Prepare(WFPAdapt* adapter, PVOID packet, ULONG flags, CustomSendRequest** request);

// Drops the adapter reference, frees every list and its MDLs, ends the use of the packet (slot 0),
// frees the fragment headers and the request.
VOID CustomSendRequest_Free(CustomSendRequest* request);

// The completion of every injection of a send: the lists of the chain go back to the request;
// the one that brings `pending` to 0 frees it.
VOID OnCustomSendInjectComplete(PVOID request, PNET_BUFFER_LIST lists, BOOLEAN dispatch_level);
