// The stream link fault (control::set_stream_link_fault): the first list of a classified chain loses
// its link to the next, or has it replaced, while the callout runs; the link is put back when the
// classification returns.

#include <algorithm>

#include "engine_internal.h"

namespace wfp {
namespace {

// The armed fault of the chain; caller holds `data`.
std::vector<ArmedLinkFault>::iterator armed_of(Engine& e, NET_BUFFER_LIST* chain) {
  auto& armed = e.flow_table.armed_link_faults;
  return std::find_if(armed.begin(), armed.end(), [&](const ArmedLinkFault& a) { return a.chain == chain; });
}

}  // namespace

bool arm_chain_link_fault(Engine& e, NET_BUFFER_LIST* chain, std::unique_lock<platform::ShortLock>& lock) {
  if (!lock.owns_lock()) lock.lock();
  const control::StreamLinkFault fault = e.flow_table.link_fault;
  if (fault == control::StreamLinkFault::kNone) return false;
  ArmedLinkFault armed{chain, chain->Next, nullptr};
  if (fault == control::StreamLinkFault::kReplaceLink) {
    armed.replacement = std::make_unique<OwnedChain>(std::vector<UINT8>{'l', 'i', 'n', 'k'});
  }
  e.flow_table.armed_link_faults.push_back(std::move(armed));
  e.link_faults_armed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void strike_link_fault(Engine& e, NET_BUFFER_LIST* chain) {
  // A chain is armed before its callouts see it, so a callout copying its data sees the count.
  if (e.link_faults_armed.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(e.data);
  auto armed = armed_of(e, chain);
  if (armed == e.flow_table.armed_link_faults.end() || armed->struck) return;
  armed->struck = true;
  chain->Next = armed->replacement != nullptr ? armed->replacement->chain() : nullptr;
}

void disarm_link_fault(Engine& e, NET_BUFFER_LIST* chain) {
  std::lock_guard lock(e.data);
  auto armed = armed_of(e, chain);
  if (armed == e.flow_table.armed_link_faults.end()) return;
  if (armed->struck) {
    NET_BUFFER_LIST* put = armed->replacement != nullptr ? armed->replacement->chain() : nullptr;
    e.flow_table.link_faults.push_back({armed->indicated, put, chain->Next});
    chain->Next = armed->indicated;
  }
  e.flow_table.armed_link_faults.erase(armed);
  e.link_faults_armed.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace wfp

namespace wfp::control {

void set_stream_link_fault(StreamLinkFault fault) {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  e.flow_table.link_fault = fault;
}

std::vector<StreamLinkFaultRecord> stream_link_faults() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  return e.flow_table.link_faults;
}

}  // namespace wfp::control
