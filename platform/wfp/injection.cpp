// Injection handles and the MAC-layer injections. A handle is a small pool block the stand-in
// registers; lists count as injected from their injection (or a test's mark) until their
// completion, which is what FwpsQueryPacketInjectionState0 answers from. A MAC injection is
// recorded, handed to the observer (the host simulator's NICs) and completed through the shared
// completion.

#include "wfp/injection.h"

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/short_lock.h"
#include "kernel/live_handles.h"
#include "km/bugcheck.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "engine_internal.h"
#include "injection_completion.h"
#include "wfp/control/injection.h"

namespace km {
namespace {

constexpr ULONG kHandleTag = pool_tag("WfpI");
constexpr UINT32 kKnownTypes = FWPS_INJECTION_TYPE_STREAM | FWPS_INJECTION_TYPE_TRANSPORT |
                               FWPS_INJECTION_TYPE_NETWORK | FWPS_INJECTION_TYPE_FORWARD | FWPS_INJECTION_TYPE_L2 |
                               FWPS_INJECTION_TYPE_VSWITCH;

struct InjectionHandle {
  ADDRESS_FAMILY family;
  UINT32 types;
};

struct Injected {
  const NET_BUFFER_LIST* list;
  HANDLE handle;
  HANDLE context;
};

// The word an open handle has in the table of open handles: its types, and its family above them.
uint64_t handle_word(const InjectionHandle& handle) { return handle.types | uint64_t{handle.family} << 32; }

struct InjectionState {
  platform::ShortLock mutex;
  std::set<const void*> handles;
  // The same handles with their types and family, for the injections' checks without the mutex.
  LiveHandles open{"more open injection handles than the stand-in's table holds"};
  // The lists injected now: few at a time, searched newest first, so that marking and forgetting
  // a list allocates nothing once the vector has its room.
  std::vector<Injected> injected;
  // Lists of begun injections whose completion has not run (the completion ledger's count).
  size_t lists_in_flight = 0;
  std::vector<wfp::control::MacInjection> mac;
  wfp::control::MacInjectionObserver mac_observer;
};

// Never destroyed: a driver may destroy its handles while the process runs its exit handlers.
InjectionState& injection() {
  static InjectionState* instance = new InjectionState;
  return *instance;
}

// The mark of the list, or null. Caller holds the mutex.
Injected* injected_mark(InjectionState& state, const NET_BUFFER_LIST* list) {
  for (auto it = state.injected.rbegin(); it != state.injected.rend(); ++it) {
    if (it->list == list) return &*it;
  }
  return nullptr;
}

void check_irql_at_most(KIRQL limit, const char* what) {
  KIRQL irql = KeGetCurrentIrql();
  if (irql > limit) bugcheck(IRQL_NOT_LESS_OR_EQUAL, what, irql);
}

NTSTATUS inject_mac(wfp::control::MacDirection direction, HANDLE handle, HANDLE context, UINT32 flags, UINT16 layer_id,
                    IF_INDEX interface_index, NDIS_PORT_NUMBER port, NET_BUFFER_LIST* lists,
                    FWPS_INJECT_COMPLETE0 completion, HANDLE completion_context) {
  check_irql_at_most(DISPATCH_LEVEL, "FwpsInjectMac*Async0 above DISPATCH_LEVEL");
  const auto call_kind = direction == wfp::control::MacDirection::kSend ? wfp::control::EngineCall::kInjectMacSend
                                                                        : wfp::control::EngineCall::kInjectMacReceive;
  if (NTSTATUS status = wfp::enter_knobs(call_kind); !NT_SUCCESS(status)) return status;
  if (lists == nullptr || completion == nullptr) return STATUS_INVALID_PARAMETER;
  wfp::control::MacInjection call{direction, handle,     context, flags,      layer_id,
                                  interface_index, port, lists,   completion, completion_context};
  wfp::control::MacInjectionObserver observer;
  {
    InjectionState& state = injection();
    std::lock_guard lock(state.mutex);
    uint64_t word = 0;
    if (!state.open.find(handle, &word) || (word & FWPS_INJECTION_TYPE_L2) == 0) {
      return STATUS_INVALID_PARAMETER;
    }
    state.mac.push_back(call);
    observer = state.mac_observer;
  }
  // The lists count as injected while the observer carries them to the wire or the stack, and
  // until their completion.
  wfp::begin_injection(handle, context, lists);
  if (observer) observer(call);
  wfp::complete_injection(completion, completion_context, lists, STATUS_SUCCESS);
  return STATUS_SUCCESS;
}

}  // namespace

// Reports injection handles still open and forgets every handle, injection and mark.
void stop_injection_handles(std::vector<std::string>& problems) {
  InjectionState& state = injection();
  std::lock_guard lock(state.mutex);
  if (!state.handles.empty())
    problems.push_back(std::to_string(state.handles.size()) + " injection handle(s) still open");
  state.handles.clear();
  state.open.clear();
  state.injected.clear();
  state.mac.clear();
  state.mac_observer = nullptr;
}

}  // namespace km

namespace wfp {

namespace {

// Caller holds the injection state's mutex.
void forget_mark(km::InjectionState& state, const NET_BUFFER_LIST* list) {
  if (km::Injected* mark = km::injected_mark(state, list)) {
    *mark = state.injected.back();
    state.injected.pop_back();
  }
}

// Caller holds the injection state's mutex.
void mark_injected(km::InjectionState& state, HANDLE injection_handle, const NET_BUFFER_LIST* list,
                   HANDLE injection_context) {
  if (km::Injected* mark = km::injected_mark(state, list)) {
    *mark = {list, injection_handle, injection_context};
  } else {
    state.injected.push_back({list, injection_handle, injection_context});
  }
}

// The handle this thread found open last: a driver injects through one handle call after call.
constinit thread_local km::LiveHandles::Remembered last_open_handle [[gnu::tls_model("initial-exec")]];

}  // namespace

bool injection_handle_allows(HANDLE injection_handle, UINT32 type, ADDRESS_FAMILY family) {
  uint64_t word = 0;
  if (!km::injection().open.find(injection_handle, &word, last_open_handle)) return false;
  const auto types = static_cast<UINT32>(word);
  const auto handle_family = static_cast<ADDRESS_FAMILY>(word >> 32);
  return (types & type) != 0 && (handle_family == AF_UNSPEC || handle_family == family);
}

size_t mark_chain_injected(HANDLE injection_handle, UINT32 type, ADDRESS_FAMILY family, NET_BUFFER_LIST* lists,
                           HANDLE injection_context) {
  km::InjectionState& state = km::injection();
  if (type != 0 && !injection_handle_allows(injection_handle, type, family)) return 0;
  std::lock_guard lock(state.mutex);
  size_t count = 0;
  for (const NET_BUFFER_LIST* nbl = lists; nbl != nullptr; nbl = nbl->Next, ++count) {
    mark_injected(state, injection_handle, nbl, injection_context);
  }
  state.lists_in_flight += count;
  return count;
}

void end_list_injection(const NET_BUFFER_LIST* list) {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  forget_mark(state, list);
  --state.lists_in_flight;
}

size_t injected_lists_in_flight() {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  return state.lists_in_flight;
}

void reset_lists_in_flight() {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  state.lists_in_flight = 0;
}

}  // namespace wfp

namespace wfp::control {

std::vector<InjectionHandleInfo> injection_handles() {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  std::vector<InjectionHandleInfo> open;
  for (const void* handle : state.handles) {
    const auto* record = static_cast<const km::InjectionHandle*>(handle);
    open.push_back({record->family, record->types});
  }
  return open;
}

std::vector<MacInjection> mac_injections() {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  return state.mac;
}

void set_mac_injection_observer(MacInjectionObserver observer) {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  state.mac_observer = std::move(observer);
}

void mark_packet_injected(HANDLE injection_handle, const NET_BUFFER_LIST* net_buffer_list, HANDLE injection_context) {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  wfp::mark_injected(state, injection_handle, net_buffer_list, injection_context);
}

void forget_packet_injection(const NET_BUFFER_LIST* net_buffer_list) {
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  wfp::forget_mark(state, net_buffer_list);
}

}  // namespace wfp::control

extern "C" {

NTSTATUS FwpsInjectionHandleCreate0(ADDRESS_FAMILY addressFamily, UINT32 flags, HANDLE* injectionHandle) {
  km::check_irql_at_most(PASSIVE_LEVEL, "FwpsInjectionHandleCreate0 above PASSIVE_LEVEL");
  if (injectionHandle == nullptr ||
      (addressFamily != AF_UNSPEC && addressFamily != AF_INET && addressFamily != AF_INET6) ||
      (flags & ~km::kKnownTypes) != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(km::InjectionHandle), km::kHandleTag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const UINT32 types = flags != 0 ? flags
                                  : FWPS_INJECTION_TYPE_STREAM | FWPS_INJECTION_TYPE_TRANSPORT |
                                        FWPS_INJECTION_TYPE_NETWORK | FWPS_INJECTION_TYPE_FORWARD;
  auto* handle = new (block) km::InjectionHandle{addressFamily, types};
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  state.handles.insert(handle);
  state.open.insert(handle, km::handle_word(*handle));
  *injectionHandle = handle;
  return STATUS_SUCCESS;
}

NTSTATUS FwpsInjectionHandleDestroy0(HANDLE injectionHandle) {
  km::check_irql_at_most(PASSIVE_LEVEL, "FwpsInjectionHandleDestroy0 above PASSIVE_LEVEL");
  {
    km::InjectionState& state = km::injection();
    std::lock_guard lock(state.mutex);
    if (state.handles.erase(injectionHandle) == 0) return STATUS_INVALID_PARAMETER;
    state.open.erase(injectionHandle);
  }
  ExFreePoolWithTag(injectionHandle, km::kHandleTag);
  return STATUS_SUCCESS;
}

FWPS_PACKET_INJECTION_STATE FwpsQueryPacketInjectionState0(HANDLE injectionHandle, const NET_BUFFER_LIST* netBufferList,
                                                           HANDLE* injectionContext) {
  km::check_irql_at_most(DISPATCH_LEVEL, "FwpsQueryPacketInjectionState0 above DISPATCH_LEVEL");
  km::InjectionState& state = km::injection();
  std::lock_guard lock(state.mutex);
  if (const km::Injected* found = km::injected_mark(state, netBufferList)) {
    if (found->handle != injectionHandle) return FWPS_PACKET_INJECTED_BY_OTHER;
    if (injectionContext != nullptr) *injectionContext = found->context;
    return FWPS_PACKET_INJECTED_BY_SELF;
  }
  for (const NET_BUFFER_LIST* parent = netBufferList->ParentNetBufferList; parent != nullptr;
       parent = parent->ParentNetBufferList) {
    const km::Injected* ancestor = km::injected_mark(state, parent);
    if (ancestor != nullptr && ancestor->handle == injectionHandle) {
      return FWPS_PACKET_PREVIOUSLY_INJECTED_BY_SELF;
    }
  }
  return FWPS_PACKET_NOT_INJECTED;
}

NTSTATUS FwpsInjectMacReceiveAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                                    IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                                    NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                                    HANDLE completionContext) {
  return km::inject_mac(wfp::control::MacDirection::kReceive, injectionHandle, injectionContext, flags, layerId,
                        interfaceIndex, NdisPortNumber, netBufferLists, completionFn, completionContext);
}

NTSTATUS FwpsInjectMacSendAsync0(HANDLE injectionHandle, HANDLE injectionContext, UINT32 flags, UINT16 layerId,
                                 IF_INDEX interfaceIndex, NDIS_PORT_NUMBER NdisPortNumber,
                                 NET_BUFFER_LIST* netBufferLists, FWPS_INJECT_COMPLETE0 completionFn,
                                 HANDLE completionContext) {
  return km::inject_mac(wfp::control::MacDirection::kSend, injectionHandle, injectionContext, flags, layerId,
                        interfaceIndex, NdisPortNumber, netBufferLists, completionFn, completionContext);
}

}  // extern "C"
