// The completion of injected lists, shared by every injection routine of the engine: each list
// goes back to its completion routine exactly once, when the completion mode says
// (wfp/control/transport_injection.h), and counts as injected by its handle until then.
#pragma once

#include <atomic>

#include "km/types.h"
#include "processes/kthread.h"
#include "wfp/control/transport_injection.h"
#include "wfp/injection.h"

namespace wfp {

// Marks each list of the chain as injected by the handle with the context (what
// FwpsQueryPacketInjectionState0 answers) and in flight.
void begin_injection(HANDLE injection_handle, HANDLE injection_context, NET_BUFFER_LIST* lists);
// The same when the handle is an open injection handle of the type for the family
// (injection_handle_allows); false, with nothing begun, when it is not.
bool begin_injection_if_allowed(HANDLE injection_handle, UINT32 type, ADDRESS_FAMILY family,
                                HANDLE injection_context, NET_BUFFER_LIST* lists);

// Ends the injection begun for the chain: each list gets `status`, stops counting as injected and
// is handed to `routine` alone, once, as the completion mode says. Call it after whatever the
// injection does with the lists.
void complete_injection(FWPS_INJECT_COMPLETE0 routine, HANDLE completion_context, NET_BUFFER_LIST* lists,
                        NTSTATUS status);

// The completion mode (control::set_completion_mode): changed under the completions' lock; read
// without it, and again under it before a completion is held. Constant-initialised, so that the
// injections read it without a guard or a call.
extern constinit std::atomic<control::CompletionMode> completion_mode;

// Whether a completion begun now runs inside the injecting call (the completion mode), where a
// list injected alone need not be marked at all: complete_unmarked_list hands it back.
inline bool completions_run_inside_call() {
  return completion_mode.load(std::memory_order_acquire) == control::CompletionMode::kInsideCall;
}
// Hands a list that was never marked injected to `routine` inside the call, with `status`. Inline:
// it is the whole completion of the usual stream injection.
inline void complete_unmarked_list(FWPS_INJECT_COMPLETE0 routine, HANDLE completion_context, NET_BUFFER_LIST* list,
                                   NTSTATUS status) {
  list->Status = status;
  routine(completion_context, list, km::current_thread().irql == DISPATCH_LEVEL);
}

// Whether the handle is an open injection handle of the type, for the family (AF_INET or AF_INET6;
// a handle made for AF_UNSPEC takes both). Reads the table of open handles, without a lock.
bool injection_handle_allows(HANDLE injection_handle, UINT32 type, ADDRESS_FAMILY family);

// Marks each list of the chain as injected by the handle with the context and counts it in flight,
// under one lock, and answers how many lists there are; with a `type`, only when
// injection_handle_allows (0 when not).
size_t mark_chain_injected(HANDLE injection_handle, UINT32 type, ADDRESS_FAMILY family, NET_BUFFER_LIST* lists,
                           HANDLE injection_context);
// The list's completion: its mark goes and it no longer counts in flight, under one lock.
void end_list_injection(const NET_BUFFER_LIST* list);
// Lists marked by mark_chain_injected and not ended since the last reset_lists_in_flight().
size_t injected_lists_in_flight();
void reset_lists_in_flight();

}  // namespace wfp
