// Test control of injection: the injection handles drivers hold open, the MAC-layer injections
// they made and the observer that carries them on.
#pragma once

#include <functional>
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
};

// Every MAC injection since the kernel started, in call order.
std::vector<MacInjection> mac_injections();

// Called inside each accepted FwpsInjectMac*Async0 call, in call order, before the lists complete:
// the host simulator hands the frames to the NIC's wire (send) or stack (receive) here. One
// observer; an empty function removes it; stop_kernel clears it.
using MacInjectionObserver = std::function<void(const MacInjection& injection)>;
void set_mac_injection_observer(MacInjectionObserver observer);

// Makes the list count as injected by the handle with the context, as if it had come back from an
// injection the test does not model, until forget_packet_injection or the next kernel start.
void mark_packet_injected(HANDLE injection_handle, const NET_BUFFER_LIST* net_buffer_list, HANDLE injection_context);
void forget_packet_injection(const NET_BUFFER_LIST* net_buffer_list);

}  // namespace wfp::control
