// The filtering engine's run-time interface: callout registration and the routines the engine
// calls back. Registration and unregistration run at PASSIVE_LEVEL; the engine calls classify
// routines at up to DISPATCH_LEVEL and notify routines at PASSIVE_LEVEL.
#pragma once

#include "km/types.h"
#include "wfp/classify_records.h"
#include "wfp/fwp_types.h"
#include "wfp/net_buffer_lists.h"

// FWPS_FILTER0/1 flags.
#define FWPS_FILTER_FLAG_CLEAR_ACTION_RIGHT 0x00000001u
#define FWPS_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED 0x00000002u

enum FWPS_CALLOUT_NOTIFY_TYPE : UINT32 {
  FWPS_CALLOUT_NOTIFY_ADD_FILTER = 0,
  FWPS_CALLOUT_NOTIFY_DELETE_FILTER = 1,
  FWPS_CALLOUT_NOTIFY_ADD_FILTER_POST_COMMIT = 2,
  FWPS_CALLOUT_NOTIFY_TYPE_MAX = 3,
};

using FWPS_CALLOUT_CLASSIFY_FN0 = void (*)(const FWPS_INCOMING_VALUES0* inFixedValues,
                                           const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                           const FWPS_FILTER0* filter, UINT64 flowContext,
                                           FWPS_CLASSIFY_OUT0* classifyOut);
using FWPS_CALLOUT_CLASSIFY_FN1 = void (*)(const FWPS_INCOMING_VALUES0* inFixedValues,
                                           const FWPS_INCOMING_METADATA_VALUES0* inMetaValues, void* layerData,
                                           const void* classifyContext, const FWPS_FILTER1* filter, UINT64 flowContext,
                                           FWPS_CLASSIFY_OUT0* classifyOut);
using FWPS_CALLOUT_NOTIFY_FN0 = NTSTATUS (*)(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                             const FWPS_FILTER0* filter);
using FWPS_CALLOUT_NOTIFY_FN1 = NTSTATUS (*)(FWPS_CALLOUT_NOTIFY_TYPE notifyType, const GUID* filterKey,
                                             const FWPS_FILTER1* filter);
using FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 = void (*)(UINT16 layerId, UINT32 calloutId, UINT64 flowContext);

struct FWPS_CALLOUT0 {
  GUID calloutKey;
  UINT32 flags;
  FWPS_CALLOUT_CLASSIFY_FN0 classifyFn;
  FWPS_CALLOUT_NOTIFY_FN0 notifyFn;
  FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDeleteFn;
};
static_assert(sizeof(FWPS_CALLOUT0) == 48);

struct FWPS_CALLOUT1 {
  GUID calloutKey;
  UINT32 flags;
  FWPS_CALLOUT_CLASSIFY_FN1 classifyFn;
  FWPS_CALLOUT_NOTIFY_FN1 notifyFn;
  FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDeleteFn;
};
static_assert(sizeof(FWPS_CALLOUT1) == 48);

extern "C" {

// deviceObject is the registering driver's device object. The id is the callout's run-time id,
// the same one its management object (FwpmCalloutAdd0) carries.
NTSTATUS FwpsCalloutRegister0(void* deviceObject, const FWPS_CALLOUT0* callout, UINT32* calloutId);
NTSTATUS FwpsCalloutRegister1(void* deviceObject, const FWPS_CALLOUT1* callout, UINT32* calloutId);
// STATUS_DEVICE_BUSY while the engine still has work of the callout in hand: the callout stays
// registered and the caller tries again later. Flow contexts count as such work: the call that
// finds some answers busy and deletes each through the callout's flow-delete routine (on the
// calling thread, before it returns), so a later call can succeed.
NTSTATUS FwpsCalloutUnregisterById0(const UINT32 calloutId);
NTSTATUS FwpsCalloutUnregisterByKey0(const GUID* calloutKey);

// Flow contexts: a callout keeps a context of its own with a data flow at a layer, and its
// flow-delete routine receives it when the flow ends (wfp/control/engine.h end_flow), when the
// context is removed, or when the callout is unregistered. Up to DISPATCH_LEVEL. Associating
// answers STATUS_FWP_CALLOUT_NOT_FOUND for a callout not registered, STATUS_INVALID_PARAMETER for
// one without a flow-delete routine or a zero flow id, STATUS_FWP_ALREADY_EXISTS when the callout
// has a context with that flow at that layer already. Removing answers STATUS_FWP_NOT_FOUND when
// there is none; otherwise the flow-delete routine has run when it returns.
NTSTATUS FwpsFlowAssociateContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId, UINT64 flowContext);
NTSTATUS FwpsFlowRemoveContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId);

// Pending a classify. For now the engine pends nothing: acquiring a classify handle answers
// STATUS_NOT_SUPPORTED, so a callout never holds one, and the other three have nothing to act
// on. They exist so that the client module exports them, as every system that has them does.
NTSTATUS FwpsAcquireClassifyHandle0(void* classifyContext, UINT32 reserved, UINT64* classifyHandle);
void FwpsReleaseClassifyHandle0(UINT64 classifyHandle);
NTSTATUS FwpsPendClassify0(UINT64 classifyHandle, UINT64 filterId, UINT32 flags, FWPS_CLASSIFY_OUT0* classifyOut);
void FwpsCompleteClassify0(UINT64 classifyHandle, UINT32 flags, const FWPS_CLASSIFY_OUT0* classifyOut);

}  // extern "C"
