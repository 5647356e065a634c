// Test control of transport injection and of the completion of injected lists (namespace
// wfp::control): when completion routines run, what each injection carried and what became of it.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "wfp/control/engine.h"
#include "wfp/transport_injection.h"

namespace wfp::control {

// When the platform hands injected lists back to their completion routines, once per list: inside
// the injecting call (dispatchLevel TRUE when the caller runs at DISPATCH_LEVEL), on the engine's
// thread (started here; PASSIVE_LEVEL, dispatchLevel FALSE, due 100 ns later: advance runs it), or held until release_held_completions (on the
// releasing thread, likewise). Inside the call by default; transport and stream injection share it.
enum class CompletionMode { kInsideCall, kEngineThread, kHeld };
void set_completion_mode(CompletionMode mode);
// Injected lists whose completion routine has not run yet (held, or queued to the engine thread).
size_t lists_in_flight();
// Of those, the ones held until released.
size_t held_completions();
// Runs the held completions in injection order on the calling thread; returns how many.
size_t release_held_completions();
// Runs one held completion, the index-th oldest (0: the oldest), on the calling thread, as the
// platform may hand a chain's lists back in any order; false when fewer are held.
bool release_held_completion(size_t index);

// Send injections classified again at ALE_AUTH_CONNECT of their family, as when the stack checks an
// injected packet again; off by default. The classify carries the transport endpoint handle, the
// outbound direction and the injected lists as layer data; a block keeps the packet from the peer.
void set_send_injection_reclassified(bool reclassified);

enum class TransportDirection { kSend, kReceive };

// One FwpsInjectTransport*Async0 call and its outcome.
struct TransportInjectionInfo {
  TransportDirection direction;
  HANDLE injection_handle;
  HANDLE injection_context;
  UINT32 flags;
  ADDRESS_FAMILY family;
  COMPARTMENT_ID compartment_id;
  UINT64 endpoint_handle;                 // send
  std::vector<UCHAR> remote_address;      // send: 4 or 16 bytes
  SCOPE_ID remote_scope_id;               // send
  std::vector<UCHAR> control_data;        // send
  IF_INDEX interface_index;               // receive
  IF_INDEX sub_interface_index;           // receive
  std::vector<NET_BUFFER_LIST*> lists;    // in chain order
  UINT64 reauthorized_operation;          // receive: the accept it re-authorized, 0 when none
  std::optional<ClassifyVerdict> classify;  // the re-authorization or the send's classify, if any
  bool delivered;  // went on to the peer (send) or to the listening endpoint (receive)
};
// Every transport injection since the engine started, in call order; an accept's re-authorization
// on the engine thread fills `classify` and `delivered` when it has run.
std::vector<TransportInjectionInfo> transport_injections();

// Called once per transport injection with its outcome, before its lists complete: for the host
// simulator to carry a delivered packet on. One observer; an empty function removes it; start_engine
// clears it.
using TransportInjectionObserver = std::function<void(const TransportInjectionInfo& injection)>;
void set_transport_injection_observer(TransportInjectionObserver observer);

// The list arrived IPsec-protected (tunnel mode or not): FwpsGetPacketListSecurityInformation0
// answers so for inbound queries until the engine restarts.
void set_packet_ipsec_protected(const NET_BUFFER_LIST* net_buffer_list, bool tunnel_mode = false);

}  // namespace wfp::control
