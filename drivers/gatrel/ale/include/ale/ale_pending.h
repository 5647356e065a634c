// Held ALE classifications (module ALEPending): a connection attempt whose decision is not known
// while it is classified is pended with the platform, its packet kept, and its authorization handed
// to a work item of stpAuthorizePending. The work item waits for the virtual-connection manager's
// decision and completes the pended operation: an inbound packet is re-injected as received at
// once, an outbound one waits on the re-authorization list for the platform's re-authorization of
// the connect and is re-injected as sent; either only when its connection is allowed, else it is
// dropped. daALEPendingGC (every 46 s) re-injects or drops outbound packets whose
// re-authorization did not come within 40 s.
//
// Kernel mode: Initialize/Cleanup and WFPSetPendingEnabled at PASSIVE_LEVEL; the rest up to
// DISPATCH_LEVEL.
#pragma once

#include "connections/connection.h"
#include "km/dispatcher.h"
#include "km/types.h"
#include "wfp/classify_records.h"

// A held classification's packet: a reference-counted object (obj_addref / obj_release).
struct ALEPendedPacket;

NTSTATUS Initialize_ALEPending();
VOID Cleanup_ALEPending();

// Called as the WFP layers come and go. Disabling drops the authorizations still queued (their
// packets' done events are set) and waits for the running ones. Always STATUS_SUCCESS.
NTSTATUS WFPSetPendingEnabled(BOOLEAN enabled);

// Pends the classification for `connection`, which becomes the packet's owner. On success the
// caller sets FWPS_CLASSIFY_OUT_FLAG_ABSORB and blocks; *packet (when asked for) gets a reference.
// STATUS_UNSUCCESSFUL while pending is disabled; STATUS_INVALID_PARAMETER without a completion
// handle in the metadata.
NTSTATUS WFPPendOperation(ConnObj* connection, const FWPS_INCOMING_VALUES0* inFixedValues,
                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                          FWPS_CLASSIFY_OUT0* classifyOut, ALEPendedPacket** packet);

// The connect callout's re-authorization of `connection` (null when it found none, then only a
// packet completing on this thread is meant): the held packet is re-injected now when its owner is
// allowed, or right after the completion when the re-authorization runs inside it. Nothing when
// `skip`. It may inject and release a packet (and so its owner): call it without ConnListsLock.
VOID NotifyPendedPacketReauthorized(ConnObj* connection, BOOLEAN skip);

// For a re-authorization whose connection is in neither list: the owner of the packet on the
// re-authorization list that this classification re-authorizes (completed on this thread, or of the
// same transport endpoint and remote address), with a reference; null when there is none. `info`
// may be null (the completing thread alone then decides).
ConnObj* FindReauthorizedPacketOwner(ULONG64 endpoint_handle, const ConnectionInfo* info);

// Called for each pended packet of the endpoint with its owner (null for a packet without one);
// FALSE stops the walk.
using PendedPacketOwnerCallback = BOOLEAN (*)(ConnObj* owner, PVOID context);

// Whether a pended packet of the transport endpoint exists (FALSE at once while pending is
// disabled). With a callback, walks them all until it answers FALSE.
BOOLEAN FindPendedPacketsOfEndpoint(ULONG64 endpoint_handle, PendedPacketOwnerCallback callback, PVOID context);

// The packet's done event: signalled while no authorization work item is busy with it.
PKEVENT ALEPendedPacketDoneEvent(ALEPendedPacket* packet);
