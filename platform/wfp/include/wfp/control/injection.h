// Test control of injection: the injection handles drivers hold open, the MAC-layer injections
// they made, and their completion.
#pragma once

#include <vector>

#include "wfp/injection.h"

namespace wfp::control {

// An injection handle a driver holds open.
struct InjectionHandleInfo {
  ADDRESS_FAMILY family;  // AF_UNSPEC, AF_INET or AF_INET6
  UINT32 types;           // FWPS_INJECTION_TYPE_* (a handle created with none injects at layers 3 and 4)
};

// The injection handles open now, in no particular order.
std::vector<InjectionHandleInfo> injection_handles();

enum class MacDirection { kSend, kReceive };

// One FwpsInjectMac*Async0 call, as it was given.
struct MacInjection {
  MacDirection direction;
  HANDLE injection_handle;
  HANDLE injection_context;
  UINT32 flags;
  UINT16 layer_id;
  IF_INDEX interface_index;
  NDIS_PORT_NUMBER port_number;
  NET_BUFFER_LIST* net_buffer_lists;
  FWPS_INJECT_COMPLETE0 completion_fn;
  HANDLE completion_context;
  bool completed;
};

// Every MAC injection since the kernel started, in call order.
std::vector<MacInjection> mac_injections();
// Completes injection `index` as the platform would: each list of the chain gets `status` and
// stops counting as injected, then the completion routine receives the chain (called on the
// test's thread at PASSIVE_LEVEL, dispatchLevel FALSE). False for an index out of range or an injection already
// completed.
bool complete_mac_injection(size_t index, NTSTATUS status);

// Makes the list count as injected by the handle with the context, as if it had come back from an
// injection the test does not model, until forget_packet_injection or the next kernel start.
void mark_packet_injected(HANDLE injection_handle, const NET_BUFFER_LIST* net_buffer_list, HANDLE injection_context);
void forget_packet_injection(const NET_BUFFER_LIST* net_buffer_list);

}  // namespace wfp::control
