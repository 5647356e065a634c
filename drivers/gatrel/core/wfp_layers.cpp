// The driver's objects at the filtering platform: build (WFPLayersInitialize) and teardown
// (WFPLayersCleanup), the callout descriptors, and the filter helpers the connection code shares.
//
// Kernel mode, PASSIVE_LEVEL, except where a routine says otherwise.

#include "wfp_layers.h"

#include "ale/ale_callouts.h"
#include "ale/ale_pending.h"
#include "common/log.h"
#include "connections/connection_lists.h"
#include "connections/flow_layers.h"
#include "connections/force_disconnect_layers.h"
#include "wfp_driver.h"
#include "endpoints/endpoint_owners.h"
#include "endpoints/nsi_monitor.h"
#include "ip_packets/ip_packet_layers.h"
#include "km/dispatcher.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "mac/mac_frame_layers.h"
#include "settings/wfp_driver_settings.h"
#include "support/library_extensions.h"
#include "support/sleep.h"
#include "wfp/injection.h"
#include "wfp/layers.h"
#include "wfp/wfp_v1_support.h"

namespace {

// Each callout kind keeps a record of its own, so that a module replaces only its kind's routines.
constexpr WfpCalloutRoutines kEndpointClosureRoutines = {nullptr, nullptr, HvALEEndpointClosureClassify,
                                                         HvALEEndpointClosureNotify, nullptr};
// The first two fields are the version-0 classify and notify routines, which
// register_runtime_callout reads when a descriptor's version is 0. The endpoint-closure record
// above fills only the third and fourth fields, the version-1 pair.
constexpr WfpCalloutRoutines kResourceReleaseRoutines = {HvALEResourceReleaseClassify, HvALEResourceReleaseNotify,
                                                         nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kResourceAssignRoutines = {HvALEResourceAssignClassify, HvALEResourceAssignNotify, nullptr,
                                                        nullptr, nullptr};
constexpr WfpCalloutRoutines kConnectRoutines = {HvALEConnectClassify, HvALEConnectNotify, nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kRecvAcceptRoutines = {HvALERecvAcceptClassify, HvALERecvAcceptNotify, nullptr, nullptr,
                                                    nullptr};
constexpr WfpCalloutRoutines kIPPacketRoutines = {HvIPPacketClassifyOutboundV4, HvIPPacketNotify, nullptr, nullptr,
                                                  nullptr};
constexpr WfpCalloutRoutines kOutboundMACFrameRoutines = {HvOutboundMACFrameNativeClassify, HvMACFrameNativeNotify,
                                                          nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kInboundMACFrameRoutines = {HvInboundMACFrameNativeClassify, HvMACFrameNativeNotify,
                                                         nullptr, nullptr, nullptr};
constexpr WfpCalloutRoutines kFlowEstablishedRoutines = {HvFlowEstablishedCalloutClassify,
                                                         HvFlowEstablishedCalloutNotify, nullptr, nullptr, nullptr};
// The fifth field is the flow-deletion routine. register_runtime_callout passes it on for version
// 0 and version 1 alike.
constexpr WfpCalloutRoutines kStreamRoutines = {HvStreamCalloutClassify, HvStreamCalloutNotify, nullptr, nullptr,
                                                HvStreamCalloutFlowDeletion};
// Shares the stream notify routine with kStreamRoutines but has a flow-deletion routine of its
// own.
constexpr WfpCalloutRoutines kStreamInspectionRoutines = {HvStreamInspectionCalloutClassify, HvStreamCalloutNotify,
                                                          nullptr, nullptr, HvStreamInspectionCalloutFlowDeletion};
// Both disconnect kinds share one notify routine; only their classify routines differ.
constexpr WfpCalloutRoutines kRecvDisconnectRoutines = {HvALERecvDisconnectClassify, HvALEDisconnectNotify, nullptr,
                                                        nullptr, nullptr};
constexpr WfpCalloutRoutines kConnectDisconnectRoutines = {HvALEConnectDisconnectClassify, HvALEDisconnectNotify,
                                                           nullptr, nullptr, nullptr};

// ---- Registration

// How a failed registration counts, and when a callout is registered at all.
enum class RegisterRule {
  // register_step returns the registration's status as it is, so any failure stops
  // RegisterCallouts and undoes what it built.
  kFatal,
  kWithVersion1,        // only with the version-1 routines; fatal
  kLoggedOnly,          // only logged; the IPv4 one may be replaced by the endpoint-table monitor
  kWithMacFrameLayers,  // only with the MAC-frame layers; fatal
};

// The descriptor is not const because RegisterCallout stores the runtime callout id in it.
struct RegisterStep {
  WfpCalloutDescriptor* descriptor;
  const WfpCalloutRoutines* routines;
  RegisterRule rule;
};

// Registration order; the packet-level line follows the MAC-frame pair, registered or not.
const RegisterStep kRegisterOrder[] = {
    {&g_AleEndpointClosureV4Callout, &kEndpointClosureRoutines, RegisterRule::kWithVersion1},
    {&g_AleEndpointClosureV6Callout, &kEndpointClosureRoutines, RegisterRule::kWithVersion1},
    {&g_AleResourceReleaseV6Callout, &kResourceReleaseRoutines, RegisterRule::kLoggedOnly},
    {&g_AleResourceReleaseV4Callout, &kResourceReleaseRoutines, RegisterRule::kLoggedOnly},
    {&g_AleResourceAssignmentV4Callout, &kResourceAssignRoutines, RegisterRule::kFatal},
    {&g_AleResourceAssignmentV6Callout, &kResourceAssignRoutines, RegisterRule::kFatal},
    {&g_AleAuthConnectV4Callout, &kConnectRoutines, RegisterRule::kFatal},
    {&g_AleAuthConnectV6Callout, &kConnectRoutines, RegisterRule::kFatal},
    {&g_AleRecvAcceptV4Callout, &kRecvAcceptRoutines, RegisterRule::kFatal},
    {&g_AleRecvAcceptV6Callout, &kRecvAcceptRoutines, RegisterRule::kFatal},
    {&g_OutboundIPPacketV4Callout, &kIPPacketRoutines, RegisterRule::kFatal},
    {&g_OutboundMACFrameNativeCallout, &kOutboundMACFrameRoutines, RegisterRule::kWithMacFrameLayers},
    {&g_InboundMACFrameNativeCallout, &kInboundMACFrameRoutines, RegisterRule::kWithMacFrameLayers},
    {&g_FlowEstablishedV4Callout, &kFlowEstablishedRoutines, RegisterRule::kFatal},
    {&g_FlowEstablishedV6Callout, &kFlowEstablishedRoutines, RegisterRule::kFatal},
    {&g_StreamV4Callout, &kStreamRoutines, RegisterRule::kFatal},
    {&g_StreamV6Callout, &kStreamRoutines, RegisterRule::kFatal},
    {&g_StreamV4InspectionCallout, &kStreamInspectionRoutines, RegisterRule::kFatal},
    {&g_StreamV6InspectionCallout, &kStreamInspectionRoutines, RegisterRule::kFatal},
    {&g_AleRecvDisconnectV4Callout, &kRecvDisconnectRoutines, RegisterRule::kFatal},
    {&g_AleRecvDisconnectV6Callout, &kRecvDisconnectRoutines, RegisterRule::kFatal},
    {&g_AleConnectDisconnectV4Callout, &kConnectDisconnectRoutines, RegisterRule::kFatal},
    {&g_AleConnectDisconnectV6Callout, &kConnectDisconnectRoutines, RegisterRule::kFatal},
};

// Unregistration order, with the names the failure lines use. The endpoint-closure pair is not
// here: it goes last, once the others are gone (UnregisterCallouts).
struct UnregisterStep {
  // The same descriptor objects as in kRegisterOrder; UnregisterCallout works from the id saved in
  // each one.
  WfpCalloutDescriptor* descriptor;
  const char* name;
};
// Every entry is tried in each pass, even after a failure, so one busy callout does not keep the
// rest registered.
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
// Kept apart so that unregister_callouts can try these only once the rest are gone or the tenth
// attempt has come.
const UnregisterStep kUnregisterLast[] = {
    {&g_AleEndpointClosureV4Callout, "ALE_ENDPOINT_CLOSURE_V4"},
    {&g_AleEndpointClosureV6Callout, "ALE_ENDPOINT_CLOSURE_V6"},
};

// Attempts an engine stop gives busy callouts, 200 ms apart: about two seconds.
constexpr ULONG kUnregisterAttempts = 10;
// With kUnregisterAttempts this gives 10 × 200 = 2000 ms of sleeping before a non-unload teardown
// stops retrying.
constexpr UINT32 kUnregisterRetryMs = 200;

// The sublayers, in the order they are added: each added one outweighs the one before.
struct SublayerStep {
  // Picks both the key in kSublayerKeys and the slot in gWFPLayers.sublayers.
  WfpSublayerIndex index;
  // A printf format that takes the weight the engine stored.
  const char* detected_line;
};
// Example: the first sublayer is added with weight 0; if the engine stores 0, the second is added
// with 1 and, if stored as 1, the third with 2.
const SublayerStep kSublayerOrder[] = {
    {estBaseHigherPriority, "Detected TL_INSPECT_SUBLAYER_HI_PRIORITY (estBaseHigherPriority) weight: %u"},
    {estBase, "Detected TL_INSPECT_SUBLAYER (estBase) weight: %u"},
    {estBaseLowerPriority, "Detected TL_INSPECT_SUBLAYER_LOW_PRIORITY (estBaseLowerPriority) weight: %u"},
};

// Indexed by WfpSublayerIndex, not in the order of kSublayerOrder. Each weight starts at 0, and
// add_sublayers overwrites it with the weight the engine reports.
constexpr WfpSublayerEntry kSublayerKeys[estCount] = {
    {{0x901f5e39, 0xd2a7, 0x460b, {0x87, 0x48, 0x00, 0x16, 0x43, 0xad, 0xbf, 0x2a}}, 0},
    {{0x5f781012, 0x47c4, 0x4ad9, {0x98, 0x6d, 0x50, 0x9d, 0x42, 0x71, 0xfc, 0x22}}, 0},
    {{0x8850f3a3, 0xeab7, 0x4d0d, {0xb4, 0x03, 0x60, 0xd6, 0xf1, 0x53, 0x5f, 0xd5}}, 0},
};

// The display-data fields are declared as non-const pointers. The texts passed in are literals, so
// nothing may write through the result.
WCHAR* display_text(const WCHAR* text) { return const_cast<WCHAR*>(text); }

// The engine reads these records only during the call.
NTSTATUS add_provider() {
  // Zero-filled so that every field not set here, such as flags and provider data, goes in as
  // zero.
  FWPM_PROVIDER0 provider = {};
  provider.providerKey = kHalvornProviderKey;
  provider.displayData.name = display_text(u"Halvorn");
  provider.displayData.description = display_text(u"Halvorn Tellmark WFP Provider");
  provider.serviceName = display_text(u"Gatrel");
  // No security descriptor is passed, so the engine applies its default.
  NTSTATUS status = FwpmProviderAdd0(gWFPLayers.engineHandle, &provider, nullptr);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpmProviderAdd0", status);
  return status;
}

NTSTATUS add_sublayers() {
  // Rises with each sublayer, so each one added outweighs the stored weight of the one before.
  UINT16 weight = 0;
  for (const SublayerStep& step : kSublayerOrder) {
    WfpSublayerEntry& entry = gWFPLayers.sublayers[step.index];
    // Resets the slot from the constant table on every build, so a stale weight from an earlier
    // build is not kept.
    entry = kSublayerKeys[step.index];
    FWPM_SUBLAYER0 sublayer = {};
    sublayer.subLayerKey = entry.key;
    sublayer.displayData.name = display_text(u"Inspect Sub-Layer");
    sublayer.displayData.description = display_text(u"Sub-Layer for use by Halvorn callouts");
    // providerKey is a non-const GUID pointer in the engine's record; the engine only reads it.
    sublayer.providerKey = const_cast<GUID*>(&kHalvornProviderKey);
    sublayer.weight = weight;
    NTSTATUS status = FwpmSubLayerAdd0(gWFPLayers.engineHandle, &sublayer, nullptr);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("FwpmSubLayerAdd0", status);
      return status;
    }
    FWPM_SUBLAYER0 stored = {};
    // Reads the sublayer back, so the weight recorded and logged is the one the engine holds
    // rather than the one asked for.
    status = SubLayerGetByKey0(&entry.key, &stored);
    if (!NT_SUCCESS(status)) {
      LOG_FAILED("SubLayerGetByKey0", status);
      return status;
    }
    entry.weight = stored.weight;
    LOG_DBG(step.detected_line, static_cast<unsigned>(stored.weight));
    // UINT16 arithmetic: the next sublayer is asked for one more than this stored weight.
    weight = static_cast<UINT16>(stored.weight + 1);
  }
  return STATUS_SUCCESS;
}

// Provider and sublayers in one transaction, so that a failure leaves neither.
NTSTATUS add_provider_and_sublayers() {
  // The transaction is begun by RegisterCallouts. It ends here, committed on success or aborted
  // after any failure, including a failed commit.
  NTSTATUS status = add_provider();
  if (NT_SUCCESS(status)) status = add_sublayers();
  if (NT_SUCCESS(status)) {
    status = FwpmTransactionCommit0(gWFPLayers.engineHandle);
    if (!NT_SUCCESS(status)) LOG_FAILED("FwpmTransactionCommit0", status);
  }
  // The abort's status is ignored; the first failure is the one returned.
  if (!NT_SUCCESS(status)) FwpmTransactionAbort0(gWFPLayers.engineHandle);
  return status;
}

NTSTATUS register_runtime_callout(const WfpCalloutDescriptor* descriptor, const WfpCalloutRoutines& routines,
                                  UINT32* id) {
  // Version 0 needs no run-time lookup: FwpsCalloutRegister0 is called directly with the version-0
  // routines.
  if (descriptor->version == 0) {
    FWPS_CALLOUT0 callout = {descriptor->calloutKey, descriptor->calloutFlags, routines.classify0, routines.notify0,
                             routines.flowDelete};
    NTSTATUS status = FwpsCalloutRegister0(gWfpDeviceObject, &callout, id);
    if (!NT_SUCCESS(status)) LOG_FAILED("FwpsCalloutRegister0", status);
    return status;
  }
  // Any other version is refused without a log line.
  if (descriptor->version != 1) return STATUS_NOT_IMPLEMENTED;
  NTSTATUS status = STATUS_NOT_IMPLEMENTED;
  // The version-1 entry point is looked up at run time. While it is unavailable, status stays
  // STATUS_NOT_IMPLEMENTED and is logged as a failure of FwpsCalloutRegister1.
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
  switch (step.rule) {
    case RegisterRule::kWithVersion1:
      // Version-1-only callouts are skipped as a success when that support is missing, so the load
      // goes on without them.
      if (!gWFPv1Support.initialized || !gWFPv1Support.v1Available) return STATUS_SUCCESS;
      break;
    case RegisterRule::kWithMacFrameLayers:
      // The setting is read without a fence; a change after this point does not affect this build.
      if (!ReadUCharNoFence(&WFPSettings.UseMACFrameLayers)) return STATUS_SUCCESS;
      break;
    case RegisterRule::kFatal:
    case RegisterRule::kLoggedOnly:
      break;
  }
  NTSTATUS status = RegisterCallout(step.descriptor, step.routines);
  if (!NT_SUCCESS(status)) LOG_ERR("RegisterCallout(%s) failed: 0x%08X", step.descriptor->name, status);
  // Fatal and conditional rules end here with the registration's status; only kLoggedOnly goes on.
  if (step.rule != RegisterRule::kLoggedOnly) return status;

  // For the IPv6 release callout, any failure has already been logged and is then ignored.
  if (step.descriptor != &g_AleResourceReleaseV4Callout) return STATUS_SUCCESS;
  // Only this status brings in the monitor; any other failure of the IPv4 release callout is
  // logged and ignored like the IPv6 one. The monitor's own failure is fatal.
  if (status == STATUS_FWP_LAYER_NOT_FOUND) {
    LOG_DBG("Using NSI resource monitor as ALE_RESOURCE_RELEASE_V4 replacement");
    status = ActivateNSINetMonitor();
    if (!NT_SUCCESS(status)) LOG_FAILED("ActivateNSINetMonitor", status);
    return status;
  }
  // One endpoint snapshot is published in any case, so that the endpoint owners learn the endpoints
  // that existed before: by the monitor's thread when it runs, else here.
  if (NSINetMonitorIsActive()) {
    // Wakes the monitor's deferred thread so it publishes a snapshot.
    DeferredActionsThreadKick(&daNSINetMonitor);
  } else {
    // No thread runs, so the snapshot is taken here on the calling thread, with no context.
    NSINetMonitorRoutine(nullptr);
  }
  return STATUS_SUCCESS;
}

// Unregisters each callout of the steps; true when one answered STATUS_DEVICE_BUSY.
bool unregister_steps(const UnregisterStep* steps, size_t count) {
  // Only STATUS_DEVICE_BUSY counts toward a retry. Any other failure is logged and then treated as
  // done.
  bool busy = false;
  for (size_t i = 0; i < count; ++i) {
    NTSTATUS status = UnregisterCallout(steps[i].descriptor);
    if (NT_SUCCESS(status)) continue;
    LOG_ERR("UnregisterCallout(%s) failed: 0x%08X", steps[i].name, status);
    if (status == STATUS_DEVICE_BUSY) busy = true;
  }
  return busy;
}

// Takes the count from the array's type, so the callers cannot pass a wrong length.
template <size_t N>
bool unregister_steps(const UnregisterStep (&steps)[N]) {
  return unregister_steps(steps, N);
}

// Unregisters every callout, retrying busy ones 200 ms apart: ten attempts, or until none is left
// when the driver unloads (its routines must not outlive its image). The endpoint-closure callouts
// go last, once the others are gone or from the tenth attempt on, so that the endpoints the others
// still track are seen closing.
void unregister_callouts(bool until_all_gone) {
  // Example with a callout that stays busy and until_all_gone false: attempts 1 to 9 try only
  // kUnregisterOrder and sleep. Attempt 10 also tries kUnregisterLast, sleeps, and stops. That is
  // ten sleeps in all. With nothing busy, attempt 1 breaks without sleeping.
  for (ULONG attempt = 1;; ++attempt) {
    bool busy = unregister_steps(kUnregisterOrder);
    // Both run on every attempt, busy or not, so they are called again on each retry.
    DeactivateNSINetMonitor();
    Cleanup_ConnLists();
    if (!busy || attempt >= kUnregisterAttempts) {
      // A busy endpoint-closure callout also keeps the loop going.
      if (unregister_steps(kUnregisterLast)) busy = true;
      if (!busy) break;
    }
    LOG_DBG("Callouts are busy... We will retry after timeout.");
    SleepMilliseconds(kUnregisterRetryMs);
    // An unload never stops here: it keeps retrying every 200 ms until no callout answers busy.
    if (!until_all_gone && attempt >= kUnregisterAttempts) break;
  }
  // A null handle means the engine was never opened or is already closed.
  if (gWFPLayers.engineHandle == nullptr) return;
  LOG_DBG("Closing WFP engine");
  // The session is dynamic, so closing the handle also removes the provider, sublayers, callouts
  // and filters added through it.
  NTSTATUS status = FwpmEngineClose0(gWFPLayers.engineHandle);
  if (NT_SUCCESS(status)) {
    // Cleared only on success; after a failed close the handle stays set.
    gWFPLayers.engineHandle = nullptr;
  } else {
    LOG_FAILED("FwpmEngineClose0", status);
  }
}

// Callouts a teardown that gave up left registered: a build unregisters them first, by the busy
// rule, so that a restart of the engine protects the host again. One still busy fails its
// registration ("Callout (%s) is already registered").
void unregister_leftovers() {
  // One pass with no sleep, and the busy result is dropped. A callout still registered afterwards
  // keeps its id and makes RegisterCallout refuse it.
  unregister_steps(kUnregisterOrder);
  unregister_steps(kUnregisterLast);
}

NTSTATUS create_injection_handle(UINT32 flags, HANDLE* handle) {
  // AF_UNSPEC lets the one handle inject both IPv4 and IPv6 traffic.
  NTSTATUS status = FwpsInjectionHandleCreate0(AF_UNSPEC, flags, handle);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpsInjectionHandleCreate0", status);
  return status;
}

void destroy_injection_handle(HANDLE* handle) {
  // The global is cleared before the destroy, so a second call, or a call on a handle never made,
  // does nothing.
  HANDLE taken = *handle;
  if (taken == nullptr) return;
  *handle = nullptr;
  NTSTATUS status = FwpsInjectionHandleDestroy0(taken);
  if (!NT_SUCCESS(status)) LOG_FAILED("FwpsInjectionHandleDestroy0", status);
}

void layers_cleanup(bool until_all_gone) {
  // Pending is turned off before the callouts are removed, and its failure does not stop the
  // teardown.
  NTSTATUS status = WFPSetPendingEnabled(FALSE);
  if (!NT_SUCCESS(status)) LOG_FAILED("WFPSetPendingEnabled(FALSE)", status);
  unregister_callouts(until_all_gone);
  // Does nothing when the pools were never made, so this runs after a build that failed early.
  CleanupNDISPool();
  destroy_injection_handle(&gWFPLayers.injectionHandle);
  destroy_injection_handle(&gWFPLayers.macInjectionHandle);
}

constexpr ULONG kNdisPoolTag = km::pool_tag("tWNP");

}  // namespace

// ---- Build and teardown

NTSTATUS WFPLayersInitialize() {
  // Runs before anything new is made, so that ids left over from a teardown that gave up do not
  // block this build.
  unregister_leftovers();
  NTSTATUS status = create_injection_handle(FWPS_INJECTION_TYPE_TRANSPORT, &gWFPLayers.injectionHandle);
  // The L2 handle is made only with the MAC-frame setting on; otherwise it stays null and the
  // cleanup skips it.
  if (NT_SUCCESS(status) && ReadUCharNoFence(&WFPSettings.UseMACFrameLayers)) {
    status = create_injection_handle(FWPS_INJECTION_TYPE_L2, &gWFPLayers.macInjectionHandle);
  }
  if (NT_SUCCESS(status)) {
    // The generic object comes from gWfpDriverObject, so the driver object must be set before this
    // runs.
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
  // Every step of the cleanup skips what was never made, so a failure at any point undoes only the
  // part already built.
  if (!NT_SUCCESS(status)) WFPLayersCleanup();
  return status;
}

// Stops after the ten attempts, so a build that failed, or an engine stop, does not hang on busy
// callouts.
void WFPLayersCleanup() { layers_cleanup(false); }

// Waits until every callout is gone, because the callout routines live in the driver image.
void WFPLayersCleanupForUnload() { layers_cleanup(true); }

NTSTATUS RegisterCallouts() {
  FWPM_SESSION0 session = {};
  // A dynamic session's objects exist only while its handle stays open.
  session.flags = FWPM_SESSION_FLAG_DYNAMIC;
  // A null server name opens the local engine.
  NTSTATUS status = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &gWFPLayers.engineHandle);
  if (!NT_SUCCESS(status)) {
    // Cleared so that the later teardown does not try to close a handle that was never opened.
    gWFPLayers.engineHandle = nullptr;
    LOG_FAILED("FwpmEngineOpen0", status);
    return status;
  }
  status = FwpmTransactionBegin0(gWFPLayers.engineHandle, 0);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("FwpmTransactionBegin0", status);
    // Also closes the engine handle, and with it the dynamic session.
    UnregisterCallouts();
    return status;
  }
  // On failure this has already aborted the transaction; closing the engine then removes anything
  // else this build made.
  status = add_provider_and_sublayers();
  if (!NT_SUCCESS(status)) {
    UnregisterCallouts();
    return status;
  }
  // The callouts and filters are added after the commit, outside any transaction. A failure
  // unregisters those already made, then closes the engine.
  for (const RegisterStep& step : kRegisterOrder) {
    status = register_step(step);
    if (!NT_SUCCESS(status)) {
      UnregisterCallouts();
      return status;
    }
    // The line comes after the second MAC-frame step, so it is logged once, whether those callouts
    // were registered or skipped.
    if (step.descriptor == &g_InboundMACFrameNativeCallout) {
      LOG_INFO("Using WFP for packet level access checks: %s",
               ReadUCharNoFence(&WFPSettings.UseMACFrameLayers) ? "YES" : "NO");
    }
  }
  return STATUS_SUCCESS;
}

// Gives up after the ten attempts; only the unload uses the unbounded form.
void UnregisterCallouts() { unregister_callouts(false); }

NTSTATUS RegisterCallout(WfpCalloutDescriptor* descriptor, const WfpCalloutRoutines* routines) {
  LOG_DBG("Entering function (RegisterCallout) Callout: %s", descriptor->name);
  UINT32 id = 0;
  NTSTATUS status;
  // Comparing against 0 with 0 as the exchange value reads the id atomically without changing it.
  if (InterlockedCompareExchange(&descriptor->calloutId, 0, 0) != 0) {
    // A leftover the build could not unregister: registering again would only be refused.
    LOG_ERR("Callout (%s) is already registered", descriptor->name);
    status = STATUS_FWP_TOO_MANY_CALLOUTS;
  } else {
    status = register_runtime_callout(descriptor, *routines, &id);
  }
  // The id is stored only if the slot is still 0. If another registration filled it meanwhile,
  // this new registration is unregistered by id and the call fails.
  if (NT_SUCCESS(status) && InterlockedCompareExchange(&descriptor->calloutId, static_cast<LONG>(id), 0) != 0) {
    FwpsCalloutUnregisterById0(id);
    LOG_ERR("Callout (%s) is already registered", descriptor->name);
    status = STATUS_FWP_TOO_MANY_CALLOUTS;
  }
  if (NT_SUCCESS(status)) {
    FWPM_CALLOUT0 callout = {};
    callout.calloutKey = descriptor->calloutKey;
    callout.displayData.name = display_text(descriptor->calloutName);
    callout.displayData.description = display_text(descriptor->calloutDescription);
    callout.applicableLayer = *descriptor->layerKey;
    status = FwpmCalloutAdd0(gWFPLayers.engineHandle, &callout, nullptr, nullptr);
    if (!NT_SUCCESS(status)) LOG_FAILED("FwpmCalloutAdd0", status);
  }
  // The filter is skipped when the descriptor gives a non-zero condition count but no conditions;
  // a count of 0 adds a filter with no conditions.
  if (NT_SUCCESS(status) && (descriptor->filterConditions != nullptr || descriptor->filterConditionCount == 0)) {
    FWPM_FILTER0 filter;
    // The condition count is narrowed to UINT32 for the engine.
    FillCalloutFilter(descriptor, static_cast<UINT32>(descriptor->filterConditionCount), descriptor->filterConditions,
                      &filter);
    status = WFPAddFilter(&filter, nullptr);
  }
  if (!NT_SUCCESS(status)) {
    // Undoes whatever this call had already registered or added. A failure to undo is logged, and
    // the first failure is still the one returned.
    NTSTATUS unregistered = UnregisterCallout(descriptor);
    if (!NT_SUCCESS(unregistered)) LOG_FAILED("UnregisterCallout", unregistered);
    LOG_FAILED("RegisterCallout", status);
  }
  LOG_DBG("Leaving function  (RegisterCallout status:%#X)", static_cast<ULONG>(status));
  return status;
}

NTSTATUS InitializeNDISPool() {
  // The tag also labels the two pools below.
  PNDIS_GENERIC_OBJECT generic = NdisAllocateGenericObject(gWfpDriverObject, kNdisPoolTag, 0);
  if (generic == nullptr) {
    LOG_FAILED("NdisAllocateGenericObject", STATUS_INVALID_HANDLE);
    return STATUS_INVALID_HANDLE;
  }
  // Returns null on failure; what was allocated so far is then freed in the reverse order.
  NDIS_HANDLE list_pool = AllocateNetBufferListPoolWithBuffers(generic, kNdisPoolTag);
  if (list_pool == nullptr) {
    LOG_FAILED("NdisAllocateNetBufferListPool", STATUS_INVALID_HANDLE);
    NdisFreeGenericObject(generic);
    return STATUS_INVALID_HANDLE;
  }
  NET_BUFFER_POOL_PARAMETERS buffer_parameters = {};
  // A revision-1 header, sized for that revision, is what NdisAllocateNetBufferPool checks.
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
  // The globals are set only once all three objects exist, so a failure leaves them null and
  // CleanupNDISPool does nothing.
  gWFPLayers.ndisGenericObject = generic;
  gWFPLayers.netBufferListPool = list_pool;
  gWFPLayers.netBufferPool = buffer_pool;
  return STATUS_SUCCESS;
}

void CleanupNDISPool() {
  // One check covers all three, because InitializeNDISPool sets them together.
  if (gWFPLayers.ndisGenericObject == nullptr) return;
  // Freed in the reverse order of allocation, the pools before the generic object they were made
  // from.
  NdisFreeNetBufferPool(gWFPLayers.netBufferPool);
  NdisFreeNetBufferListPool(gWFPLayers.netBufferListPool);
  NdisFreeGenericObject(gWFPLayers.ndisGenericObject);
  gWFPLayers.netBufferPool = nullptr;
  gWFPLayers.netBufferListPool = nullptr;
  gWFPLayers.ndisGenericObject = nullptr;
}
