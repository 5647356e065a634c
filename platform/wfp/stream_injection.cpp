// FwpsStreamInjectAsync0: data a callout gives a flow's stream goes to the receiver of its
// direction at once, in call order, and each list of the chain is completed once, as the shared
// completion mode says: at once, or, in a direction whose completions are held, once the receiver
// has taken the bytes.

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "engine_internal.h"
#include "injection_completion.h"
#include "km/status.h"
#include "stream_data.h"

namespace wfp {
namespace {

constexpr UINT32 kSendFlags = FWPS_STREAM_FLAG_SEND | FWPS_STREAM_FLAG_SEND_EXPEDITED |
                              FWPS_STREAM_FLAG_SEND_DISCONNECT | FWPS_STREAM_FLAG_SEND_ABORT |
                              FWPS_STREAM_FLAG_SEND_NODELAY;

size_t list_count(const NET_BUFFER_LIST* chain) {
  size_t count = 0;
  for (; chain != nullptr; chain = chain->Next) ++count;
  return count;
}

// Where the injected bytes lie: `length` from `start`, which are mapped, in `runs` mapped runs from
// `first` on.
struct InjectedBytes {
  FWPS_STREAM_DATA_OFFSET0 start;
  size_t length;
  const UINT8* first;
  size_t runs;
};

// Where the injected bytes lie, checked: STATUS_INVALID_PARAMETER when the chain holds fewer than
// `length` bytes or a list of it has no net buffer, STATUS_INSUFFICIENT_RESOURCES when an MDL the
// bytes run through cannot be mapped (so that the copy into the log cannot fail).
NTSTATUS find_injected_bytes(NET_BUFFER_LIST* chain, size_t length, InjectedBytes* bytes) {
  *bytes = {{}, length, nullptr, 0};
  // One list of one net buffer, the usual injection, is measured and located without the walks.
  NET_BUFFER* only = chain->FirstNetBuffer;
  const bool single = chain->Next == nullptr && only != nullptr && only->Next == nullptr;
  size_t available = single ? only->DataLength : 0;
  if ((!single && !stream_chain_length(chain, &available)) || available < length) return STATUS_INVALID_PARAMETER;
  if (length == 0) return STATUS_SUCCESS;
  if (single && only->CurrentMdl != nullptr && only->CurrentMdlOffset < only->CurrentMdl->ByteCount) {
    bytes->start = {chain, only, only->CurrentMdl, only->CurrentMdlOffset, 0, 0};
  } else if (!stream_offset_at(chain, 0, &bytes->start)) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const size_t walked = walk_stream_bytes(bytes->start, length, [&](const UINT8* piece, size_t) {
    if (bytes->runs++ == 0) bytes->first = piece;
  });
  return walked == length ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// The receiver gets the injected bytes with the FIN or RST they carry: bytes in one mapped run as
// they lie, bytes spread over several gathered first. Caller holds `data`.
void receive_injected(const FlowTable& table, StreamDirection& d, const InjectedBytes& in, UINT32 stream_flags) {
  std::span<const UINT8> bytes;
  const FWPS_STREAM_DATA_OFFSET0& start = in.start;
  const size_t length = in.length;
  if (length != 0) {
    if (in.runs == 1) {
      bytes = {in.first, length};
    } else {
      d.injected.clear();
      walk_stream_bytes(start, length, [&](const UINT8* piece, size_t count) {
        d.injected.insert(d.injected.end(), piece, piece + count);
      });
      bytes = d.injected;
    }
  }
  receive_bytes(table, d, bytes, control::StreamEvent::kInjected, stream_flags);
  if (stream_flags & (FWPS_STREAM_FLAG_RECEIVE_DISCONNECT | FWPS_STREAM_FLAG_SEND_DISCONNECT)) {
    receive_end(d, control::StreamEvent::kFin, stream_flags);
  }
  if (stream_flags & (FWPS_STREAM_FLAG_RECEIVE_ABORT | FWPS_STREAM_FLAG_SEND_ABORT)) {
    receive_end(d, control::StreamEvent::kReset, stream_flags);
  }
}

// The completion routine the shared completion calls for each list of a stream injection, its
// context the injection's record: counts the list, then hands it to the injector's routine.
void complete_stream_list(PVOID context, NET_BUFFER_LIST* list, BOOLEAN dispatch_level) {
  auto* record = static_cast<InjectionRecord*>(context);
  Engine& e = engine();
  FWPS_INJECT_COMPLETE0 routine = nullptr;
  HANDLE routine_context = nullptr;
  std::shared_ptr<Flow> gone;  // with the record, once the routine is called
  {
    std::lock_guard lock(e.data);
    ++record->injection.completed_lists;
    routine = record->routine;
    routine_context = record->context;
    gone = complete_flow_list(e.flow_table, *record->flow);
  }
  routine(routine_context, list, dispatch_level);
}

// The held injections of the direction that may complete now, taken out in order: begun, and
// taken by the receiver (or all of them). `begun` marks that injection begun first (null: none).
// Caller holds `data`.
std::vector<HeldStreamInjection> take_completable(FlowTable& table, std::pair<UINT64, FWP_DIRECTION> key,
                                                  const InjectionRecord* begun, bool all) {
  std::vector<HeldStreamInjection> ready;
  auto hold = table.held_injections.find(key);
  if (hold == table.held_injections.end()) return ready;
  HeldStreamInjections& held = hold->second;
  if (all) held.taken = std::numeric_limits<UINT64>::max();
  for (HeldStreamInjection& waiting : held.waiting) {
    if (waiting.record == begun) waiting.begun = true;
  }
  while (!held.waiting.empty() && held.waiting.front().begun && held.waiting.front().end <= held.taken) {
    ready.push_back(held.waiting.front());
    held.waiting.pop_front();
  }
  if (all && held.waiting.empty()) table.held_injections.erase(hold);
  return ready;
}

// Caller holds no engine lock; the records stay where they are while their lists are in flight.
void complete_held(const std::vector<HeldStreamInjection>& ready) {
  for (const HeldStreamInjection& injection : ready) {
    complete_injection(complete_stream_list, injection.record, injection.lists, STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace wfp

namespace wfp::control {

bool hold_stream_injection_completions(UINT64 flow_id, FWP_DIRECTION direction) {
  if (direction != FWP_DIRECTION_OUTBOUND && direction != FWP_DIRECTION_INBOUND) return false;
  Engine& e = engine();
  std::lock_guard lock(e.data);
  if (live_flow_record(e, flow_id) == nullptr) return false;
  e.flow_table.held_injections.try_emplace({flow_id, direction});
  return true;
}

size_t complete_taken_stream_injections(UINT64 flow_id, FWP_DIRECTION direction, UINT64 taken, bool all) {
  Engine& e = engine();
  std::vector<HeldStreamInjection> ready;
  {
    std::lock_guard lock(e.data);
    auto hold = e.flow_table.held_injections.find({flow_id, direction});
    if (hold == e.flow_table.held_injections.end()) return 0;
    hold->second.taken = std::max(hold->second.taken, taken);
    ready = take_completable(e.flow_table, {flow_id, direction}, nullptr, all);
  }
  complete_held(ready);
  return ready.size();
}

size_t stream_lists_awaiting_receiver() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  size_t lists = 0;
  for (const auto& hold : e.flow_table.held_injections) {
    for (const HeldStreamInjection& waiting : hold.second.waiting) {
      if (waiting.begun) lists += waiting.record->injection.list_count;
    }
  }
  return lists;
}

std::vector<StreamInjection> stream_injections() {
  Engine& e = engine();
  std::vector<std::pair<UINT64, StreamInjection>> made;
  {
    std::lock_guard lock(e.data);
    for (const auto& [id, flow] : e.flow_table.flows) {
      flow->injections.for_each([&](const InjectionRecord& r) { made.emplace_back(r.sequence, r.injection); });
    }
  }
  std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<StreamInjection> in_order;
  in_order.reserve(made.size());
  for (const auto& [sequence, injection] : made) in_order.push_back(injection);
  return in_order;
}

size_t stream_injections_in_flight() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  size_t lists = 0;
  for (const auto& [id, flow] : e.flow_table.flows) lists += flow->lists_in_flight;
  return lists;
}

}  // namespace wfp::control

extern "C" {

NTSTATUS FwpsStreamInjectAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT64 flowId,
                                UINT32 calloutId, UINT16 layerId, UINT32 streamFlags, NET_BUFFER_LIST* netBufferList,
                                SIZE_T dataLength, FWPS_INJECT_COMPLETE0 completionFn, HANDLE completionContext) {
  wfp::require_at_most_dispatch("FwpsStreamInjectAsync0");
  if (NTSTATUS status = wfp::enter_call(wfp::control::EngineCall::kStreamInject); !NT_SUCCESS(status)) return status;
  if (flags != 0 || completionFn == nullptr || netBufferList == nullptr) return STATUS_INVALID_PARAMETER;
  wfp::InjectedBytes bytes;
  if (NTSTATUS status = wfp::find_injected_bytes(netBufferList, dataLength, &bytes); !NT_SUCCESS(status)) {
    return status;
  }

  wfp::Engine& e = wfp::engine();
  wfp::InjectionRecord* record = nullptr;
  FWP_DIRECTION direction = FWP_DIRECTION_OUTBOUND;
  bool held = false;
  // A single list whose completion runs inside this call (the usual case) is never marked: its
  // completion would take the mark and count the list back before its routine ran, so the
  // injection is recorded completed under the lock that records it and the routine runs after.
  bool at_once = false;
  {
    // The handle's check nests in the engine's lock (the injection handles' lock is never held
    // around the engine's), so the flow found is the one the bytes go to.
    std::lock_guard lock(e.data);
    const std::shared_ptr<wfp::Flow> flow = wfp::live_flow_record(e, flowId);
    auto registration = e.registrations.find(calloutId);
    if (flow == nullptr || registration == e.registrations.end() ||
        wfp::flow_context_of(*registration->second, flowId, layerId) == nullptr) {
      return STATUS_FWP_NOT_FOUND;
    }
    direction = (streamFlags & wfp::kSendFlags) != 0 ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    // Most engines hold no direction's completions: then the map is not searched.
    auto& holds = e.flow_table.held_injections;
    auto hold = holds.empty() ? holds.end() : holds.find({flowId, direction});
    held = hold != holds.end();
    at_once = !held && netBufferList->Next == nullptr && wfp::completions_run_inside_call();
    // Otherwise the lists count as injected from here until their completion.
    const ADDRESS_FAMILY family = flow->v6 ? AF_INET6 : AF_INET;
    if (at_once ? !wfp::injection_handle_allows(injectionHandle, FWPS_INJECTION_TYPE_STREAM, family)
                : !wfp::begin_injection_if_allowed(injectionHandle, FWPS_INJECTION_TYPE_STREAM, family,
                                                   injectionContext, netBufferList)) {
      return STATUS_INVALID_PARAMETER;
    }
    wfp::receive_injected(e.flow_table, flow->directions[direction], bytes, streamFlags);
    const size_t lists = wfp::list_count(netBufferList);
    record = &flow->injections.push_back({e.flow_table.injections_made++,
                                          {injectionHandle, injectionContext, flowId, calloutId, layerId, streamFlags,
                                           netBufferList, dataLength, lists, at_once ? lists : 0},
                                          completionFn,
                                          completionContext,
                                          flow.get()});
    if (!at_once) flow->lists_in_flight += lists;
    if (held) {
      hold->second.injected += dataLength;
      hold->second.waiting.push_back({record, netBufferList, hold->second.injected, false});
    }
  }
  if (at_once) {
    wfp::complete_unmarked_list(completionFn, completionContext, netBufferList, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  if (!held) {
    wfp::complete_injection(wfp::complete_stream_list, record, netBufferList, STATUS_SUCCESS);
    return STATUS_SUCCESS;
  }
  // Begun now: it completes here when the receiver has taken its bytes already.
  std::vector<wfp::HeldStreamInjection> ready;
  {
    std::lock_guard lock(e.data);
    ready = wfp::take_completable(e.flow_table, {flowId, direction}, record, false);
  }
  wfp::complete_held(ready);
  return STATUS_SUCCESS;
}

}  // extern "C"
