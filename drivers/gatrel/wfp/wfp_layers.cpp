// The driver's objects at the filtering platform: build (WFPLayersInitialize) and teardown
// (WFPLayersCleanup), the callout descriptors, and the filter helpers the connection code shares.
//
// Kernel mode, PASSIVE_LEVEL, except where a routine says otherwise.

#include "wfp/wfp_layers.h"

#include "ale/ale_callouts.h"
#include "ale/ale_pending.h"
#include "common/log.h"
#include "connections/connection_lists.h"
#include "connections/flow_layers.h"
#include "connections/force_disconnect_layers.h"
#include "core/wfp_driver.h"
#include "core/wfp_driver_settings.h"
#include "endpoints/endpoint_owners.h"
#include "endpoints/nsi_monitor.h"
#include "ip_packets/ip_packet_layers.h"
#include "km/dispatcher.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "support/library_extensions.h"
#include "wfp/callout_routines.h"
#include "wfp/injection.h"
#include "wfp/layers.h"
#include "wfp/wfp_v1_support.h"

// Zero at load: every handle and pool pointer is null until WFPLayersInitialize sets it, and each
// teardown step checks for null, so cleanup after a partial build frees only what exists.
WFP_LAYERS gWFPLayers = {};

// Named by the provider record, by every sublayer and by every filter this file adds.
const GUID kHalvornProviderKey = {0x15a420ab, 0x9b23, 0x42b1, {0xa8, 0xc6, 0xa0, 0x47, 0xd6, 0xa6, 0xf6, 0xc5}};

namespace {

// Each callout kind keeps a record of its own, so that a module replaces only its kind's routines.
constexpr WfpCalloutRoutines kEndpointClosureRoutines = {nullptr, nullptr, HvALEEndpointClosureClassify,
                                                         HvALEEndpointClosureNotify, nullptr};
constexpr WfpCalloutRoutines kResourceReleaseRoutines = {HvALEResourceReleaseClassify, HvALEResourceReleaseNotify,
                                                         nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kResourceAssignRoutines = {HvALEResourceAssignClassify, HvALEResourceAssignNotify,
                                                        nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kConnectRoutines = {HvALEConnectClassify, HvALEConnectNotify, nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kRecvAcceptRoutines = {HvALERecvAcceptClassify, HvALERecvAcceptNotify, nullptr, nullptr,
                                                    nullptr};
constexpr WfpCalloutRoutines kIPPacketRoutines = {HvIPPacketClassifyOutboundV4, HvIPPacketNotify, nullptr, nullptr,
                                                  nullptr};
// Interim until the MAC-frame module arrives (wfp/callout_routines.h).
constexpr WfpCalloutRoutines kMACFrameRoutines = {HvInterimClassify0, HvInterimNotify0, nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kFlowEstablishedRoutines = {HvFlowEstablishedCalloutClassify,
                                                         HvFlowEstablishedCalloutNotify, nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kStreamRoutines = {HvStreamCalloutClassify, HvStreamCalloutNotify, nullptr, nullptr,
                                                HvStreamCalloutFlowDeletion};
// Shares the stream kind's notify routine but keeps its own classify and last-slot routines.
constexpr WfpCalloutRoutines kStreamInspectionRoutines = {HvStreamInspectionCalloutClassify, HvStreamCalloutNotify,
                                                          nullptr, nullptr, HvStreamInspectionCalloutFlowDeletion};
constexpr WfpCalloutRoutines kRecvDisconnectRoutines = {HvALERecvDisconnectClassify, HvALEDisconnectNotify, nullptr,
                                                        nullptr, nullptr};
// Both disconnect kinds share one notify routine.
constexpr WfpCalloutRoutines kConnectDisconnectRoutines = {HvALEConnectDisconnectClassify, HvALEDisconnectNotify,
                                                           nullptr, nullptr, nullptr};

// Filter actions: a terminating callout decides permit or block, an inspection callout only looks
// and leaves the decision to other filters.
constexpr UINT32 kTerminating = FWP_ACTION_CALLOUT_TERMINATING;
constexpr UINT32 kInspection = FWP_ACTION_CALLOUT_INSPECTION;

// What a callout's descriptors share. An IPv4 and an IPv6 descriptor differ only in their name,
// layer and key, and their keys only in the last byte (0x04 and 0x06).
struct CalloutKind {
  const char* name_v4;
  const char* name_v6;
  const GUID* layer_v4;
  const GUID* layer_v6;
  GUID key;  // the IPv4 key, or the one key of a callout without an IPv6 twin
  const WCHAR* callout_name;
  const WCHAR* callout_description;
  UINT32 flags;
  // 0 or 1: register_runtime_callout picks FwpsCalloutRegister0 or the looked-up
  // FwpsCalloutRegister1 by it.
  UINT32 version;
  const WfpCalloutRoutines* routines;
  const WCHAR* filter_name;
  const WCHAR* filter_description;
  UINT32 action;
  bool filter_at_registration;  // else its filters are added per connection
};

// Builds one descriptor: the kind's key with Data4[7] replaced, condition count 0 for one filter
// at registration or kWfpNoFilterAtRegistration for none, no condition list, raw context 0, the
// estBase sublayer and callout id 0, meaning not registered. For example the auth-connect key
// ending 0x04 gives the IPv6 key ending 0x06.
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
                              kind.routines,
                              kind.filter_name,
                              kind.filter_description,
                              kind.action,
                              kind.filter_at_registration ? 0 : kWfpNoFilterAtRegistration,
                              nullptr,
                              0,
                              estBase,
                              0};
}

// Passes the key's own last byte back, so the IPv4 descriptor and each single-key kind (the
// outbound IP packet and the MAC-frame pair) keep the key exactly as written.
WfpCalloutDescriptor ipv4(const CalloutKind& kind) {
  return descriptor(kind, kind.name_v4, kind.layer_v4, kind.key.Data4[7]);
}
// Used only for kinds that give an IPv6 name and layer; kinds with null ones get no IPv6
// descriptor.
WfpCalloutDescriptor ipv6(const CalloutKind& kind) { return descriptor(kind, kind.name_v6, kind.layer_v6, 0x06); }

// Version 1: registered only through the looked-up FwpsCalloutRegister1, and skipped when the
// version-1 group was not found (RegisterRule::kWithVersion1).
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
    &kEndpointClosureRoutines,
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
    &kResourceReleaseRoutines,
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
    &kResourceAssignRoutines,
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
                                      &kConnectRoutines,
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
                                     &kRecvAcceptRoutines,
                                     u"Transport Inspect ALE Classify",
                                     u"Intercepts inbound connect attempts",
                                     kTerminating,
                                     true};
// No IPv6 twin: the null IPv6 name and layer are never read, since only ipv4() is applied to this
// kind.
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
    &kIPPacketRoutines,
    u"IP Packets Inspect Filter (Outbound)",
    u"Intercepts outgoing IP packets",
    kInspection,
    true};
// The MAC-frame kinds each have a key of their own and the interim routines; they register only
// when UseMACFrameLayers is set.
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
    &kMACFrameRoutines,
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
    &kMACFrameRoutines,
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
    &kFlowEstablishedRoutines,
    u"Flow Established Layer Filter",
    u"Halvorn - Flow Established Layer Filter",
    kInspection,
    true};
// FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW makes the platform call this callout only for flows that
// carry a context associated with it.
constexpr CalloutKind kStream = {"STREAM_V4",
                                 "STREAM_V6",
                                 &FWPM_LAYER_STREAM_V4,
                                 &FWPM_LAYER_STREAM_V6,
                                 {0x4ba92a60, 0xf54f, 0x4449, {0x97, 0x38, 0xc3, 0xc0, 0xab, 0xb4, 0x1e, 0x04}},
                                 u"Stream Callout",
                                 u"Halvorn - Stream Callout",
                                 FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW,
                                 0,
                                 &kStreamRoutines,
                                 u"Stream Layer Filter",
                                 u"Halvorn - Stream Layer Filter",
                                 kInspection,
                                 true};
// Same layers as kStream but its own key and a terminating action, so this one decides while
// kStream only inspects.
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
    &kStreamInspectionRoutines,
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
                                         &kRecvDisconnectRoutines,
                                         u"Connection disconnection filter",
                                         u"Checking if connection should be disconnected",
                                         kTerminating,
                                         false};
// Auth-connect twin of kRecvDisconnect: the same layers as kAuthConnect, a different key, and
// filters added per connection.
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
    &kConnectDisconnectRoutines,
    u"Connection disconnection filter",
    u"Checking if connection should be disconnected",
    kTerminating,
    false};

}  // namespace

// Built at static initialization from the kinds; each starts with callout id 0 and no
// registration-time condition list.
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
// The MAC-frame descriptors go through ipv4() because it keeps the kind's key, first name and
// first layer as they are.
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

namespace {

// ---- Registration

// How a failed registration counts, and when a callout is registered at all.
enum class RegisterRule {
  // A failure aborts the build.
  kFatal,
  kWithVersion1,        // only with the version-1 routines; fatal
  kLoggedOnly,          // only logged; the IPv4 one may be replaced by the endpoint-table monitor
  kWithMacFrameLayers,  // only with the MAC-frame layers; fatal
};

// One row of kRegisterOrder: the descriptor and how its registration is judged.
struct RegisterStep {
  WfpCalloutDescriptor* descriptor;
  RegisterRule rule;
};

// Registration order; the packet-level line follows the MAC-frame pair, registered or not.
const RegisterStep kRegisterOrder[] = {
    {&g_AleEndpointClosureV4Callout, RegisterRule::kWithVersion1},
    {&g_AleEndpointClosureV6Callout, RegisterRule::kWithVersion1},
    {&g_AleResourceReleaseV6Callout, RegisterRule::kLoggedOnly},
    {&g_AleResourceReleaseV4Callout, RegisterRule::kLoggedOnly},
    {&g_AleResourceAssignmentV4Callout, RegisterRule::kFatal},
    {&g_AleResourceAssignmentV6Callout, RegisterRule::kFatal},
    {&g_AleAuthConnectV4Callout, RegisterRule::kFatal},
    {&g_AleAuthConnectV6Callout, RegisterRule::kFatal},
    {&g_AleRecvAcceptV4Callout, RegisterRule::kFatal},
    {&g_AleRecvAcceptV6Callout, RegisterRule::kFatal},
    {&g_OutboundIPPacketV4Callout, RegisterRule::kFatal},
    {&g_OutboundMACFrameNativeCallout, RegisterRule::kWithMacFrameLayers},
    {&g_InboundMACFrameNativeCallout, RegisterRule::kWithMacFrameLayers},
    {&g_FlowEstablishedV4Callout, RegisterRule::kFatal},
    {&g_FlowEstablishedV6Callout, RegisterRule::kFatal},
    {&g_StreamV4Callout, RegisterRule::kFatal},
    {&g_StreamV6Callout, RegisterRule::kFatal},
    {&g_StreamV4InspectionCallout, RegisterRule::kFatal},
    {&g_StreamV6InspectionCallout, RegisterRule::kFatal},
    {&g_AleRecvDisconnectV4Callout, RegisterRule::kFatal},
    {&g_AleRecvDisconnectV6Callout, RegisterRule::kFatal},
    {&g_AleConnectDisconnectV4Callout, RegisterRule::kFatal},
    {&g_AleConnectDisconnectV6Callout, RegisterRule::kFatal},
};

// Unregistration order, with the names the failure lines use. The endpoint-closure pair is not
// here: it goes last, once the others are gone (UnregisterCallouts).
struct UnregisterStep {
  WfpCalloutDescriptor* descriptor;
  // The name in the failure line; the two stream inspection rows use names that differ from their
  // descriptors' own.
  const char* name;
};
// The resource pairs come after all the others here; the endpoint-closure pair is in
// kUnregisterLast.
const UnregisterStep kUnregisterOrder[] = {
    {&g_AleAuthConnectV4Callout, "ALE_AUTH_CONNECT_V4"},
    {&g_AleAuthConnectV6Callout, "ALE_AUTH_CONNECT_V6"},
    {&g_AleRecvAcceptV4Callout, "ALE_AUTH_RECV_ACCEPT_V4"},
    {&g_AleRecvAcceptV6Callout, "ALE_AUTH_RECV_ACCEPT_V6"},
    {&g_OutboundIPPacketV4Callout, "OUTBOUND_IPPACKET_V4"},
    {&g_OutboundMACFrameNativeCallout, "OUTBOUND_MAC_FRAME"},
    {&g_InboundMACFrameNativeCallout, "INBOUND_MAC_FRAME"},
    {&g_StreamV4Callout, "STREAM_V4"},
    {&g_StreamV6Callout, "STREAM_V6"},
    {&g_StreamV4InspectionCallout, "STREAM_V4_TRAFFIC_INSPECTION"},
    {&g_StreamV6InspectionCallout, "STREAM_V6_TRAFFIC_INSPECTION"},
    {&g_FlowEstablishedV4Callout, "ALE_FLOW_ESTABLISHED_V4"},
    {&g_FlowEstablishedV6Callout, "ALE_FLOW_ESTABLISHED_V6"},
    {&g_AleRecvDisconnectV4Callout, "ALE_RECV_DISCONNECTION_V4"},
    {&g_AleRecvDisconnectV6Callout, "ALE_RECV_DISCONNECTION_V6"},
    {&g_AleConnectDisconnectV4Callout, "ALE_CONNECT_DISCONNECTION_V4"},
    {&g_AleConnectDisconnectV6Callout, "ALE_CONNECT_DISCONNECTION_V6"},
    {&g_AleResourceAssignmentV4Callout, "ALE_RESOURCE_ASSIGNMENT_V4"},
    {&g_AleResourceAssignmentV6Callout, "ALE_RESOURCE_ASSIGNMENT_V6"},
    {&g_AleResourceReleaseV4Callout, "ALE_RESOURCE_RELEASE_V4"},
    {&g_AleResourceReleaseV6Callout, "ALE_RESOURCE_RELEASE_V6"},
};
// Tried only once no callout of kUnregisterOrder is busy, or from the last counted attempt on.
const UnregisterStep kUnregisterLast[] = {
    {&g_AleEndpointClosureV4Callout, "ALE_ENDPOINT_CLOSURE_V4"},
    {&g_AleEndpointClosureV6Callout, "ALE_ENDPOINT_CLOSURE_V6"},
};

// Attempts an engine stop gives busy callouts, 200 ms apart: about two seconds.
constexpr ULONG kUnregisterAttempts = 10;
// 10 attempts x 200 ms give about 2 s of waiting before a teardown that is not an unload gives up.
constexpr UINT32 kUnregisterRetryMs = 200;

// The sublayers, in the order they are added: each added one outweighs the one before.
struct SublayerStep {
  WfpSublayerIndex index;
  // A format with one %u, filled with the weight the engine stored.
  const char* detected_line;
};
// Trace: the higher-priority sublayer is added with weight 0, then estBase with the weight the
// engine stored before it plus one, then the lower-priority one plus one again; weights stored as
// given come out as 0, 1 and 2.
const SublayerStep kSublayerOrder[] = {
    {estBaseHigherPriority, "Detected TL_INSPECT_SUBLAYER_HI_PRIORITY (estBaseHigherPriority) weight: %u"},
    {estBase, "Detected TL_INSPECT_SUBLAYER (estBase) weight: %u"},
    {estBaseLowerPriority, "Detected TL_INSPECT_SUBLAYER_LOW_PRIORITY (estBaseLowerPriority) weight: %u"},
};

// Indexed by WfpSublayerIndex, not by the adding order; the weight 0 here is replaced by the
// stored weight in add_sublayers.
constexpr WfpSublayerEntry kSublayerKeys[estCount] = {
    {{0x901f5e39, 0xd2a7, 0x460b, {0x87, 0x48, 0x00, 0x16, 0x43, 0xad, 0xbf, 0x2a}}, 0},
    {{0x5f781012, 0x47c4, 0x4ad9, {0x98, 0x6d, 0x50, 0x9d, 0x42, 0x71, 0xfc, 0x22}}, 0},
    {{0x8850f3a3, 0xeab7, 0x4d0d, {0xb4, 0x03, 0x60, 0xd6, 0xf1, 0x53, 0x5f, 0xd5}}, 0},
};

// The engine's records take non-const WCHAR pointers; the cast only fits the type, and the engine
// reads the text during the call.
WCHAR* display_text(const WCHAR* text) { return const_cast<WCHAR*>(text); }

// The engine reads these records only during the call.
NTSTATUS add_provider() {
  FWPM_PROVIDER0 provider = {};
  provider.providerKey = kHalvornProviderKey;
  provider.displayData.name = display_text(u"Halvorn");
  provider.displayData.description = display_text(u"Halvorn Tellmark WFP Provider");
  provider.serviceName = display_text(u"Gatrel");
  // Runs inside the transaction RegisterCallouts began; with the dynamic session the provider goes
  // when the engine handle closes.
  NTSTATUS status = FwpmProviderAdd0(gWFPLayers.engineHandle, &provider, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpmProviderAdd0", status);
  return status;
}

NTSTATUS add_sublayers() {
  UINT16 weight = 0;
  for (const SublayerStep& step : kSublayerOrder) {
    // The key is copied into gWFPLayers before the add, so FillCalloutFilter can find it by index
    // later.
    WfpSublayerEntry& entry = gWFPLayers.sublayers[step.index];
    entry = kSublayerKeys[step.index];
    FWPM_SUBLAYER0 sublayer = {};
    sublayer.subLayerKey = entry.key;
    sublayer.displayData.name = display_text(u"Inspect Sub-Layer");
    sublayer.displayData.description = display_text(u"Sub-Layer for use by Halvorn callouts");
    sublayer.providerKey = const_cast<GUID*>(&kHalvornProviderKey);
    sublayer.weight = weight;
    NTSTATUS status = FwpmSubLayerAdd0(gWFPLayers.engineHandle, &sublayer, nullptr);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("FwpmSubLayerAdd0", status);
      return status;
    }
    FWPM_SUBLAYER0 stored = {};
    // The weight is read back as the engine stored it; it is kept in the entry and the next
    // sublayer is given one more.
    status = SubLayerGetByKey0(&entry.key, &stored);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("SubLayerGetByKey0", status);
      return status;
    }
    entry.weight = stored.weight;
    LOG_DBG(step.detected_line, static_cast<unsigned>(stored.weight));
    weight = static_cast<UINT16>(stored.weight + 1);
  }
  return STATUS_SUCCESS;
}

// Provider and sublayers in one transaction, so that a failure leaves neither.
NTSTATUS add_provider_and_sublayers() {
  // Any failure, the commit's included, aborts the transaction begun in RegisterCallouts; only a
  // commit that succeeds keeps the provider and the sublayers.
  NTSTATUS status = add_provider();
  if (NT_SUCCESS(status)) status = add_sublayers();
  if (NT_SUCCESS(status)) {
    status = FwpmTransactionCommit0(gWFPLayers.engineHandle);
    if (!NT_SUCCESS(status)) LOG_FAILED("FwpmTransactionCommit0", status);
  }
  if (!NT_SUCCESS(status)) FwpmTransactionAbort0(gWFPLayers.engineHandle);
  return status;
}

NTSTATUS register_runtime_callout(const WfpCalloutDescriptor* descriptor, UINT32* id) {
  // Version 0 goes straight to FwpsCalloutRegister0 and version 1 only through the looked-up
  // pointer. Any other version gives STATUS_NOT_IMPLEMENTED without a log line; version 1 without
  // the look-up also gives STATUS_NOT_IMPLEMENTED, logged as a FwpsCalloutRegister1 failure.
  const WfpCalloutRoutines& routines = *descriptor->routines;
  if (descriptor->version == 0) {
    // The flow-delete routine is the same field for both versions.
    FWPS_CALLOUT0 callout = {descriptor->calloutKey, descriptor->calloutFlags, routines.classify0, routines.notify0,
                             routines.flowDelete};
    NTSTATUS status = FwpsCalloutRegister0(gWfpDeviceObject, &callout, id);
    if (!NT_SUCCESS(status)) LOG_FAILED("FwpsCalloutRegister0", status);
    return status;
  }
  if (descriptor->version != 1) return STATUS_NOT_IMPLEMENTED;
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  if (gWFPv1Support.initialized && gWFPv1Support.v1Available && gWFPv1Support.FwpsCalloutRegister1 != nullptr) {
    FWPS_CALLOUT1 callout = {descriptor->calloutKey, descriptor->calloutFlags, routines.classify1, routines.notify1,
                             routines.flowDelete};
    status = gWFPv1Support.FwpsCalloutRegister1(gWfpDeviceObject, &callout, id);
  }
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpsCalloutRegister1", status);
  return status;
}

// One registration of the table, with its rule. A skipped callout succeeds.
NTSTATUS register_step(const RegisterStep& step) {
  // A skipped callout returns success before RegisterCallout, so it keeps id 0 and the build goes
  // on. kFatal, kWithVersion1 and kWithMacFrameLayers otherwise return the registration status.
  // kLoggedOnly never fails for the IPv6 resource-release callout. For the IPv4 one,
  // STATUS_FWP_LAYER_NOT_FOUND switches to the endpoint-table monitor, whose activation failure
  // does fail the build; any other result, success or failure, publishes one snapshot and
  // succeeds.
  switch (step.rule) {
    case RegisterRule::kWithVersion1:
      if (!gWFPv1Support.initialized || !gWFPv1Support.v1Available) return STATUS_SUCCESS;
      break;
    case RegisterRule::kWithMacFrameLayers:
      if (!ReadUCharNoFence(&WFPSettings.UseMACFrameLayers)) return STATUS_SUCCESS;
      break;
    case RegisterRule::kFatal:
    case RegisterRule::kLoggedOnly:
      break;
  }
  NTSTATUS status = RegisterCallout(step.descriptor);
  if (!NT_SUCCESS(status)) LOG_ERR("RegisterCallout(%s) failed: 0x%08X", step.descriptor->name, status);
  if (step.rule != RegisterRule::kLoggedOnly) return status;

  if (step.descriptor != &g_AleResourceReleaseV4Callout) return STATUS_SUCCESS;
  if (status == STATUS_FWP_LAYER_NOT_FOUND) {
    LOG_DBG("Using NSI resource monitor as ALE_RESOURCE_RELEASE_V4 replacement");
    status = ActivateNSINetMonitor();
    if (!NT_SUCCESS(status)) LOG_FAILED("ActivateNSINetMonitor", status);
    return status;
  }
  // One endpoint snapshot is published in any case, so that the endpoint owners learn the endpoints
  // that existed before: by the monitor's thread when it runs, else here.
  if (NSINetMonitorIsActive()) {
    DeferredActionsThreadKick(&daNSINetMonitor);
  } else {
    // Runs on the calling thread when the monitor is not active.
    NSINetMonitorRoutine(nullptr);
  }
  return STATUS_SUCCESS;
}

// Unregisters each callout of the steps; true when one answered STATUS_DEVICE_BUSY.
bool unregister_steps(const UnregisterStep* steps, size_t count) {
  // Every step is tried even after a failure. Only STATUS_DEVICE_BUSY counts as busy; other
  // failures are logged, and their ids, cleared by UnregisterCallout, are not retried.
  bool busy = false;
  for (size_t i = 0; i < count; ++i) {
    NTSTATUS status = UnregisterCallout(steps[i].descriptor);
    if (NT_SUCCESS(status)) continue;
    LOG_ERR("UnregisterCallout(%s) failed: 0x%08X", steps[i].name, status);
    if (status == STATUS_DEVICE_BUSY) busy = true;
  }
  return busy;
}

// Takes the table's length from its type.
template <size_t N>
bool unregister_steps(const UnregisterStep (&steps)[N]) {
  return unregister_steps(steps, N);
}

// Unregisters every callout, retrying busy ones 200 ms apart: ten attempts, or until none is left
// when the driver unloads (its routines must not outlive its image). The endpoint-closure callouts
// go last, once the others are gone or from the tenth attempt on, so that the endpoints the others
// still track are seen closing.
void unregister_callouts(bool until_all_gone) {
  // Trace with until_all_gone false and callouts busy throughout: attempts 1 to 9 retry
  // kUnregisterOrder and sleep, and attempt 10 also tries kUnregisterLast, sleeps once more and
  // leaves with callouts still registered. With until_all_gone true the loop runs on, from attempt
  // 10 trying both tables each pass, until none answers busy. The monitor is deactivated and the
  // connection lists cleaned on every pass, so both must tolerate repeated calls.
  for (ULONG attempt = 1;; ++attempt) {
    bool busy = unregister_steps(kUnregisterOrder);
    DeactivateNSINetMonitor();
    Cleanup_ConnLists();
    if (!busy || attempt >= kUnregisterAttempts) {
      if (unregister_steps(kUnregisterLast)) busy = true;
      if (!busy) break;
    }
    LOG_DBG("Callouts are busy... We will retry after timeout.");
    SleepMilliseconds(kUnregisterRetryMs);
    if (!until_all_gone && attempt >= kUnregisterAttempts) break;
  }
  // Reached whether or not callouts remain; the dynamic session's provider, sublayers, callout
  // objects and filters go with it. On failure the handle is kept.
  if (gWFPLayers.engineHandle == nullptr) return;
  LOG_DBG("Closing WFP engine");
  NTSTATUS status = FwpmEngineClose0(gWFPLayers.engineHandle);
  if (NT_SUCCESS(status)) {
    gWFPLayers.engineHandle = nullptr;
  } else {
    LOG_FAILED("FwpmEngineClose0", status);
  }
}

// Callouts a teardown that gave up left registered: a build unregisters them first, by the busy
// rule, so that a restart of the engine protects the host again. One still busy fails its
// registration ("Callout (%s) is already registered").
void unregister_leftovers() {
  // One attempt each, with no retry or wait; an id kept for STATUS_DEVICE_BUSY stays in its
  // descriptor, and RegisterCallout then refuses that callout.
  unregister_steps(kUnregisterOrder);
  unregister_steps(kUnregisterLast);
}

NTSTATUS create_injection_handle(UINT32 flags, HANDLE* handle) {
  // AF_UNSPEC gives one handle for both IPv4 and IPv6 traffic.
  NTSTATUS status = FwpsInjectionHandleCreate0(AF_UNSPEC, flags, handle);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpsInjectionHandleCreate0", status);
  return status;
}

void destroy_injection_handle(HANDLE* handle) {
  // The global is cleared before the destroy, so a second teardown finds null and returns.
  HANDLE taken = *handle;
  if (taken == nullptr) return;
  *handle = nullptr;
  NTSTATUS status = FwpsInjectionHandleDestroy0(taken);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpsInjectionHandleDestroy0", status);
}

void layers_cleanup(bool until_all_gone) {
  // Pending is turned off first and the callouts and engine go next; only after them are the NDIS
  // pools and injection handles freed, which classify routines may use.
  NTSTATUS status = WFPSetPendingEnabled(FALSE);
  if (!NT_SUCCESS(status)) LOG_FAILED("WFPSetPendingEnabled(FALSE)", status);
  unregister_callouts(until_all_gone);
  CleanupNDISPool();
  destroy_injection_handle(&gWFPLayers.injectionHandle);
  destroy_injection_handle(&gWFPLayers.macInjectionHandle);
}

// Tags the generic object and both pools.
constexpr ULONG kNdisPoolTag = km::pool_tag("tWNP");

}  // namespace

// ---- Build and teardown

NTSTATUS WFPLayersInitialize() {
  // Leftovers from a teardown that gave up go first, so the registration below finds their ids
  // cleared. Each later step runs only after the previous one succeeded, and the MAC injection
  // handle is created only with UseMACFrameLayers.
  unregister_leftovers();
  NTSTATUS status = create_injection_handle(FWPS_INJECTION_TYPE_TRANSPORT, &gWFPLayers.injectionHandle);
  if (NT_SUCCESS(status) && ReadUCharNoFence(&WFPSettings.UseMACFrameLayers)) {
    status = create_injection_handle(FWPS_INJECTION_TYPE_L2, &gWFPLayers.macInjectionHandle);
  }
  if (NT_SUCCESS(status)) {
    status = InitializeNDISPool();
    if (!NT_SUCCESS(status)) LOG_FAILED("InitializeNDISPool", status);
  }
  if (NT_SUCCESS(status)) {
    status = WFPSetPendingEnabled(TRUE);
    if (!NT_SUCCESS(status)) LOG_FAILED("WFPSetPendingEnabled(TRUE)", status);
  }
  if (NT_SUCCESS(status)) {
    status = RegisterCallouts();
    if (!NT_SUCCESS(status)) LOG_FAILED("RegisterCallouts", status);
  }
  // Any failure tears down everything: each part checks its own null handle or zero id, so parts
  // never built are skipped.
  if (!NT_SUCCESS(status)) WFPLayersCleanup();
  return status;
}

void WFPLayersCleanup() { layers_cleanup(false); }

void WFPLayersCleanupForUnload() { layers_cleanup(true); }

NTSTATUS RegisterCallouts() {
  FWPM_SESSION0 session = {};
  // A dynamic session: every object added through it is removed by the engine when the handle
  // closes.
  session.flags = FWPM_SESSION_FLAG_DYNAMIC;
  NTSTATUS status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &gWFPLayers.engineHandle);
  if (!NT_SUCCESS(status)) {
    // Cleared so that teardown does not try to close a handle that never opened.
    gWFPLayers.engineHandle = nullptr;
    LOG_FAILED("FwpmEngineOpen0", status);
    return status;
  }
  // The transaction covers only the provider and the sublayers; add_provider_and_sublayers commits
  // or aborts it, and each callout and filter after it is added on its own.
  status = FwpmTransactionBegin0(gWFPLayers.engineHandle, 0);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpmTransactionBegin0", status);
    // UnregisterCallouts also closes the engine handle opened above.
    UnregisterCallouts();
    return status;
  }
  status = add_provider_and_sublayers();
  if (!NT_SUCCESS(status)) {
    UnregisterCallouts();
    return status;
  }
  for (const RegisterStep& step : kRegisterOrder) {
    status = register_step(step);
    if (!NT_SUCCESS(status)) {
      UnregisterCallouts();
      return status;
    }
    // Logged once the MAC-frame pair is done, whether it was registered or skipped.
    if (step.descriptor == &g_InboundMACFrameNativeCallout) {
      LOG_INFO("Using WFP for packet level access checks: %s",
               ReadUCharNoFence(&WFPSettings.UseMACFrameLayers) ? "YES" : "NO");
    }
  }
  return STATUS_SUCCESS;
}

void UnregisterCallouts() { unregister_callouts(false); }

NTSTATUS RegisterCallout(WfpCalloutDescriptor* descriptor) {
  LOG_DBG("Entering function (RegisterCallout) Callout: %s", descriptor->name);
  UINT32 id = 0;
  NTSTATUS status;
  // A compare-exchange of 0 with 0 reads the id atomically without changing it. A nonzero id left
  // by an earlier teardown refuses registration, and the failure path below then tries
  // UnregisterCallout on that old id.
  if (InterlockedCompareExchange(&descriptor->calloutId, 0, 0) != 0) {
    // A leftover the build could not unregister: registering again would only be refused.
    LOG_ERR("Callout (%s) is already registered", descriptor->name);
    status = STATUS_FWP_TOO_MANY_CALLOUTS;
  } else {
    status = register_runtime_callout(descriptor, &id);
  }
  // The id is stored only if the field is still 0; if another registration filled it meanwhile,
  // the new registration is undone and refused.
  if (NT_SUCCESS(status) && InterlockedCompareExchange(&descriptor->calloutId, static_cast<LONG>(id), 0) != 0) {
    FwpsCalloutUnregisterById0(id);
    LOG_ERR("Callout (%s) is already registered", descriptor->name);
    status = STATUS_FWP_TOO_MANY_CALLOUTS;
  }
  if (NT_SUCCESS(status)) {
    // Adds the management-side callout object for the descriptor's layer under the same key the
    // run-time registration used.
    FWPM_CALLOUT0 callout = {};
    callout.calloutKey = descriptor->calloutKey;
    callout.displayData.name = display_text(descriptor->calloutName);
    callout.displayData.description = display_text(descriptor->calloutDescription);
    callout.applicableLayer = *descriptor->layerKey;
    status = FwpmCalloutAdd0(gWFPLayers.engineHandle, &callout, nullptr, nullptr);
    if (!NT_SUCCESS(status)) LOG_FAILED("FwpmCalloutAdd0", status);
  }
  // A filter is added at registration when the descriptor has a condition list or a count of 0
  // (one filter without conditions); kWfpNoFilterAtRegistration with no list skips it.
  if (NT_SUCCESS(status) && (descriptor->filterConditions != nullptr || descriptor->filterConditionCount == 0)) {
    FWPM_FILTER0 filter;
    FillCalloutFilter(descriptor, static_cast<UINT32>(descriptor->filterConditionCount), descriptor->filterConditions,
                      &filter);
    // The filter id is not kept; the filter goes away with the dynamic session.
    status = WFPAddFilter(&filter, nullptr);
  }
  if (!NT_SUCCESS(status)) {
    // A failure after the run-time registration leaves the callout unregistered, unless the
    // platform answers STATUS_DEVICE_BUSY and the id is kept.
    NTSTATUS unregistered = UnregisterCallout(descriptor);
    if (!NT_SUCCESS(unregistered)) LOG_FAILED("UnregisterCallout", unregistered);
    LOG_FAILED("RegisterCallout", status);
  }
  LOG_DBG("Leaving function  (RegisterCallout status:%#X)", static_cast<ULONG>(status));
  return status;
}

NTSTATUS UnregisterCallout(WfpCalloutDescriptor* descriptor) {
  // The id is taken out before unregistering, so two callers cannot both unregister it; only
  // STATUS_DEVICE_BUSY puts it back, and any other failure drops it.
  LONG id = InterlockedExchange(&descriptor->calloutId, 0);
  if (id == 0) return STATUS_SUCCESS;
  NTSTATUS status = FwpsCalloutUnregisterById0(static_cast<UINT32>(id));
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpsCalloutUnregisterById0", status);
    // The platform still has work of the callout in hand: a later attempt tries again.
    if (status == STATUS_DEVICE_BUSY) InterlockedExchange(&descriptor->calloutId, id);
  }
  return status;
}

// ---- Filters

NTSTATUS WFPAddFilter(const FWPM_FILTER0* filter, UINT64* filterId) {
  // filterId may be null when the caller has no need to delete the filter later.
  NTSTATUS status = FwpmFilterAdd0(gWFPLayers.engineHandle, filter, nullptr, filterId);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpmFilterAdd0", status);
  return status;
}

void WFPDeleteFilter(UINT64* filterId) {
  // The id is cleared before deleting, so a repeated call does nothing, even after a failed
  // delete.
  if (filterId == nullptr || *filterId == 0) return;
  UINT64 id = *filterId;
  *filterId = 0;
  NTSTATUS status = FwpmFilterDeleteById0(gWFPLayers.engineHandle, id);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpmFilterDeleteById0", status);
}

void FillCalloutFilter(const WfpCalloutDescriptor* descriptor, UINT32 conditionCount,
                       FWPM_FILTER_CONDITION0* conditions, FWPM_FILTER0* filter) {
  *filter = {};
  filter->displayData.name = display_text(descriptor->filterName);
  filter->displayData.description = display_text(descriptor->filterDescription);
  filter->providerKey = const_cast<GUID*>(&kHalvornProviderKey);
  filter->layerKey = *descriptor->layerKey;
  // sublayerIndex must be below estCount, and add_sublayers must already have filled that entry.
  filter->subLayerKey = gWFPLayers.sublayers[descriptor->sublayerIndex].key;
  // FWP_EMPTY lets the engine assign the filter's weight.
  filter->weight.type = FWP_EMPTY;
  filter->numFilterConditions = conditionCount;
  // The conditions are pointed to, not copied, so they must stay valid until the filter is added.
  filter->filterCondition = conditions;
  filter->action.type = descriptor->filterActionType;
  filter->action.calloutKey = descriptor->calloutKey;
  filter->rawContext = descriptor->filterRawContext;
}

NTSTATUS SubLayerGetByKey0(const GUID* key, FWPM_SUBLAYER0* subLayer) {
  FWPM_SUBLAYER0* copy = nullptr;
  NTSTATUS status = FwpmSubLayerGetByKey0(gWFPLayers.engineHandle, key, &copy);
  // On failure the caller's record is left untouched.
  if (!NT_SUCCESS(status)) return status;
  *subLayer = *copy;
  // The copy's pointers lead into the block freed below.
  subLayer->displayData = {};
  subLayer->providerKey = nullptr;
  subLayer->providerData = {};
  FwpmFreeMemory0(reinterpret_cast<void**>(&copy));
  return STATUS_SUCCESS;
}

// ---- NDIS pools

NTSTATUS InitializeNDISPool() {
  // Each failure frees what was allocated before it, and all report STATUS_INVALID_HANDLE. The
  // globals are set only once all three exist, so CleanupNDISPool's check of the generic object
  // covers the pools too.
  PNDIS_GENERIC_OBJECT generic = NdisAllocateGenericObject(gWfpDriverObject, kNdisPoolTag, 0);
  if (generic == nullptr) {
    LOG_FAILED("NdisAllocateGenericObject", STATUS_INVALID_HANDLE);
    return STATUS_INVALID_HANDLE;
  }
  NDIS_HANDLE list_pool = AllocateNetBufferListPoolWithBuffers(generic, kNdisPoolTag);
  if (list_pool == nullptr) {
    LOG_FAILED("NdisAllocateNetBufferListPool", STATUS_INVALID_HANDLE);
    NdisFreeGenericObject(generic);
    return STATUS_INVALID_HANDLE;
  }
  NET_BUFFER_POOL_PARAMETERS buffer_parameters = {};
  buffer_parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1,
                              NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1};
  buffer_parameters.PoolTag = kNdisPoolTag;
  NDIS_HANDLE buffer_pool = NdisAllocateNetBufferPool(generic, &buffer_parameters);
  if (buffer_pool == nullptr) {
    LOG_FAILED("NdisAllocateNetBufferPool", STATUS_INVALID_HANDLE);
    NdisFreeNetBufferListPool(list_pool);
    NdisFreeGenericObject(generic);
    return STATUS_INVALID_HANDLE;
  }
  gWFPLayers.ndisGenericObject = generic;
  gWFPLayers.netBufferListPool = list_pool;
  gWFPLayers.netBufferPool = buffer_pool;
  return STATUS_SUCCESS;
}

void CleanupNDISPool() {
  if (gWFPLayers.ndisGenericObject == nullptr) return;
  // The pools are freed before the generic object they were allocated with.
  NdisFreeNetBufferPool(gWFPLayers.netBufferPool);
  NdisFreeNetBufferListPool(gWFPLayers.netBufferListPool);
  NdisFreeGenericObject(gWFPLayers.ndisGenericObject);
  gWFPLayers.netBufferPool = nullptr;
  gWFPLayers.netBufferListPool = nullptr;
  gWFPLayers.ndisGenericObject = nullptr;
}

// ---- Waiting

NTSTATUS SleepMilliseconds(UINT32 milliseconds) {
  // Waiting with a timeout is allowed only at or below APC_LEVEL, so above it the routine returns
  // without waiting.
  if (KeGetCurrentIrql() > APC_LEVEL) return STATUS_INVALID_LEVEL;
  KEVENT event;
  // The event is never signaled, so the wait always ends by timeout.
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  LARGE_INTEGER timeout;
  // A negative value is relative, in 100 ns units: 200 ms gives -2,000,000.
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  // The expected timeout counts as success; any other wait status is passed on.
  return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}
