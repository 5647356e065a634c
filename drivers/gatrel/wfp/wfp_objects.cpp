// The driver's objects at the filtering platform: the provider key, the callout descriptors, the
// record of what the build made, and the filter helpers the connection code shares.
//
// Kernel mode, PASSIVE_LEVEL, except where a routine says otherwise.

#include "wfp/wfp_objects.h"

#include "common/log.h"
#include "km/interlocked.h"
#include "km/status.h"
#include "wfp/layers.h"

// Zero-initialised at load. The filter helpers below read its engine handle and sublayer table, so
// both must be set up before any of those helpers runs.
WFP_LAYERS gWFPLayers = {};

// FillCalloutFilter stamps this key as the provider of every filter it builds. The const_cast
// there is needed only because FWPM_FILTER0 holds a non-const GUID pointer.
const GUID kHalvornProviderKey = {0x15a420ab, 0x9b23, 0x42b1, {0xa8, 0xc6, 0xa0, 0x47, 0xd6, 0xa6, 0xf6, 0xc5}};

namespace {

// FWPM_DISPLAY_DATA0 holds non-const WCHAR pointers. This cast lets string literals and the
// descriptors' const text fill them.
WCHAR* display_text(const WCHAR* text) { return const_cast<WCHAR*>(text); }

// A terminating callout's filter action may return a permit or block verdict. kInspection marks
// callouts whose filters only observe the traffic.
constexpr UINT32 kTerminating = FWP_ACTION_CALLOUT_TERMINATING;
constexpr UINT32 kInspection = FWP_ACTION_CALLOUT_INSPECTION;

// What a callout's descriptors share. An IPv4 and an IPv6 descriptor differ only in their name,
// layer and key, and their keys only in the last byte (0x04 and 0x06).
struct CalloutKind {
  const char* name_v4;
  // name_v6 and layer_v6 are nullptr for a callout with one descriptor. Such a kind must never be
  // given to ipv6, or its descriptor would carry a null name and layer.
  const char* name_v6;
  const GUID* layer_v4;
  const GUID* layer_v6;
  GUID key;  // the IPv4 key, or the one key of a callout without an IPv6 twin
  const WCHAR* callout_name;
  const WCHAR* callout_description;
  // These are callout registration flags. Only the two stream kinds set
  // FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW, under which the platform calls the callout only for
  // flows that carry a context.
  UINT32 flags;
  UINT32 version;
  const WCHAR* filter_name;
  const WCHAR* filter_description;
  UINT32 action;
  bool filter_at_registration;  // else its filters are added per connection
};

// Copies every shared field of the kind and replaces only the key's last byte. A kind whose
// filters are added per connection gets kWfpNoFilterAtRegistration in its flag slot. For every
// kind, the trailing fields start at nullptr, 0, estBase and 0.
WfpCalloutDescriptor descriptor(const CalloutKind& kind, const char* name, const GUID* layer, UCHAR last_key_byte) {
  GUID key = kind.key;
  key.Data4[7] = last_key_byte;
  return WfpCalloutDescriptor{name,
                              layer,
                              key,
                              kind.callout_name,
                              kind.callout_description,
                              kind.flags,
                              kind.version,
                              kind.filter_name,
                              kind.filter_description,
                              kind.action,
                              kind.filter_at_registration ? 0 : kWfpNoFilterAtRegistration,
                              nullptr,
                              0,
                              estBase,
                              0};
}

WfpCalloutDescriptor ipv4(const CalloutKind& kind) {
  // Writes the key's own last byte back, so the key passes unchanged. For example,
  // kOutboundMACFrame's key ends 0x6e and keeps that byte, which is how a single-descriptor kind
  // gets its one key.
  return descriptor(kind, kind.name_v4, kind.layer_v4, kind.key.Data4[7]);
}
// Forces the last byte to 0x06. kStream's key ends 0x04, so its V6 key matches the V4 key in the
// first fifteen bytes and differs only in the sixteenth.
WfpCalloutDescriptor ipv6(const CalloutKind& kind) { return descriptor(kind, kind.name_v6, kind.layer_v6, 0x06); }

constexpr CalloutKind kEndpointClosure = {
    "ALE_ENDPOINT_CLOSURE_V4",
    "ALE_ENDPOINT_CLOSURE_V6",
    &FWPM_LAYER_ALE_ENDPOINT_CLOSURE_V4,
    &FWPM_LAYER_ALE_ENDPOINT_CLOSURE_V6,
    {0x3c564d86, 0xaa59, 0x44f8, {0x97, 0x19, 0xdd, 0x9a, 0xeb, 0xc6, 0xa0, 0x04}},
    u"Transport Inspect ALE Classify Callout",
    u"Intercepts closed connections",
    0,
    1,
    u"Transport Inspect ALE Classify",
    u"Intercepts closed connections",
    kTerminating,
    true};
constexpr CalloutKind kResourceRelease = {
    "ALE_RESOURCE_RELEASE_V4",
    "ALE_RESOURCE_RELEASE_V6",
    &FWPM_LAYER_ALE_RESOURCE_RELEASE_V4,
    &FWPM_LAYER_ALE_RESOURCE_RELEASE_V6,
    {0x1171b49a, 0x6083, 0x4414, {0xa9, 0x97, 0xaf, 0x65, 0xaf, 0xe1, 0x04, 0x04}},
    u"Halvorn ALE Resource Release Callout",
    u"Halvorn ALE Resource Release Callout",
    0,
    0,
    u"Halvorn ALE Resource Release Filter",
    u"Halvorn ALE Resource Release Filter",
    kInspection,
    true};
constexpr CalloutKind kResourceAssignment = {
    "ALE_RESOURCE_ASSIGNMENT_V4",
    "ALE_RESOURCE_ASSIGNMENT_V6",
    &FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V4,
    &FWPM_LAYER_ALE_RESOURCE_ASSIGNMENT_V6,
    {0x2dcc7555, 0xfb0c, 0x4657, {0x90, 0x66, 0xfa, 0xae, 0x21, 0xf2, 0xf6, 0x04}},
    u"Halvorn ALE Resource Assignment Callout",
    u"Halvorn ALE Resource Assignment Callout",
    0,
    0,
    u"Halvorn ALE Resource Assignment Filter",
    u"Halvorn ALE Resource Assignment Filter",
    kInspection,
    true};
constexpr CalloutKind kAuthConnect = {"ALE_AUTH_CONNECT_V4",
                                      "ALE_AUTH_CONNECT_V6",
                                      &FWPM_LAYER_ALE_AUTH_CONNECT_V4,
                                      &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
                                      {0x43f82d66, 0x8a7e, 0x4f40, {0x91, 0xdc, 0xfe, 0x62, 0x64, 0xf1, 0xdb, 0x04}},
                                      u"Transport Inspect ALE Classify Callout",
                                      u"Intercepts outbound connect attempts",
                                      0,
                                      0,
                                      u"Transport Inspect ALE Classify",
                                      u"Intercepts outbound connect attempts",
                                      kTerminating,
                                      true};
constexpr CalloutKind kRecvAccept = {"ALE_AUTH_RECV_ACCEPT_V4",
                                     "ALE_AUTH_RECV_ACCEPT_V6",
                                     &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
                                     &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
                                     {0xbfdaf2d1, 0x281a, 0x4681, {0x97, 0x57, 0x84, 0x4a, 0x36, 0x4f, 0x03, 0x04}},
                                     u"Transport Inspect ALE Classify Callout",
                                     u"Intercepts inbound connect attempts",
                                     0,
                                     0,
                                     u"Transport Inspect ALE Classify",
                                     u"Intercepts inbound connect attempts",
                                     kTerminating,
                                     true};
// A single-family kind. Only ipv4 is applied to this one and to both MAC-frame kinds, so their
// null V6 name and layer are never read.
constexpr CalloutKind kOutboundIPPacket = {
    "OUTBOUND_IPPACKET_V4",
    nullptr,
    &FWPM_LAYER_OUTBOUND_IPPACKET_V4,
    nullptr,
    {0xbafe8f19, 0x8026, 0x481f, {0x93, 0x89, 0xc7, 0xa0, 0x0e, 0x34, 0x2e, 0x04}},
    u"IPPacket Inspect Callout",
    u"Intercepts outgoing IP packets",
    0,
    0,
    u"IP Packets Inspect Filter (Outbound)",
    u"Intercepts outgoing IP packets",
    kInspection,
    true};
constexpr CalloutKind kOutboundMACFrame = {
    "OUTBOUND_MAC_FRAME",
    nullptr,
    &FWPM_LAYER_OUTBOUND_MAC_FRAME_NATIVE,
    nullptr,
    {0x1952fc3e, 0x5053, 0x7630, {0x4f, 0x7c, 0x30, 0x54, 0x24, 0x6b, 0x59, 0x6e}},
    u"MAC Frame Inspect Callout",
    u"Intercepts outgoing MAC frames",
    0,
    0,
    u"MAC Frame Inspect Filter (Outbound)",
    u"Intercepts outgoing MAC frames",
    kTerminating,
    true};
constexpr CalloutKind kInboundMACFrame = {
    "INBOUND_MAC_FRAME",
    nullptr,
    &FWPM_LAYER_INBOUND_MAC_FRAME_NATIVE,
    nullptr,
    {0x2df58850, 0xff96, 0x415f, {0x8d, 0xbc, 0x57, 0x94, 0x1e, 0x6c, 0x40, 0x6e}},
    u"MAC Frame Inspect Callout",
    u"Intercepts incoming MAC frames",
    0,
    0,
    u"MAC Frame Inspect Filter (Inbound)",
    u"Intercepts incoming MAC frames",
    kTerminating,
    true};
constexpr CalloutKind kFlowEstablished = {
    "ALE_FLOW_ESTABLISHED_V4",
    "ALE_FLOW_ESTABLISHED_V6",
    &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4,
    &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6,
    {0xe32b6c17, 0x5042, 0x4b7e, {0x81, 0x3f, 0x8f, 0xa1, 0xff, 0xe0, 0xd8, 0x04}},
    u"Flow Established Callout",
    u"Halvorn - Flow Established Callout",
    0,
    0,
    u"Flow Established Layer Filter",
    u"Halvorn - Flow Established Layer Filter",
    kInspection,
    true};
constexpr CalloutKind kStream = {"STREAM_V4",
                                 "STREAM_V6",
                                 &FWPM_LAYER_STREAM_V4,
                                 &FWPM_LAYER_STREAM_V6,
                                 {0x4ba92a60, 0xf54f, 0x4449, {0x97, 0x38, 0xc3, 0xc0, 0xab, 0xb4, 0x1e, 0x04}},
                                 u"Stream Callout",
                                 u"Halvorn - Stream Callout",
                                 FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW,
                                 0,
                                 u"Stream Layer Filter",
                                 u"Halvorn - Stream Layer Filter",
                                 kInspection,
                                 true};
// Uses the same stream layers as kStream but has its own key and a terminating action. The result
// is two separate callouts at each stream layer, one inspecting and one able to decide.
constexpr CalloutKind kStreamInspection = {
    "STREAM_INSPECTION_V4",
    "STREAM_INSPECTION_V6",
    &FWPM_LAYER_STREAM_V4,
    &FWPM_LAYER_STREAM_V6,
    {0xf0ebb044, 0xce0e, 0x4183, {0xb4, 0x86, 0x9f, 0x56, 0x69, 0xc5, 0x7b, 0x04}},
    u"Stream Inspection Callout",
    u"Halvorn - Stream Inspection Callout",
    FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW,
    0,
    u"Stream Inspection Layer Filter",
    u"Halvorn - Stream Inspection Layer Filter",
    kTerminating,
    true};
// The disconnect callouts' filters are added per connection, with conditions that make them
// outrank the general ALE filters of the same layers.
constexpr CalloutKind kRecvDisconnect = {"ALE_RECV_DISCONNECTION_V4",
                                         "ALE_RECV_DISCONNECTION_V6",
                                         &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4,
                                         &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
                                         {0x96dc32aa, 0x99ce, 0x46ef, {0xba, 0x13, 0x55, 0x99, 0x07, 0xc0, 0xf2, 0x04}},
                                         u"Transport Inspect ALE Classify Callout",
                                         u"Intercepts inbound connect attempts",
                                         0,
                                         0,
                                         u"Connection disconnection filter",
                                         u"Checking if connection should be disconnected",
                                         kTerminating,
                                         false};
// Shares the ALE connect layers with kAuthConnect. Like kRecvDisconnect, it differs from its
// general twin only in key, filter texts and the false last field, which gives its descriptors
// kWfpNoFilterAtRegistration.
constexpr CalloutKind kConnectDisconnect = {
    "ALE_CONNECT_DISCONNECTION_V4",
    "ALE_CONNECT_DISCONNECTION_V6",
    &FWPM_LAYER_ALE_AUTH_CONNECT_V4,
    &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
    {0x9b575ffa, 0xf748, 0x4a98, {0xb0, 0x6f, 0xbd, 0xdd, 0xef, 0x3a, 0x6a, 0x04}},
    u"Transport Inspect ALE Classify Callout",
    u"Intercepts outbound connect attempts",
    0,
    0,
    u"Connection disconnection filter",
    u"Checking if connection should be disconnected",
    kTerminating,
    false};

}  // namespace

// Each global is built from its constexpr kind during dynamic initialisation. The descriptors stay
// mutable because UnregisterCallout writes their calloutId.
WfpCalloutDescriptor g_AleEndpointClosureV4Callout = ipv4(kEndpointClosure);
WfpCalloutDescriptor g_AleEndpointClosureV6Callout = ipv6(kEndpointClosure);
WfpCalloutDescriptor g_AleResourceReleaseV4Callout = ipv4(kResourceRelease);
WfpCalloutDescriptor g_AleResourceReleaseV6Callout = ipv6(kResourceRelease);
WfpCalloutDescriptor g_AleResourceAssignmentV4Callout = ipv4(kResourceAssignment);
WfpCalloutDescriptor g_AleResourceAssignmentV6Callout = ipv6(kResourceAssignment);
WfpCalloutDescriptor g_AleAuthConnectV4Callout = ipv4(kAuthConnect);
WfpCalloutDescriptor g_AleAuthConnectV6Callout = ipv6(kAuthConnect);
WfpCalloutDescriptor g_AleRecvAcceptV4Callout = ipv4(kRecvAccept);
WfpCalloutDescriptor g_AleRecvAcceptV6Callout = ipv6(kRecvAccept);
WfpCalloutDescriptor g_OutboundIPPacketV4Callout = ipv4(kOutboundIPPacket);
WfpCalloutDescriptor g_OutboundMACFrameNativeCallout = ipv4(kOutboundMACFrame);
WfpCalloutDescriptor g_InboundMACFrameNativeCallout = ipv4(kInboundMACFrame);
WfpCalloutDescriptor g_FlowEstablishedV4Callout = ipv4(kFlowEstablished);
WfpCalloutDescriptor g_FlowEstablishedV6Callout = ipv6(kFlowEstablished);
WfpCalloutDescriptor g_StreamV4Callout = ipv4(kStream);
WfpCalloutDescriptor g_StreamV6Callout = ipv6(kStream);
WfpCalloutDescriptor g_StreamV4InspectionCallout = ipv4(kStreamInspection);
WfpCalloutDescriptor g_StreamV6InspectionCallout = ipv6(kStreamInspection);
WfpCalloutDescriptor g_AleRecvDisconnectV4Callout = ipv4(kRecvDisconnect);
WfpCalloutDescriptor g_AleRecvDisconnectV6Callout = ipv6(kRecvDisconnect);
WfpCalloutDescriptor g_AleConnectDisconnectV4Callout = ipv4(kConnectDisconnect);
WfpCalloutDescriptor g_AleConnectDisconnectV6Callout = ipv6(kConnectDisconnect);

// Unregisters the callout and clears its stored id.
NTSTATUS UnregisterCallout(WfpCalloutDescriptor* descriptor) {
  // Takes the id with one atomic swap to 0. Among concurrent callers only one gets the non-zero id
  // and unregisters; every other caller, and any call that finds 0, returns STATUS_SUCCESS at
  // once.
  LONG id = InterlockedExchange(&descriptor->calloutId, 0);
  if (id == 0) return STATUS_SUCCESS;
  NTSTATUS status = FwpsCalloutUnregisterById0(static_cast<UINT32>(id));
  // Any failure other than STATUS_DEVICE_BUSY leaves the stored id at 0 and is only logged and
  // returned, so a later call on this descriptor returns STATUS_SUCCESS without calling the
  // platform.
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsCalloutUnregisterById0", status);
    // The platform still has work of the callout in hand: a later attempt tries again.
    if (status == STATUS_DEVICE_BUSY) InterlockedExchange(&descriptor->calloutId, id);
  }
  return status;
}

// ---- Filters

NTSTATUS WFPAddFilter(const FWPM_FILTER0* filter, UINT64* filterId) {
  // Adds the filter at the engine held in gWFPLayers, with no security descriptor. On success the
  // platform writes the new id to filterId, which WFPDeleteFilter later consumes.
  NTSTATUS status = FwpmFilterAdd0(gWFPLayers.engineHandle, filter, nullptr, filterId);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpmFilterAdd0", status);
  return status;
}

void WFPDeleteFilter(UINT64* filterId) {
  // A null pointer or an id of 0 means there is no filter, so repeating the call on the same id is
  // harmless.
  if (filterId == nullptr || *filterId == 0) return;
  // The caller's id is cleared before the delete call, so it reads 0 afterwards even when the
  // delete fails and the failure is only logged. For example, an id of 42 is deleted once, and a
  // second call finds 0 and returns.
  UINT64 id = *filterId;
  *filterId = 0;
  NTSTATUS status = FwpmFilterDeleteById0(gWFPLayers.engineHandle, id);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpmFilterDeleteById0", status);
}

// Builds a filter for a descriptor's callout. It resets the whole filter first, so every field not
// assigned here, such as the flags and the filter key, is zero.
void FillCalloutFilter(const WfpCalloutDescriptor* descriptor, UINT32 conditionCount,
                       FWPM_FILTER_CONDITION0* conditions, FWPM_FILTER0* filter) {
  *filter = {};
  filter->displayData.name = display_text(descriptor->filterName);
  filter->displayData.description = display_text(descriptor->filterDescription);
  filter->providerKey = const_cast<GUID*>(&kHalvornProviderKey);
  filter->layerKey = *descriptor->layerKey;
  // sublayerIndex must index an existing entry of gWFPLayers.sublayers; nothing here checks its
  // range.
  filter->subLayerKey = gWFPLayers.sublayers[descriptor->sublayerIndex].key;
  // FWP_EMPTY leaves the filter's weight for the platform to assign within the sublayer.
  filter->weight.type = FWP_EMPTY;
  filter->numFilterConditions = conditionCount;
  // The filter points at the caller's conditions array rather than holding a copy. That array must
  // therefore outlive the WFPAddFilter call that uses this filter.
  filter->filterCondition = conditions;
  // The action type and callout key both come from the descriptor, so a matching packet reaches
  // the callout registered under that same key.
  filter->action.type = descriptor->filterActionType;
  filter->action.calloutKey = descriptor->calloutKey;
  filter->rawContext = descriptor->filterRawContext;
}

// Hands back a value copy of the sublayer with every pointer field cleared. On failure *subLayer
// is left exactly as the caller passed it.
NTSTATUS SubLayerGetByKey0(const GUID* key, FWPM_SUBLAYER0* subLayer) {
  FWPM_SUBLAYER0* copy = nullptr;
  NTSTATUS status = FwpmSubLayerGetByKey0(gWFPLayers.engineHandle, key, &copy);
  if (!NT_SUCCESS(status)) return status;
  *subLayer = *copy;
  // The copy's pointers lead into the block freed below.
  subLayer->displayData = {};
  subLayer->providerKey = nullptr;
  subLayer->providerData = {};
  // Releases the platform's block. The key, flags and weight survive in *subLayer because they
  // were copied by value.
  FwpmFreeMemory0(reinterpret_cast<void**>(&copy));
  return STATUS_SUCCESS;
}
