// The engine's state, shared by its source files. One engine per process; `engine()` holds it.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/short_lock.h"
#include "km/dispatcher.h"
#include "flows_internal.h"
#include "km/status.h"
#include "km/types.h"
#include "processes/kthread.h"
#include "wfp/control/engine.h"

namespace wfp {

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

inline bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool is_zero_guid(const GUID& g) { return same_guid(g, GUID{}); }

// The integer types, unsigned and signed, 8 to 64 bits.
inline bool is_integer_type(FWP_DATA_TYPE type) { return type >= FWP_UINT8 && type <= FWP_INT64; }

// Memory a stored object's pointers lead into: each block lives as long as the object.
class Arena {
 public:
  void* copy(const void* source, size_t size);
  template <typename T>
  T* keep(const T* source, size_t count = 1) {
    return static_cast<T*>(copy(source, sizeof(T) * count));
  }

 private:
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

struct Session;

struct Provider {
  GUID key;
  std::u16string name, description, service_name;
  UINT32 flags;
  std::vector<UINT8> data;
  Session* owner;
};

struct SubLayer {
  GUID key;
  std::u16string name, description;
  UINT32 flags;
  std::optional<GUID> provider;
  std::vector<UINT8> data;
  UINT16 weight;
  Session* owner;
};

struct CalloutObject {
  GUID key;
  std::u16string name, description;
  UINT32 flags;
  std::optional<GUID> provider;
  std::vector<UINT8> data;
  GUID layer;
  UINT32 id;
  Session* owner;
};

struct Filter {
  UINT64 id;
  GUID key;
  std::u16string name, description;
  UINT32 flags;
  std::optional<GUID> provider;
  GUID layer, sublayer;
  UINT64 weight;  // effective
  FWPM_ACTION0 action;
  UINT64 raw_context;
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  Arena arena;  // the conditions' values
  // What callouts receive: the run-time filter record of both versions.
  std::vector<FWPS_FILTER_CONDITION0> runtime_conditions;
  FWPS_FILTER0 runtime0;
  FWPS_FILTER1 runtime1;
  Session* owner;
};

struct Session {
  bool dynamic;
  // The engine stopped since the session opened: only closing is left.
  bool aborted = false;
  bool in_transaction = false;
  bool read_only = false;
  // How to undo what the open transaction changed, newest last.
  std::vector<std::function<void()>> undo;
};

struct FlowContext {
  UINT64 flow_id;
  UINT16 layer_id;
  UINT64 context;
};

struct Registration {
  GUID key;
  UINT32 id;
  int version;
  UINT32 flags;
  FWPS_CALLOUT0 v0;
  FWPS_CALLOUT1 v1;
  void* device;
  // The classifications that may call the callout now; changed and read under `data`.
  int classifies_in_flight = 0;
  std::vector<FlowContext> flows;  // in association order
};

struct Subscription {
  void* device;
  FWPM_SERVICE_STATE_CHANGE_CALLBACK0 callback;
  void* context;
  bool active = true;
};

struct Notice {
  std::shared_ptr<Subscription> subscription;
  FWPM_SERVICE_STATE state;
};

// A filter of a layer as classifications take it: its sublayer's key and weight, and the
// registration its callout action calls (null when it calls none that is registered).
struct LayerFilter {
  Filter* filter;
  GUID sublayer;
  UINT16 sublayer_weight;
  Registration* registration;
};

// The filters of one layer that classifications consider (not disabled, with their sublayer), in
// the order they run: sublayers by weight, highest first, then filters by weight, highest first,
// equal weights in id order. Made on a layer's first classification after a change of the
// filters, sublayers or registrations, and never changed: a classification reads it (and the
// filters and registrations it keeps) without the engine's lock, and the engine keeps it while
// any classification runs.
struct LayerFilters {
  GUID layer;
  std::vector<LayerFilter> ordered;
  std::vector<std::shared_ptr<Filter>> filters;
  std::vector<std::shared_ptr<Registration>> registrations;
};

constexpr size_t kEngineCallCount = static_cast<size_t>(control::EngineCall::kStreamContinue) + 1;

struct CallKnob {
  NTSTATUS status = 0;
  int times = 0;  // negative: every call
  bool hold = false;
};

struct Engine {
  // Serializes management calls (the engine's own lock, held across notify routines).
  std::mutex management;
  // Guards every field below; held briefly, never across a call out of the engine.
  platform::ShortLock data;

  std::atomic<UINT32> state{FWPM_SERVICE_STOPPED};
  // Changed under `data`; read without it by the calls' entry, which takes the lock only while a
  // knob may be armed.
  std::atomic<bool> started{false};
  std::atomic<bool> knobs_armed{false};  // a knob was set since the engine started

  std::set<Session*> sessions;
  std::vector<std::unique_ptr<Session>> session_storage;
  std::vector<Provider> providers;
  std::vector<SubLayer> sublayers;
  std::vector<CalloutObject> callouts;
  std::vector<std::shared_ptr<Filter>> filters;
  UINT64 next_filter_id = 1;
  ULONG next_generated_key = 1;

  // Callout ids by key: a key keeps its id for the process's engine, so the run-time
  // registration and the management object agree.
  std::map<GUID, UINT32, GuidLess> callout_ids;
  UINT32 next_callout_id = 1;
  std::map<UINT32, std::shared_ptr<Registration>> registrations;

  // The layers' filters as the classifications since the last change took them
  // (classify_filters_changed replaces them), those replaced while classifications ran, and how
  // many classifications run: the replaced ones go when none does.
  std::vector<std::unique_ptr<LayerFilters>> layer_filters;
  std::vector<std::unique_ptr<LayerFilters>> retired_layer_filters;
  size_t classifies_running = 0;

  std::set<GUID, GuidLess> absent_layers;
  std::set<GUID, GuidLess> absent_callouts;
  std::map<GUID, unsigned, GuidLess> busy_answers;

  std::array<CallKnob, kEngineCallCount> knobs{};
  KEVENT release_event;  // notification: set while held calls may go on
  size_t held_calls = 0;

  // Notices.
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  std::deque<Notice> notices;
  KEVENT notice_event;  // synchronization: a notice is queued, or the threads should end
  bool notifiers_stopping = false;
  bool concurrent_notices = false;
  std::vector<PETHREAD> notifier_threads;

  FlowTable flow_table;
  // How many stream link faults are armed (flow_table.armed_link_faults), read without the lock so
  // that a callout's copy of stream data takes it only while one is.
  std::atomic<size_t> link_faults_armed{0};
};

// Inline, as are the entry's checks below: every call of the data path passes them.
[[gnu::always_inline]] inline Engine& engine() {
  static Engine instance;
  return instance;
}

// What enter_call does when a knob may be armed, or the engine has not started.
NTSTATUS enter_call_checking_knobs(control::EngineCall call);

// The start of every engine routine: the knobs (a held call waits here), then the failure.
// Answers STATUS_SUCCESS when the call may go on.
[[gnu::always_inline]] inline NTSTATUS enter_call(control::EngineCall call) {
  Engine& e = engine();
  if (e.started.load(std::memory_order_acquire) && !e.knobs_armed.load(std::memory_order_acquire)) {
    return STATUS_SUCCESS;
  }
  return enter_call_checking_knobs(call);
}
// The same knobs for a routine that works without the engine too (the MAC injections, the NDIS
// side of the platform): they apply while the engine runs; without it the call goes on.
NTSTATUS enter_knobs(control::EngineCall call);

// Bug-checks when the routine runs above PASSIVE_LEVEL, or above DISPATCH_LEVEL.
[[noreturn, gnu::cold]] void irql_too_high(const char* routine, const char* limit, KIRQL irql);
inline void require_passive(const char* routine) {
  if (KIRQL irql = km::current_thread().irql; irql != PASSIVE_LEVEL) irql_too_high(routine, "PASSIVE_LEVEL", irql);
}
inline void require_at_most_dispatch(const char* routine) {
  if (KIRQL irql = km::current_thread().irql; irql > DISPATCH_LEVEL) irql_too_high(routine, "DISPATCH_LEVEL", irql);
}

// The filters, sublayers or registrations changed: the next classification of each layer takes its
// filters afresh. Caller holds `data`.
inline void classify_filters_changed(Engine& e) {
  if (e.classifies_running != 0) {
    for (auto& replaced : e.layer_filters) e.retired_layer_filters.push_back(std::move(replaced));
  }
  e.layer_filters.clear();
}

// Id of the callout key, made on first use. Caller holds `data`.
UINT32 callout_id_for(Engine& e, const GUID& key);

// Calls the registration's flow-delete routine for each of the contexts, which the caller has taken
// out of it. Caller holds no engine lock.
void delete_flow_contexts(const Registration& registration, UINT32 callout_id, const std::vector<FlowContext>& flows);

// Removes every management object and aborts every session (the service left RUNNING). Caller
// holds `management`.
void remove_all_objects(Engine& e);

// Notify routine of a registered callout, for a filter added or deleted; success when the callout
// is not registered. Caller holds `management`, not `data`.
NTSTATUS notify_callout(Engine& e, const Filter& filter, FWPS_CALLOUT_NOTIFY_TYPE type);

}  // namespace wfp

namespace km {

// The routine the client module FWPKCLNT.SYS exports under `name` (client_module.cpp), or null.
void* wfp_client_routine(std::string_view name);

}  // namespace km
