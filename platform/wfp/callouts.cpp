// Run-time callout registration. Registrations belong to the process's engine, not to its
// service: they survive a stop of the service.

#include <algorithm>

#include "engine_internal.h"
#include "km/status.h"

namespace wfp {
namespace {

using control::EngineCall;

// The checks run in order: IRQL, the engine's call gate, device and classifyFn, then under data
// the absent key and an id already in use. callout_id_for gives a key the same id on each
// registration.
NTSTATUS register_callout(const char* routine, void* device, const GUID& key, UINT32 flags, bool has_classify,
                          int version, const FWPS_CALLOUT0* v0, const FWPS_CALLOUT1* v1, UINT32* callout_id) {
  require_passive(routine);
  if (NTSTATUS status = enter_call(EngineCall::kCalloutRegister); !NT_SUCCESS(status)) return status;
  if (device == nullptr || !has_classify) return STATUS_INVALID_PARAMETER;
  Engine& e = engine();
  std::lock_guard lock(e.data);
  // Refused before an id is taken, so *callout_id is not written.
  if (e.absent_callouts.contains(key)) return STATUS_FWP_LAYER_NOT_FOUND;
  UINT32 id = callout_id_for(e, key);
  if (e.registrations.contains(id)) return STATUS_FWP_ALREADY_EXISTS;
  auto registration = std::make_shared<Registration>();
  registration->key = key;
  registration->id = id;
  registration->version = version;
  registration->flags = flags;
  // Only the record of the registering version is kept; classify_in calls v0 or v1 according to
  // version.
  if (v0 != nullptr) registration->v0 = *v0;
  if (v1 != nullptr) registration->v1 = *v1;
  registration->device = device;
  e.registrations.emplace(id, std::move(registration));
  // The layer filters are made afresh after this, so a callout filter's entry can carry the new
  // registration.
  classify_filters_changed(e);
  if (callout_id != nullptr) *callout_id = id;
  return STATUS_SUCCESS;
}

// Unregisters the callout the predicate finds; busy while a classify of it runs, while the test's
// busy answers last, or while it has flow contexts, which the busy call deletes.
NTSTATUS unregister_callout(const char* routine, const std::function<bool(const Registration&)>& which) {
  require_passive(routine);
  if (NTSTATUS status = enter_call(EngineCall::kCalloutUnregister); !NT_SUCCESS(status)) return status;
  Engine& e = engine();
  std::shared_ptr<Registration> flows_of;
  std::vector<FlowContext> flows;
  {
    std::lock_guard lock(e.data);
    auto it = std::find_if(e.registrations.begin(), e.registrations.end(),
                           [&](const auto& entry) { return which(*entry.second); });
    if (it == e.registrations.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
    Registration& r = *it->second;
    // Order of the busy checks: a classify in flight first; then the test's busy answers, counted
    // down even when flows remain; then the flow contexts.
    if (r.classifies_in_flight != 0) return STATUS_DEVICE_BUSY;
    if (auto busy = e.busy_answers.find(r.key); busy != e.busy_answers.end() && busy->second != 0) {
      --busy->second;
      return STATUS_DEVICE_BUSY;
    }
    if (r.flows.empty()) {
      e.registrations.erase(it);
      classify_filters_changed(e);
      return STATUS_SUCCESS;
    }
    // The shared_ptr keeps the registration alive while its flow-delete routines run outside the
    // lock. It stays registered, so the next call finds no flows and succeeds.
    flows_of = it->second;
    flows.swap(r.flows);
  }
  // Runs after data is released: each context's flow-delete routine is called without the engine's
  // lock held.
  delete_flow_contexts(*flows_of, flows_of->id, flows);
  return STATUS_DEVICE_BUSY;
}

}  // namespace

}  // namespace wfp

extern "C" {

NTSTATUS FwpsCalloutRegister0(void* deviceObject, const FWPS_CALLOUT0* callout, UINT32* calloutId) {
  // The record's fields are read to build the call, so a null record is refused here.
  if (callout == nullptr) return STATUS_INVALID_PARAMETER;
  return wfp::register_callout("FwpsCalloutRegister0", deviceObject, callout->calloutKey, callout->flags,
                               callout->classifyFn != nullptr, 0, callout, nullptr, calloutId);
}

NTSTATUS FwpsCalloutRegister1(void* deviceObject, const FWPS_CALLOUT1* callout, UINT32* calloutId) {
  if (callout == nullptr) return STATUS_INVALID_PARAMETER;
  return wfp::register_callout("FwpsCalloutRegister1", deviceObject, callout->calloutKey, callout->flags,
                               callout->classifyFn != nullptr, 1, nullptr, callout, calloutId);
}

NTSTATUS FwpsCalloutUnregisterById0(const UINT32 calloutId) {
  return wfp::unregister_callout("FwpsCalloutUnregisterById0",
                                 [calloutId](const wfp::Registration& r) { return r.id == calloutId; });
}

NTSTATUS FwpsCalloutUnregisterByKey0(const GUID* calloutKey) {
  if (calloutKey == nullptr) return STATUS_INVALID_PARAMETER;
  return wfp::unregister_callout("FwpsCalloutUnregisterByKey0", [calloutKey](const wfp::Registration& r) {
    return wfp::same_guid(r.key, *calloutKey);
  });
}

}  // extern "C"
