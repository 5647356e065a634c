// Test control of the filtering-engine stand-in: its life and service state, failure and wait
// knobs, the classify driver and a read-out of the objects it holds (namespace wfp::control).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "km/types.h"
#include "wfp/fwpmk.h"
#include "wfp/fwpsk.h"

namespace wfp::control {

// A fresh engine in the given service state, with no sessions, objects, registrations or
// subscriptions. The kernel must be running. Before it, and after stop_engine, every engine
// routine answers RPC_NT_SERVER_UNAVAILABLE.
void start_engine(FWPM_SERVICE_STATE state = FWPM_SERVICE_STOPPED);

// Ends the engine's notifier threads and lists what callers left behind: sessions still open,
// management objects, callouts still registered, state subscriptions. Everything is forgotten,
// so the next start begins empty. Call before the kernel stops.
std::vector<std::string> stop_engine();

// Service state. Each change queues one notice per subscription; the notices run in order on the
// engine's notifier thread (run_until_idle lets them run). Leaving FWPM_SERVICE_RUNNING aborts
// every session and removes every management object; run-time registrations stay.
void set_service_state(FWPM_SERVICE_STATE state);
// START_PENDING then RUNNING.
void start_service();
// STOP_PENDING then STOPPED.
void stop_service();
// Two notifier threads instead of one, so two notices may run at once.
void set_concurrent_notices(bool concurrent);

// The engine's routines, for the knobs.
enum class EngineCall {
  kBfeStateSubscribeChanges,
  kBfeStateUnsubscribeChanges,
  kEngineOpen,
  kEngineClose,
  kTransactionBegin,
  kTransactionCommit,
  kTransactionAbort,
  kProviderAdd,
  kProviderDelete,
  kSubLayerAdd,
  kSubLayerDelete,
  kSubLayerGet,
  kCalloutAdd,
  kCalloutDelete,
  kFilterAdd,
  kFilterDelete,
  kCalloutRegister,
  kCalloutUnregister,
  kPendOperation,
  kInjectTransportSend,
  kInjectTransportReceive,
  kInjectMacSend,
  kInjectMacReceive,
  kGetPacketListSecurityInformation,
  kConstructIpHeaderForTransportPacket,
  kFlowAssociateContext,
  kFlowRemoveContext,
  kStreamInject,
  kStreamContinue,
};

// The next `times` calls of the routine (every call when negative) answer `status` and change
// nothing. STATUS_SUCCESS clears the knob.
void fail_call(EngineCall call, NTSTATUS status, int times = -1);
// Calls of the routine wait (a stand-in wait) before doing anything, until released.
void hold_calls(EngineCall call);
// How many calls wait now.
size_t held_call_count();
// Lets the waiting calls go on and stops holding.
void release_held_calls();

// A layer this system lacks: objects at it are refused with STATUS_FWP_LAYER_NOT_FOUND, and so is
// the run-time registration of the named callouts (the run-time call names no layer; the platform
// knows each callout's layer from its own definition).
void set_layer_absent(const GUID& layer_key, const std::vector<GUID>& callout_keys = {});

// The callout's next `times` unregistrations answer STATUS_DEVICE_BUSY and leave it registered.
void answer_busy_on_unregister(const GUID& callout_key, unsigned times);

// Ends a data flow (the connection closed): every context of it is deleted through its callout's
// flow-delete routine (on the calling thread), by callout id, then in the order they were
// associated; its streams take no more data. Returns how many contexts there were.
size_t end_flow(UINT64 flow_id);

// Read-out of the engine's objects, in the order they were added.
struct ConditionInfo {
  GUID field_key;
  FWP_MATCH_TYPE match_type;
  FWP_DATA_TYPE type;
  std::string value;  // integers in decimal, other values as hex bytes
};
struct ProviderInfo {
  GUID key;
  std::u16string name;
  std::u16string description;
  std::u16string service_name;
  UINT32 flags;
};
struct SubLayerInfo {
  GUID key;
  std::u16string name;
  std::u16string description;
  std::optional<GUID> provider;
  UINT32 flags;
  UINT16 weight;
};
struct CalloutInfo {
  GUID key;
  UINT32 id;
  std::u16string name;
  std::u16string description;
  std::optional<GUID> provider;
  GUID layer;
  UINT32 flags;
};
struct FilterInfo {
  UINT64 id;
  GUID key;
  std::u16string name;
  std::u16string description;
  std::optional<GUID> provider;
  GUID layer;
  GUID sublayer;
  UINT64 weight;  // the effective weight
  FWP_ACTION_TYPE action;
  GUID callout_key;  // zero unless the action calls a callout
  UINT64 raw_context;
  UINT32 flags;
  std::vector<ConditionInfo> conditions;
};
struct RegistrationInfo {
  GUID key;
  UINT32 id;
  int version;  // 0 or 1: FwpsCalloutRegister0 or FwpsCalloutRegister1
  UINT32 flags;
};
struct FlowContextInfo {
  UINT64 flow_id;
  UINT16 layer_id;
  UINT32 callout_id;
  UINT64 context;
};
struct EngineObjects {
  std::vector<ProviderInfo> providers;
  std::vector<SubLayerInfo> sublayers;
  std::vector<CalloutInfo> callouts;
  std::vector<FilterInfo> filters;
  std::vector<RegistrationInfo> registrations;
  std::vector<FlowContextInfo> flow_contexts;  // by callout id, then in association order
  size_t sessions = 0;
  size_t subscriptions = 0;
};
EngineObjects engine_objects();

// The classify driver. `fields` are the layer's incoming values by field index; each names the
// condition key filters match it by (a zero key: no filter condition reads it).
struct ClassifyField {
  GUID condition_key;
  FWP_VALUE0 value;
};
struct ClassifyRequest {
  GUID layer_key;
  UINT16 layer_id = 0;
  std::vector<ClassifyField> fields;
  FWPS_INCOMING_METADATA_VALUES0 metadata{};
  void* layer_data = nullptr;
  // The processor of group 0 the classify runs on, at DISPATCH_LEVEL (one it lacks: the classify
  // throws std::out_of_range).
  ULONG processor = 0;
  // The flow the classified data belongs to (0: none): the metadata then carries it as the flow
  // handle, callouts get their context of it at this layer, and callouts registered conditional on
  // a flow are classified only when they have one. At ALE_FLOW_ESTABLISHED_V4/V6 the engine makes
  // the flow instead (see wfp/control/flows.h).
  UINT64 flow_id = 0;
};
// What one callout answered.
struct CalloutAnswer {
  UINT32 callout_id;
  GUID callout_key;
  UINT64 filter_id;
  FWP_ACTION_TYPE action;
  UINT32 rights;
  UINT32 flags;
};
struct ClassifyVerdict {
  // FWP_ACTION_PERMIT or FWP_ACTION_BLOCK; FWP_ACTION_NONE when filters matched but none decided,
  // FWP_ACTION_NONE_NO_MATCH when none matched (the layer's default then applies).
  FWP_ACTION_TYPE action = FWP_ACTION_NONE_NO_MATCH;
  UINT64 filter_id = 0;  // the filter that decided
  std::vector<CalloutAnswer> callouts;
  // The flow the classify carried or, at ALE_FLOW_ESTABLISHED_V4/V6, made (ended again at once
  // when the verdict blocks).
  UINT64 flow_id = 0;
  // The operation a callout pended (FwpsPendOperation0; wfp/control/pend.h), 0 when none.
  UINT64 pended_operation = 0;
};
ClassifyVerdict classify(const ClassifyRequest& request);

}  // namespace wfp::control
