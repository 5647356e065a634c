// Everything the driver registers with the filtering platform: a dynamic engine session, the
// provider, three sublayers, the callouts with one filter each, two injection handles and the NDIS
// pools the packet code builds lists from. Built each time the engine enters the running state and
// torn down when it leaves it or the driver unloads; the session is dynamic, so closing it removes
// the management objects and nothing outlives a restart of the engine.
//
// Kernel mode. Build and teardown run at PASSIVE_LEVEL, one at a time (their caller serializes
// them); callout ids are read by classify routines at up to DISPATCH_LEVEL and change only by
// interlocked exchange.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"

// The routines of one callout. A descriptor registered with version 0 uses classify0 and notify0,
// one registered with version 1 classify1 and notify1; flowDelete may be null.
struct WfpCalloutRoutines {
  FWPS_CALLOUT_CLASSIFY_FN0 classify0;
  FWPS_CALLOUT_NOTIFY_FN0 notify0;
  FWPS_CALLOUT_CLASSIFY_FN1 classify1;
  FWPS_CALLOUT_NOTIFY_FN1 notify1;
  FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flowDelete;
};

// Indexes of the sublayer table.
enum WfpSublayerIndex : INT32 {
  estBase = 0,
  estBaseHigherPriority = 1,
  estBaseLowerPriority = 2,
  estCount = 3,
};

struct WfpSublayerEntry {
  GUID key;
  UINT16 weight;  // the engine's stored weight, filled at registration
};

// Filter condition count of a descriptor whose filters are added per connection, not at
// registration (with a null condition list).
inline constexpr UINT64 kWfpNoFilterAtRegistration = 0xFFFFFFFFu;

struct WfpCalloutDescriptor {
  const char* name;  // for log lines
  const GUID* layerKey;
  GUID calloutKey;
  const WCHAR* calloutName;
  const WCHAR* calloutDescription;
  UINT32 calloutFlags;
  UINT32 version;  // 0 or 1: the routine table it registers with
  const WfpCalloutRoutines* routines;
  const WCHAR* filterName;
  const WCHAR* filterDescription;
  UINT32 filterActionType;
  UINT64 filterConditionCount;  // 0: one filter without conditions
  FWPM_FILTER_CONDITION0* filterConditions;
  UINT64 filterRawContext;
  INT32 sublayerIndex;
  LONG volatile calloutId;  // the run-time id (a UINT32); 0 while not registered
};

// The provider every object of the driver names.
extern const GUID kHalvornProviderKey;

// The driver's callouts, IPv4 and IPv6 beside each other.
extern WfpCalloutDescriptor g_AleEndpointClosureV4Callout, g_AleEndpointClosureV6Callout;
extern WfpCalloutDescriptor g_AleResourceReleaseV4Callout, g_AleResourceReleaseV6Callout;
extern WfpCalloutDescriptor g_AleResourceAssignmentV4Callout, g_AleResourceAssignmentV6Callout;
extern WfpCalloutDescriptor g_AleAuthConnectV4Callout, g_AleAuthConnectV6Callout;
extern WfpCalloutDescriptor g_AleRecvAcceptV4Callout, g_AleRecvAcceptV6Callout;
extern WfpCalloutDescriptor g_OutboundIPPacketV4Callout;
extern WfpCalloutDescriptor g_OutboundMACFrameNativeCallout, g_InboundMACFrameNativeCallout;
extern WfpCalloutDescriptor g_FlowEstablishedV4Callout, g_FlowEstablishedV6Callout;
extern WfpCalloutDescriptor g_StreamV4Callout, g_StreamV6Callout;
extern WfpCalloutDescriptor g_StreamV4InspectionCallout, g_StreamV6InspectionCallout;
extern WfpCalloutDescriptor g_AleRecvDisconnectV4Callout, g_AleRecvDisconnectV6Callout;
extern WfpCalloutDescriptor g_AleConnectDisconnectV4Callout, g_AleConnectDisconnectV6Callout;

// What the rest of the driver reads while the layers are up; null (zero) while they are down.
struct WFP_LAYERS {
  HANDLE engineHandle;
  HANDLE injectionHandle;     // transport injection
  HANDLE macInjectionHandle;  // layer 2, only with the MAC-frame layers
  PNDIS_GENERIC_OBJECT ndisGenericObject;
  NDIS_HANDLE netBufferListPool;
  NDIS_HANDLE netBufferPool;
  WfpSublayerEntry sublayers[estCount];
};
extern WFP_LAYERS gWFPLayers;

// Builds everything; on a failure logs it, tears down what was built and returns the status.
NTSTATUS WFPLayersInitialize();
// Tears down for an engine stop: busy callouts are retried ten times, 200 ms apart, then left
// registered (the next build retries them). Tolerates a half-built or never-built state.
void WFPLayersCleanup();
// Tears down for unload: busy callouts are retried 200 ms apart until every one is unregistered,
// since the driver's routines must not outlive its image.
void WFPLayersCleanupForUnload();

NTSTATUS RegisterCallouts();
void UnregisterCallouts();
NTSTATUS RegisterCallout(WfpCalloutDescriptor* descriptor);
NTSTATUS UnregisterCallout(WfpCalloutDescriptor* descriptor);

// Filters on the driver's engine session, also per connection. WFPDeleteFilter does nothing for a
// null pointer or a zero id, clears the id before deleting, and only logs a failure.
NTSTATUS WFPAddFilter(const FWPM_FILTER0* filter, UINT64* filterId);
void WFPDeleteFilter(UINT64* filterId);
// The filter record of a descriptor with the given conditions, in the descriptor's sublayer.
void FillCalloutFilter(const WfpCalloutDescriptor* descriptor, UINT32 conditionCount,
                       FWPM_FILTER_CONDITION0* conditions, FWPM_FILTER0* filter);
// Reads a sublayer by key into the caller's record (its pointers are cleared: the engine's copy is
// freed before returning).
NTSTATUS SubLayerGetByKey0(const GUID* key, FWPM_SUBLAYER0* subLayer);

NTSTATUS InitializeNDISPool();
void CleanupNDISPool();

// Waits that long (not alertable); STATUS_INVALID_LEVEL at once above APC_LEVEL.
NTSTATUS SleepMilliseconds(UINT32 milliseconds);
