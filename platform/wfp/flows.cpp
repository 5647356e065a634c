// Flows and flow contexts: the flows ALE_FLOW_ESTABLISHED makes, the contexts callouts keep with
// them, and the rule that a context removed while a classification of its callout and flow runs
// is deleted when that classification returns.

#include <algorithm>

#include "engine_internal.h"
#include "km/status.h"

namespace wfp {
namespace {

FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 flow_delete_routine(const Registration& r) {
  return r.version == 0 ? r.v0.flowDeleteFn : r.v1.flowDeleteFn;
}

// The running classifications of the callout and flow; end() when none runs. Caller holds `data`.
std::vector<RunningClassifies>::iterator running_classifies(Engine& e, UINT64 flow_id, UINT32 callout_id) {
  auto& running = e.flow_table.classifies;
  return std::find_if(running.begin(), running.end(),
                      [&](const RunningClassifies& r) { return r.flow_id == flow_id && r.callout_id == callout_id; });
}

// A forgotten flow with no list in flight leaves the table, with what holds of its directions'
// completions are left, handed back to be destroyed without the lock. Caller holds `data`.
std::shared_ptr<Flow> drop_forgotten(FlowTable& table, UINT64 flow_id) {
  for (FWP_DIRECTION direction : {FWP_DIRECTION_OUTBOUND, FWP_DIRECTION_INBOUND}) {
    table.held_injections.erase({flow_id, direction});
  }
  return std::move(table.flows.extract(flow_id).mapped());
}

}  // namespace

void delete_flow_contexts(const Registration& registration, UINT32 callout_id, const std::vector<FlowContext>& flows) {
  FWPS_CALLOUT_FLOW_DELETE_NOTIFY_FN0 routine = flow_delete_routine(registration);
  for (const FlowContext& f : flows) routine(f.layer_id, callout_id, f.context);
}

UINT64 make_flow(Engine& e, bool v6) {
  const UINT64 id = ++e.flow_table.last_flow_id;
  auto flow = std::make_shared<Flow>();
  flow->id = id;
  flow->v6 = v6;
  e.flow_table.flows.emplace_hint(e.flow_table.flows.end(), id, std::move(flow));
  return id;
}

std::shared_ptr<Flow> live_flow_record(Engine& e, UINT64 flow_id) {
  auto found = e.flow_table.flows.find(flow_id);
  if (found == e.flow_table.flows.end() || found->second->ended) return nullptr;
  return found->second;
}

std::shared_ptr<Flow> complete_flow_list(FlowTable& table, Flow& flow) {
  if (--flow.lists_in_flight != 0 || !flow.forgotten) return nullptr;
  return drop_forgotten(table, flow.id);
}

const UINT64* flow_context_of(const Registration& r, UINT64 flow_id, UINT16 layer_id) {
  for (const FlowContext& f : r.flows) {
    if (f.flow_id == flow_id && f.layer_id == layer_id) return &f.context;
  }
  return nullptr;
}

void begin_flow_classify(Engine& e, UINT64 flow_id, UINT32 callout_id) {
  auto running = running_classifies(e, flow_id, callout_id);
  if (running != e.flow_table.classifies.end()) {
    ++running->count;
  } else {
    e.flow_table.classifies.push_back({flow_id, callout_id, 1});
  }
}

void end_flow_classify(Engine& e, UINT64 flow_id, UINT32 callout_id, std::vector<PendingRemoval>& due) {
  auto running = running_classifies(e, flow_id, callout_id);
  if (--running->count != 0) return;
  if (running + 1 != e.flow_table.classifies.end()) *running = e.flow_table.classifies.back();
  e.flow_table.classifies.pop_back();
  if (e.flow_table.pending_removals.empty()) return;
  std::erase_if(e.flow_table.pending_removals, [&](PendingRemoval& p) {
    if (p.flow_id != flow_id || p.registration->id != callout_id) return false;
    due.push_back(std::move(p));
    return true;
  });
}

void delete_pending_removals(const std::vector<PendingRemoval>& removals) {
  for (const PendingRemoval& p : removals) {
    delete_flow_contexts(*p.registration, p.registration->id, {{p.flow_id, p.layer_id, p.context}});
  }
}

size_t finish_flow(Engine& e, UINT64 flow_id) {
  std::vector<std::pair<std::shared_ptr<Registration>, std::vector<FlowContext>>> ended;
  std::array<std::function<void(const control::StreamChunk&)>, 2> sinks;  // destroyed without the lock
  {
    std::lock_guard lock(e.data);
    if (Flow* flow = made_flow(e.flow_table, flow_id)) {
      flow->ended = true;
      for (size_t d = 0; d < sinks.size(); ++d) sinks[d].swap(flow->directions[d].sink);
    }
    for (const auto& [id, r] : e.registrations) {
      std::vector<FlowContext> of_flow;
      std::erase_if(r->flows, [&](const FlowContext& f) {
        if (f.flow_id != flow_id) return false;
        of_flow.push_back(f);
        return true;
      });
      if (!of_flow.empty()) ended.emplace_back(r, std::move(of_flow));
    }
  }
  size_t count = 0;
  for (const auto& [r, flows] : ended) {
    delete_flow_contexts(*r, r->id, flows);
    count += flows.size();
  }
  return count;
}

void stop_flows(Engine& e, std::vector<std::string>& problems) {
  size_t contexts = e.flow_table.pending_removals.size();
  for (const auto& [id, r] : e.registrations) contexts += r->flows.size();
  if (contexts != 0) problems.push_back(std::to_string(contexts) + " flow context(s) still associated");
  // A stream-injected list not completed is the completion ledger's to report, with every other
  // injected list, so that each is counted once.
  e.flow_table = FlowTable{};
}

}  // namespace wfp

namespace wfp::control {

size_t end_flow(UINT64 flow_id) { return finish_flow(engine(), flow_id); }

std::vector<UINT64> live_flows() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  std::vector<UINT64> ids;
  for (const auto& [id, flow] : e.flow_table.flows) {
    if (!flow->ended) ids.push_back(id);
  }
  return ids;
}

bool forget_flow(UINT64 flow_id) {
  Engine& e = engine();
  std::shared_ptr<Flow> forgotten;  // destroyed without the lock
  std::lock_guard lock(e.data);
  auto found = e.flow_table.flows.find(flow_id);
  if (found == e.flow_table.flows.end() || !found->second->ended) return false;
  found->second->forgotten = true;
  if (found->second->lists_in_flight == 0) forgotten = drop_forgotten(e.flow_table, flow_id);
  return true;
}

}  // namespace wfp::control

extern "C" {

// A flow the engine made and that ended (or was forgotten) takes no new context; flow ids the
// engine did not make are taken as given, so a test can associate without building a connection.
NTSTATUS FwpsFlowAssociateContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId, UINT64 flowContext) {
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kFlowAssociateContext); !NT_SUCCESS(status)) {
    return status;
  }
  wfp::Engine& e = wfp::engine();
  std::lock_guard lock(e.data);
  auto it = e.registrations.find(calloutId);
  if (it == e.registrations.end()) return STATUS_FWP_CALLOUT_NOT_FOUND;
  wfp::Registration& r = *it->second;
  if (flowId == 0 || wfp::flow_delete_routine(r) == nullptr) return STATUS_INVALID_PARAMETER;
  if (flowId <= e.flow_table.last_flow_id && wfp::live_flow_record(e, flowId) == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (wfp::flow_context_of(r, flowId, layerId) != nullptr) return STATUS_FWP_ALREADY_EXISTS;
  r.flows.push_back({flowId, layerId, flowContext});
  return STATUS_SUCCESS;
}

// While a classification of the callout and flow runs (the callout's own, most often), the context
// leaves the flow at once but its flow-delete routine runs when that classification returns, and
// the call answers STATUS_PENDING.
NTSTATUS FwpsFlowRemoveContext0(UINT64 flowId, UINT16 layerId, UINT32 calloutId) {
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kFlowRemoveContext); !NT_SUCCESS(status)) {
    return status;
  }
  wfp::Engine& e = wfp::engine();
  std::shared_ptr<wfp::Registration> registration;
  wfp::FlowContext removed{};
  {
    std::lock_guard lock(e.data);
    auto it = e.registrations.find(calloutId);
    if (it == e.registrations.end()) return STATUS_FWP_NOT_FOUND;
    std::vector<wfp::FlowContext>& flows = it->second->flows;
    auto f = std::find_if(flows.begin(), flows.end(),
                          [&](const wfp::FlowContext& c) { return c.flow_id == flowId && c.layer_id == layerId; });
    if (f == flows.end()) return STATUS_FWP_NOT_FOUND;
    removed = *f;
    flows.erase(f);
    registration = it->second;
    if (wfp::running_classifies(e, flowId, calloutId) != e.flow_table.classifies.end()) {
      e.flow_table.pending_removals.push_back({registration, flowId, layerId, removed.context});
      return STATUS_PENDING;
    }
  }
  wfp::delete_flow_contexts(*registration, calloutId, {removed});
  return STATUS_SUCCESS;
}

}  // extern "C"
