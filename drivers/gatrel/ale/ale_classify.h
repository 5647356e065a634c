// The steps the ALE connect and receive-accept classifications share: the classify output (permit,
// block, pend), the early tests, the connection's look-up or creation, the re-authorization and the
// decision stored in a connection.
//
// Permitting is writing FWP_ACTION_PERMIT, which the classification does at its start when it holds
// the write right; every failure leaves that permit. Blocking clears the write right and writes
// FWP_ACTION_BLOCK; pending absorbs and blocks likewise.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "ale/ale_pending.h"
#include "common/ip_addr_text.h"
#include "connections/connection.h"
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
// Pends the classification for the connection (WFPPendOperation); on success it absorbs and blocks.
NTSTATUS AlePend(AleClassification* c, ConnObj* connection, ALEPendedPacket** packet);
// The decision a connection holds: refused blocks; not yet decided is logged ("Connection is not
// yet ispected") and permitted.
VOID AleApplyAccessState(AleClassification* c, ULONG access_state);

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

// A protocol other than TCP and UDP is never held: with ConnLvlAccessCheckForNonTCPUDP the access
// check decides at once (a refusal blocks), otherwise it passes. TRUE when the classification was
// one.
BOOLEAN AleDecidesOtherProtocol(AleClassification* c);

// A first classification's connection: described from the values and the process, then found in
// the connected list, else in the connecting list; or created (ale_kind and vconn_kind as given),
// announced CONNECTING and linked at the head of the connecting list, all under ConnListsLock (one
// the list refuses is asked to time out, and the list's failure returned).
// A connection found decides the classification here (blocked when marked for disconnection or
// refused); one of another process is no match (at the connecting list only when its client is
// filled). On success *connection holds a reference and *created tells which; a failure is logged
// and leaves the permit.
NTSTATUS AleFindOrCreateConnection(AleClassification* c, ULONG ale_kind, ULONG vconn_kind, ConnObj** connection,
                                   BOOLEAN* created);

// Drops the connection's asynchronous notification of the manager: nothing will wait for it.
VOID DropVconnNotify(ConnObj* connection);
ULONG ReadAccessState(ConnObj* connection);

// The platform's re-authorization: the connection is looked up in the connecting, then the
// connected list and its decision applied (blocked too when marked for disconnection). At the
// connect layer the held packet is told (NotifyPendedPacketReauthorized), and a connection in
// neither list is the owner of the packet this re-authorization completes, if any; without one the
// re-authorization is permitted. Returns the connection that decided, with a reference, or null.
ConnObj* AleReauthorize(AleClassification* c, BOOLEAN connect_layer);
