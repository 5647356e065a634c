// FwpsStreamInjectAsync0: data a callout gives a flow's stream goes to the receiver of its
// direction at once, in call order, and each list of the chain is completed once.

#include "engine_internal.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/status.h"
#include "stream_data.h"

namespace km {
bool injection_handle_injects(HANDLE handle, UINT32 type);  // injection.cpp
}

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

// Completes each list of the injection once, reading the next link before the routine may free
// the list.
void complete_lists(Engine& e, size_t index, NET_BUFFER_LIST* chain, FWPS_INJECT_COMPLETE0 routine, HANDLE context) {
  BOOLEAN dispatch = KeGetCurrentIrql() == DISPATCH_LEVEL;
  for (NET_BUFFER_LIST* list = chain; list != nullptr;) {
    NET_BUFFER_LIST* next = list->Next;
    list->Status = STATUS_SUCCESS;
    {
      std::lock_guard lock(e.data);
      ++e.flow_table.injections[index].completed_lists;
    }
    routine(context, list, dispatch);
    list = next;
  }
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
  if (KIRQL irql = KeGetCurrentIrql(); irql > DISPATCH_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "FwpsStreamInjectAsync0 above DISPATCH_LEVEL", irql);
  }
  if (flags != 0 || completionFn == nullptr || netBufferList == nullptr ||
      !km::injection_handle_injects(injectionHandle, FWPS_INJECTION_TYPE_STREAM)) {
    return STATUS_INVALID_PARAMETER;
  }
  size_t available = 0;
  if (!wfp::stream_chain_length(netBufferList, &available) || available < dataLength) return STATUS_INVALID_PARAMETER;
  std::vector<UINT8> bytes(dataLength);
  FWPS_STREAM_DATA_OFFSET0 start{};
  if (dataLength != 0 && (!wfp::stream_offset_at(netBufferList, 0, &start) ||
                          wfp::copy_stream_bytes(start, bytes.data(), dataLength) != dataLength)) {
    return STATUS_INSUFFICIENT_RESOURCES;  // an MDL of the chain could not be mapped
  }

  wfp::Engine& e = wfp::engine();
  size_t index = 0;
  {
    std::lock_guard lock(e.data);
    std::shared_ptr<wfp::Flow> flow = wfp::live_flow(e, flowId);
    auto registration = e.registrations.find(calloutId);
    if (flow == nullptr || registration == e.registrations.end() ||
        wfp::flow_context_of(*registration->second, flowId, layerId) == nullptr) {
      return STATUS_FWP_NOT_FOUND;
    }
    FWP_DIRECTION direction = (streamFlags & wfp::kSendFlags) != 0 ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    wfp::receive_injected(flow->directions[direction], bytes, streamFlags);
    index = e.flow_table.injections.size();
    e.flow_table.injections.push_back({injectionHandle, injectionContext, flowId, calloutId, layerId, streamFlags,
                                       netBufferList, dataLength, wfp::list_count(netBufferList), 0});
  }
  wfp::complete_lists(e, index, netBufferList, completionFn, completionContext);
  return STATUS_SUCCESS;
}

}  // extern "C"
