// The filtering-engine stand-in: its life, service state and notices, the knobs and the
// read-out. One engine per process.

#include <cstdio>

#include "base/text.h"
#include "engine_internal.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "pending_work.h"

namespace wfp {

// Always allocates at least one byte, so a zero size still gets its own distinct block, and copies
// only when there is something to copy. Each block is owned by blocks_, so the returned pointer
// stays valid as long as the arena holds it.
void* Arena::copy(const void* source, size_t size) {
  auto block = std::make_unique<unsigned char[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(block.get(), source, size);
  blocks_.push_back(std::move(block));
  return blocks_.back().get();
}

// Bugchecks with the routine and the limit joined into one message, with the current IRQL as the
// parameter. For example, routine "F" and limit "L" give "F above L".
void irql_too_high(const char* routine, const char* limit, KIRQL irql) {
  km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, (std::string(routine) + " above " + limit).c_str(), irql);
}

namespace {

// The call's knobs, with `lock` held on the engine's data: a held call waits, then the failure.
NTSTATUS apply_knobs(Engine& e, control::EngineCall call, std::unique_lock<platform::ShortLock>& lock) {
  // The knob is found by the call's enum value, so every EngineCall must fall inside the knobs
  // array.
  CallKnob& knob = e.knobs[static_cast<size_t>(call)];
  // Rechecked after each wake because hold_calls can set hold again and clear the event before
  // this thread relocks. The lock is dropped while waiting so that release_held_calls can take it
  // and set the event.
  while (knob.hold) {
    ++e.held_calls;
    lock.unlock();
    KeWaitForSingleObject(&e.release_event, Executive, KernelMode, FALSE, nullptr);
    lock.lock();
    --e.held_calls;
  }
  // times 0 means the call goes through. A positive count fails that many calls, so 2 fails the
  // next two calls and lets the third succeed. A negative count is never decremented and fails
  // every call.
  if (knob.times == 0) return STATUS_SUCCESS;
  if (knob.times > 0) --knob.times;
  return knob.status;
}

}  // namespace

NTSTATUS enter_call_checking_knobs(control::EngineCall call) {
  Engine& e = engine();
  std::unique_lock lock(e.data);
  // Without start_engine there is no engine: as if its service had never run.
  if (!e.started) return RPC_NT_SERVER_UNAVAILABLE;
  return apply_knobs(e, call, lock);
}

// Unlike enter_call_checking_knobs, an engine that is not started passes here. The atomic flag
// lets unarmed calls skip the lock. The flag stays set after a knob runs out and is cleared only
// by start_engine.
NTSTATUS enter_knobs(control::EngineCall call) {
  Engine& e = engine();
  if (!e.knobs_armed.load(std::memory_order_acquire)) return STATUS_SUCCESS;
  std::unique_lock lock(e.data);
  if (!e.started) return STATUS_SUCCESS;
  return apply_knobs(e, call, lock);
}

// Ids are handed out in first-seen order, starting from 1 after start_engine. Keys A, B, A get ids
// 1, 2, 1. Only a new key changes the filters that classify sees.
UINT32 callout_id_for(Engine& e, const GUID& key) {
  auto [it, added] = e.callout_ids.try_emplace(key, e.next_callout_id);
  if (added) {
    ++e.next_callout_id;
    classify_filters_changed(e);
  }
  return it->second;
}

namespace {

// The notifier threads: each takes the oldest notice and runs its callback at PASSIVE_LEVEL.
VOID notifier_thread(PVOID) {
  Engine& e = engine();
  for (;;) {
    // notice_event is a synchronization event, so each set wakes a single thread, which then
    // drains notices until the queue is empty.
    KeWaitForSingleObject(&e.notice_event, Executive, KernelMode, FALSE, nullptr);
    for (;;) {
      Notice notice;
      {
        std::lock_guard lock(e.data);
        if (e.notifiers_stopping) {
          // The event reset itself when it woke this thread, so it is set again to pass the wake
          // on.
          KeSetEvent(&e.notice_event, 0, FALSE);  // the next thread ends too
          return;
        }
        if (e.notices.empty()) break;
        notice = std::move(e.notices.front());
        e.notices.pop_front();
        // Another thread may take the next notice meanwhile.
        if (!e.notices.empty()) KeSetEvent(&e.notice_event, 0, FALSE);
        if (!notice.subscription->active) continue;
      }
      // The callback runs after the lock is released, so it can call routines that take `data`.
      // The notice's shared_ptr keeps the subscription alive even if it is unsubscribed meanwhile.
      notice.subscription->callback(notice.subscription->context, notice.state);
    }
  }
}

// Starts notifier threads until there are as many as asked for. Caller holds `data`.
NTSTATUS start_notifiers(Engine& e) {
  // The thread count only grows: turning concurrent notices off later does not stop the second
  // thread.
  size_t wanted = e.concurrent_notices ? 2 : 1;
  while (e.notifier_threads.size() < wanted) {
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status =
        PsCreateSystemThread(&handle, SYNCHRONIZE, &attributes, nullptr, nullptr, notifier_thread, nullptr);
    // On failure, threads already started stay in notifier_threads and are stopped by
    // stop_notifiers.
    if (!NT_SUCCESS(status)) return status;
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
    // The referenced thread object, released in stop_notifiers, is what gets waited on, so the
    // handle is not needed.
    ZwClose(handle);
    if (!NT_SUCCESS(status)) return status;
    e.notifier_threads.push_back(static_cast<PETHREAD>(thread));
  }
  return STATUS_SUCCESS;
}

// The flag is set and the list taken under the lock. The waits happen outside it, because each
// thread must take `data` to see the flag and return.
void stop_notifiers(Engine& e) {
  std::vector<PETHREAD> threads;
  {
    std::lock_guard lock(e.data);
    e.notifiers_stopping = true;
    threads.swap(e.notifier_threads);
  }
  KeSetEvent(&e.notice_event, 0, FALSE);
  for (PETHREAD thread : threads) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
}

// Writes two lowercase hex digits per byte with no separator, so {0x0a, 0xff} gives "0aff". pair
// holds two digits and the terminator.
std::string hex_bytes(const UINT8* bytes, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// The 64-bit members are stored by pointer, so they are dereferenced. Types not listed give an
// empty string.
std::string value_text(const FWP_CONDITION_VALUE0& v) {
  switch (v.type) {
    case FWP_UINT8:
      return std::to_string(v.uint8);
    case FWP_UINT16:
      return std::to_string(v.uint16);
    case FWP_UINT32:
      return std::to_string(v.uint32);
    case FWP_UINT64:
      return std::to_string(*v.uint64);
    case FWP_INT8:
      return std::to_string(v.int8);
    case FWP_INT16:
      return std::to_string(v.int16);
    case FWP_INT32:
      return std::to_string(v.int32);
    case FWP_INT64:
      return std::to_string(*v.int64);
    case FWP_BYTE_ARRAY16_TYPE:
      return hex_bytes(v.byteArray16->byteArray16, 16);
    case FWP_BYTE_ARRAY6_TYPE:
      return hex_bytes(v.byteArray6->byteArray6, 6);
    case FWP_BYTE_BLOB_TYPE:
      return hex_bytes(v.byteBlob->data, v.byteBlob->size);
    case FWP_V4_ADDR_MASK:
      // Both parts print as decimal integers: addr 16 with mask 255 gives "16/255".
      return std::to_string(v.v4AddrMask->addr) + "/" + std::to_string(v.v4AddrMask->mask);
    case FWP_V6_ADDR_MASK:
      return hex_bytes(v.v6AddrMask->addr, 16) + "/" + std::to_string(v.v6AddrMask->prefixLength);
    case FWP_RANGE_TYPE: {
      FWP_CONDITION_VALUE0 low{}, high{};
      // Each bound is copied into a zeroed condition value so the same switch can format it. A
      // UINT16 range of 80 to 443 gives "80..443".
      std::memcpy(&low, &v.rangeValue->valueLow, sizeof(FWP_VALUE0));
      std::memcpy(&high, &v.rangeValue->valueHigh, sizeof(FWP_VALUE0));
      return value_text(low) + ".." + value_text(high);
    }
    default:
      return "";
  }
}

}  // namespace

// Registrations and subscriptions stay. Delete notifications go to callouts after the lock is
// released, one per removed filter.
void remove_all_objects(Engine& e) {
  std::vector<std::shared_ptr<Filter>> filters;
  {
    std::lock_guard lock(e.data);
    filters.swap(e.filters);
    e.callouts.clear();
    e.sublayers.clear();
    e.providers.clear();
    classify_filters_changed(e);
    for (Session* session : e.sessions) {
      session->aborted = true;
      session->in_transaction = false;
      session->undo.clear();
    }
  }
  for (const auto& filter : filters) notify_callout(e, *filter, FWPS_CALLOUT_NOTIFY_DELETE_FILTER);
}

}  // namespace wfp

namespace wfp {
void reset_os_profile();  // os_profile.cpp
}  // namespace wfp

namespace wfp::control {

// Resets ids, knobs, notices and flows, and initializes both events, so it must run before any
// call can wait on them. Objects left from an earlier run are cleared by stop_engine, not here.
// Notifier threads start only when a subscription arrives.
void start_engine(FWPM_SERVICE_STATE state) {
  reset_os_profile();
  Engine& e = engine();
  std::lock_guard lock(e.data);
  e.state = state;
  e.started = true;
  e.next_filter_id = 1;
  e.next_generated_key = 1;
  e.callout_ids.clear();
  e.next_callout_id = 1;
  classify_filters_changed(e);
  e.absent_layers.clear();
  e.absent_callouts.clear();
  e.busy_answers.clear();
  e.knobs = {};
  e.knobs_armed = false;
  e.held_calls = 0;
  e.notices.clear();
  e.notifiers_stopping = false;
  e.concurrent_notices = false;
  e.flow_table = FlowTable{};
  // A notification event stays set, so one set releases every held call. The synchronization event
  // wakes a single notifier.
  KeInitializeEvent(&e.release_event, NotificationEvent, FALSE);
  KeInitializeEvent(&e.notice_event, SynchronizationEvent, FALSE);
  start_pending_work();
}

// Held calls and notifier threads are released first, and both routines take `data` themselves, so
// the lock is taken after them. Each leftover object becomes one problem line, such as "filter 3
// still added". An engine that was never started returns no problems.
std::vector<std::string> stop_engine() {
  Engine& e = engine();
  if (!e.started) return {};
  release_held_calls();
  stop_notifiers(e);
  std::vector<std::string> problems;
  stop_pending_work(problems);
  std::lock_guard lock(e.data);
  if (!e.sessions.empty()) problems.push_back(std::to_string(e.sessions.size()) + " engine session(s) still open");
  for (const Provider& p : e.providers)
    problems.push_back("provider " + platform::guid_text(p.key, platform::GuidCase::kLower) + " still added");
  for (const SubLayer& s : e.sublayers)
    problems.push_back("sublayer " + platform::guid_text(s.key, platform::GuidCase::kLower) + " still added");
  for (const CalloutObject& c : e.callouts)
    problems.push_back("callout object " + platform::guid_text(c.key, platform::GuidCase::kLower) + " still added");
  for (const auto& f : e.filters) problems.push_back("filter " + std::to_string(f->id) + " still added");
  for (const auto& [id, r] : e.registrations) {
    problems.push_back("callout " + platform::guid_text(r->key, platform::GuidCase::kLower) + " (id " +
                       std::to_string(id) + ") still registered");
  }
  for (const auto& s : e.subscriptions) {
    if (s->active) problems.push_back("engine state subscription still active");
  }
  stop_flows(e, problems);
  e.sessions.clear();
  e.session_storage.clear();
  e.providers.clear();
  e.sublayers.clear();
  e.callouts.clear();
  e.filters.clear();
  e.registrations.clear();
  classify_filters_changed(e);
  e.subscriptions.clear();
  e.notices.clear();
  e.state = FWPM_SERVICE_STOPPED;
  e.started = false;
  return problems;
}

// The management lock keeps state changes in order. Only leaving RUNNING removes objects: in
// stop_service, RUNNING to STOP_PENDING removes them and STOP_PENDING to STOPPED does not.
// remove_all_objects takes `data` itself, so it runs before the lock below. Each active
// subscription gets one notice, and one set of the event covers them all.
void set_service_state(FWPM_SERVICE_STATE state) {
  Engine& e = engine();
  std::lock_guard management(e.management);
  UINT32 old = e.state.exchange(state);
  if (old == FWPM_SERVICE_RUNNING && state != FWPM_SERVICE_RUNNING) remove_all_objects(e);
  std::lock_guard lock(e.data);
  bool queued = false;
  for (const auto& s : e.subscriptions) {
    if (!s->active) continue;
    e.notices.push_back({s, state});
    queued = true;
  }
  if (queued) KeSetEvent(&e.notice_event, 0, FALSE);
}

// Each of the two steps queues its own notice to every active subscription.
void start_service() {
  set_service_state(FWPM_SERVICE_START_PENDING);
  set_service_state(FWPM_SERVICE_RUNNING);
}

void stop_service() {
  set_service_state(FWPM_SERVICE_STOP_PENDING);
  set_service_state(FWPM_SERVICE_STOPPED);
}

// With no subscriptions, threads are not started here; the next subscribe starts as many as the
// setting asks for.
void set_concurrent_notices(bool concurrent) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  e.concurrent_notices = concurrent;
  if (!e.subscriptions.empty() && !NT_SUCCESS(start_notifiers(e))) {
    km::bugcheck(MANUALLY_INITIATED_CRASH, "the filtering engine could not start a notifier thread");
  }
}

void fail_call(EngineCall call, NTSTATUS status, int times) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  CallKnob& knob = e.knobs[static_cast<size_t>(call)];
  knob.status = status;
  // A success status switches failure off for this call. knobs_armed stays set until start_engine.
  knob.times = status == STATUS_SUCCESS ? 0 : times;
  if (knob.times != 0) e.knobs_armed = true;
}

void hold_calls(EngineCall call) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  e.knobs[static_cast<size_t>(call)].hold = true;
  e.knobs_armed = true;
  // Clearing the event makes held callers block until release_held_calls sets it.
  KeClearEvent(&e.release_event);
}

size_t held_call_count() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  return e.held_calls;
}

void release_held_calls() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  for (CallKnob& knob : e.knobs) knob.hold = false;
  // The event stays set, so later waits pass until the next hold_calls clears it.
  KeSetEvent(&e.release_event, 0, FALSE);
}

void set_layer_absent(const GUID& layer_key, const std::vector<GUID>& callout_keys) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  e.absent_layers.insert(layer_key);
  e.absent_callouts.insert(callout_keys.begin(), callout_keys.end());
}

void answer_busy_on_unregister(const GUID& callout_key, unsigned times) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  e.busy_answers[callout_key] = times;
}

// Returns a copy made under the lock. Subscriptions count only active ones. Flow contexts are
// listed with the id of their registration.
EngineObjects engine_objects() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  EngineObjects objects;
  for (const Provider& p : e.providers) {
    objects.providers.push_back({p.key, p.name, p.description, p.service_name, p.flags});
  }
  for (const SubLayer& s : e.sublayers) {
    objects.sublayers.push_back({s.key, s.name, s.description, s.provider, s.flags, s.weight});
  }
  for (const CalloutObject& c : e.callouts) {
    objects.callouts.push_back({c.key, c.id, c.name, c.description, c.provider, c.layer, c.flags});
  }
  for (const auto& f : e.filters) {
    FilterInfo info{f->id,     f->key,         f->name, f->description, f->provider, f->layer, f->sublayer,
                    f->weight, f->action.type, GUID{},  f->raw_context, f->flags,    {}};
    // Filters without a callout action keep an all-zero GUID here.
    if (f->action.type & FWP_ACTION_FLAG_CALLOUT) info.callout_key = f->action.calloutKey;
    for (const FWPM_FILTER_CONDITION0& c : f->conditions) {
      info.conditions.push_back({c.fieldKey, c.matchType, c.conditionValue.type, value_text(c.conditionValue)});
    }
    objects.filters.push_back(std::move(info));
  }
  for (const auto& [id, r] : e.registrations) {
    objects.registrations.push_back({r->key, id, r->version, r->flags});
    for (const FlowContext& f : r->flows) objects.flow_contexts.push_back({f.flow_id, f.layer_id, id, f.context});
  }
  objects.sessions = e.sessions.size();
  for (const auto& s : e.subscriptions) objects.subscriptions += s->active ? 1 : 0;
  return objects;
}

}  // namespace wfp::control

using wfp::Engine;
using wfp::engine;

extern "C" {

// The state is read atomically, without taking `data`.
FWPM_SERVICE_STATE FwpmBfeStateGet0() { return static_cast<FWPM_SERVICE_STATE>(engine().state.load()); }

NTSTATUS FwpmBfeStateSubscribeChanges0(void* deviceObject, FWPM_SERVICE_STATE_CHANGE_CALLBACK0 callback, void* context,
                                       HANDLE* changeHandle) {
  wfp::require_passive("FwpmBfeStateSubscribeChanges0");
  // Knobs are applied before the parameters are checked, so an armed failure is returned even for
  // null arguments.
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kBfeStateSubscribeChanges); !NT_SUCCESS(status)) {
    return status;
  }
  if (deviceObject == nullptr || callback == nullptr || changeHandle == nullptr) return STATUS_INVALID_PARAMETER;
  Engine& e = engine();
  std::lock_guard lock(e.data);
  // The first subscription starts the notifier threads. They block on `data` until this call
  // returns.
  if (NTSTATUS status = wfp::start_notifiers(e); !NT_SUCCESS(status)) return status;
  auto subscription = std::make_shared<wfp::Subscription>(wfp::Subscription{deviceObject, callback, context});
  e.subscriptions.push_back(subscription);
  *changeHandle = subscription.get();
  return STATUS_SUCCESS;
}

NTSTATUS FwpmBfeStateUnsubscribeChanges0(HANDLE changeHandle) {
  wfp::require_passive("FwpmBfeStateUnsubscribeChanges0");
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kBfeStateUnsubscribeChanges); !NT_SUCCESS(status)) {
    return status;
  }
  Engine& e = engine();
  std::lock_guard lock(e.data);
  for (auto it = e.subscriptions.begin(); it != e.subscriptions.end(); ++it) {
    // The handle is the subscription's own pointer. A handle that matches none gives
    // STATUS_INVALID_HANDLE.
    if ((*it).get() != changeHandle) continue;
    // A notice already running goes on; the queued ones are dropped.
    (*it)->active = false;
    // A queued notice still holds the subscription through its shared_ptr and is skipped because
    // active is false.
    e.subscriptions.erase(it);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_HANDLE;
}

}  // extern "C"
