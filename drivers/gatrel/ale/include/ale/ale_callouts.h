// The ALE callouts that follow every TCP and UDP connection (modules ALEConnectLayers,
// ALERecvAcceptLayers, ALEEndpointClosureLayers): the connect and receive-accept classifications
// create the connection object, announce it to the virtual-connection manager and hold the
// classification until the decision is known; the platform's re-authorization then applies the
// decision stored in the object. Endpoint closure takes the connection out of the connection lists.
//
// These callouts fail open: no failure of theirs blocks traffic. They block only on a decision (a
// refused connection, one marked for disconnection, a refused connection of another protocol) or,
// at receive-accept, a new connection that is not held and has no decision.
//
// Kernel mode: classify and notify routines up to DISPATCH_LEVEL; the module's steps at
// PASSIVE_LEVEL.
#pragma once

#include "km/types.h"
#include "wfp/classify_records.h"
#include "wfp/fwpsk.h"

// ALE_AUTH_CONNECT_V4/V6 (version 0).
void HvALEConnectClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                          const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                          const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// ALE_AUTH_RECV_ACCEPT_V4/V6 (version 0).
void HvALERecvAcceptClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                             const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                             const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// ALE_ENDPOINT_CLOSURE_V4/V6 (version 1); never blocks.
void HvALEEndpointClosureClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                  const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                  const void* classifyContext, const FWPS_FILTER1* filter, UINT64 flowContext,
                                  FWPS_CLASSIFY_OUT0* classifyOut);

// The disconnect callouts' classify routines, at ALE_AUTH_RECV_ACCEPT_V4/V6 and
// ALE_AUTH_CONNECT_V4/V6 (version 0): they block what the forced disconnection's filters match
// (connections/force_disconnect_layers.h).
void HvALERecvDisconnectClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                 const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                 const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
void HvALEConnectDisconnectClassify(const FWPS_INCOMING_VALUES0* inFixedValues,
                                    const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                    const FWPS_FILTER0* filter, UINT64 flowContext, FWPS_CLASSIFY_OUT0* classifyOut);
// The four callouts' notify routine: logs the notification and accepts every filter.
NTSTATUS HvALEDisconnectNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);

// Notify routines: they log the notification and accept every filter.
NTSTATUS HvALEConnectNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);
NTSTATUS HvALERecvAcceptNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey, const FWPS_FILTER0* filter);
NTSTATUS HvALEEndpointClosureNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                    const FWPS_FILTER1* filter);
// The resource callouts' notify routine, one routine under both names.
NTSTATUS HvALEResourceAssignNotify(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                   const FWPS_FILTER0* filter);
inline constexpr FWPS_CALLOUT_NOTIFY_FN0 HvALEResourceReleaseNotify = HvALEResourceAssignNotify;

// The receive-accept module's step "ALERecvLayersInit"; both do nothing.
NTSTATUS ALERecvLayersInit();
VOID ALERecvLayersCleanup();
