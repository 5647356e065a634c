// FwpsStreamInjectAsync0: data a callout gives a flow's stream goes to the receiver of its
// direction at once, in call order, and each list of the chain is completed once, as the shared
// completion mode says.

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

// Appends the injected bytes to the receiver's log, with the FIN or RST they carry. Caller holds
// `data`.
void receive_injected(StreamDirection& d, const std::vector<UINT8>& bytes, UINT32 stream_flags) {
  receive_bytes(d, bytes.data(), bytes.size(), control::StreamEvent::kInjected, stream_flags);
  if (stream_flags & (FWPS_STREAM_FLAG_RECEIVE_DISCONNECT | FWPS_STREAM_FLAG_SEND_DISCONNECT)) {
    d.log.fin = true;
    d.log.entries.push_back({control::StreamEvent::kFin, 0, stream_flags});
  }
  if (stream_flags & (FWPS_STREAM_FLAG_RECEIVE_ABORT | FWPS_STREAM_FLAG_SEND_ABORT)) {
    d.log.reset = true;
    d.log.entries.push_back({control::StreamEvent::kReset, 0, stream_flags});
  }
}

// The completion routine the shared completion calls for each list of a stream injection: counts
// the list, then hands it to the injector's routine.
void complete_stream_list(PVOID context, NET_BUFFER_LIST* list, BOOLEAN dispatch_level) {
  const auto& completion = *static_cast<const StreamCompletion*>(context);
  Engine& e = engine();
  {
    std::lock_guard lock(e.data);
    ++e.flow_table.injections[completion.index].completed_lists;
  }
  completion.routine(completion.context, list, dispatch_level);
}

}  // namespace
}  // namespace wfp

namespace wfp::control {

std::vector<StreamInjection> stream_injections() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  return e.flow_table.injections;
}

size_t stream_injections_in_flight() {
  Engine& e = engine();
  std::lock_guard lock(e.data);
  size_t lists = 0;
  for (const StreamInjection& i : e.flow_table.injections) lists += i.list_count - i.completed_lists;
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
  size_t available = 0;
  if (!wfp::stream_chain_length(netBufferList, &available) || available < dataLength) return STATUS_INVALID_PARAMETER;
  std::vector<UINT8> bytes(dataLength);
  FWPS_STREAM_DATA_OFFSET0 start{};
  if (dataLength != 0 && (!wfp::stream_offset_at(netBufferList, 0, &start) ||
                          wfp::copy_stream_bytes(start, bytes.data(), dataLength) != dataLength)) {
    return STATUS_INSUFFICIENT_RESOURCES;  // an MDL of the chain could not be mapped
  }

  wfp::Engine& e = wfp::engine();
  bool v6 = false;
  {
    std::lock_guard lock(e.data);
    std::shared_ptr<wfp::Flow> flow = wfp::live_flow(e, flowId);
    auto registration = e.registrations.find(calloutId);
    if (flow == nullptr || registration == e.registrations.end() ||
        wfp::flow_context_of(*registration->second, flowId, layerId) == nullptr) {
      return STATUS_FWP_NOT_FOUND;
    }
    v6 = flow->v6;
  }
  if (!wfp::injection_handle_allows(injectionHandle, FWPS_INJECTION_TYPE_STREAM, v6 ? AF_INET6 : AF_INET)) {
    return STATUS_INVALID_PARAMETER;
  }
  wfp::StreamCompletion* completion = nullptr;
  {
    std::lock_guard lock(e.data);
    std::shared_ptr<wfp::Flow> flow = wfp::live_flow(e, flowId);
    if (flow == nullptr) return STATUS_FWP_NOT_FOUND;  // ended meanwhile
    FWP_DIRECTION direction = (streamFlags & wfp::kSendFlags) != 0 ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    wfp::receive_injected(flow->directions[direction], bytes, streamFlags);
    completion = &e.flow_table.completions.emplace_back(
        wfp::StreamCompletion{completionFn, completionContext, e.flow_table.injections.size()});
    e.flow_table.injections.push_back({injectionHandle, injectionContext, flowId, calloutId, layerId, streamFlags,
                                       netBufferList, dataLength, wfp::list_count(netBufferList), 0});
  }
  wfp::begin_injection(injectionHandle, injectionContext, netBufferList);
  wfp::complete_injection(wfp::complete_stream_list, completion, netBufferList,
                          STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

}  // extern "C"
