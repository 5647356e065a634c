// The driver's objects at the filtering platform as the rest of the driver reads them: the
// provider, the sublayers, the callout descriptors with their run-time ids, the engine session,
// injection handles and NDIS pools (gWFPLayers), and the filters added on the engine session, per
// connection too. The driver's composition (core/wfp_layers.h) builds and tears them down.
//
// Kernel mode. Callout ids are read by classify routines at up to DISPATCH_LEVEL and change only by
// interlocked exchange; the filter helpers run at PASSIVE_LEVEL.
#pragma once

#include "km/types.h"
#include "ndis/ndis.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"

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
  UINT32 version;  // 0 or 1: the routine table its registration uses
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

// The driver's callouts, IPv4 and IPv6 beside each other. The routines each registers with are
// the composition's (core/wfp_layers.cpp).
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

// Unregisters the descriptor's callout when it holds an id. An id the platform refuses with
// STATUS_DEVICE_BUSY is kept for a later attempt.
NTSTATUS UnregisterCallout(WfpCalloutDescriptor* descriptor);
