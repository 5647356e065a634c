// A classification of the ALE and flow layers on its way through a classify routine: its values,
// the layer's field map and what it decided so far, with the steps every such routine shares (the
// start that permits when writable, the block, the fields read through the map, the endpoints'
// texts for the log lines) and the end that logs its failure.
//
// Permitting is writing FWP_ACTION_PERMIT, which the classification does at its start when it holds
// the write right; every failure leaves that permit. Blocking clears the write right and writes
// FWP_ACTION_BLOCK.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/ip_addr_text.h"
#include "km/types.h"
#include "wfp/classify_records.h"
#include "wfp/wfp_utils.h"

// One classification on its way through the steps.
struct AleClassification {
  const char* routine;  // the classify routine's name, for its failure and leaving lines
  const FWPS_INCOMING_VALUES0* values;
  const FWPS_INCOMING_METADATA_VALUES0* metadata;
  void* layer_data;
  UINT64 flow_context;
  FWPS_CLASSIFY_OUT0* out;
  const WFPLayerFieldMap* map;
  ULONG64 endpoint_handle;  // 0 when the metadata carries none
  BOOLEAN may_write;        // it held the write right and permitted
  BOOLEAN blocked;          // by a decision; a pend is no block
  NTSTATUS status;          // the failure the leaving line reports, 0 when none
};

// Takes the endpoint handle, permits when the classification may write, and finds the layer's map:
// STATUS_NOT_SUPPORTED for a layer without one, after which the caller only ends.
NTSTATUS BeginAleClassification(AleClassification* c, const char* routine, const FWPS_INCOMING_VALUES0* values,
                                const FWPS_INCOMING_METADATA_VALUES0* metadata, void* layer_data, UINT64 flow_context,
                                FWPS_CLASSIFY_OUT0* out);
// The failure line ("<routine> failed: 0x%08X") when the classification failed, then the leaving
// line.
VOID EndAleClassification(const AleClassification* c);

VOID AleBlock(AleClassification* c);

ULONG AleFlags(const AleClassification* c);  // the FLAGS value, 0 when absent
BOOLEAN AleIsReauthorization(const AleClassification* c);
UCHAR AleProtocol(const AleClassification* c);  // 0 when absent
// Layer data this driver injected, now or earlier (its clones included), passes: TRUE, logged.
BOOLEAN AlePassesOwnInjection(const AleClassification* c);

// The endpoints of the classification as its log lines show them: "<unexpected>" for an address
// that does not decode. Worth its cost only while "dbg" lines are written.
struct AleEndpointTexts {
  char local[kIPAddrTextChars];
  char remote[kIPAddrTextChars];
  ULONG local_port;
  ULONG remote_port;
};
VOID DescribeAleEndpoints(const AleClassification* c, AleEndpointTexts* texts);
