// Completion of injected lists: once per list, inside the injecting call, on the engine thread or
// when a test releases it.

#include "injection_completion.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "base/short_lock.h"
#include "engine_worker.h"
#include "km/irql.h"
#include "pending_work.h"
#include "processes/kthread.h"
#include "wfp/control/transport_injection.h"

namespace wfp {
namespace {

// One pending hand-back of a single list: the routine and context the injecting call named, and
// the status the list is given when it runs.
struct Completion {
  FWPS_INJECT_COMPLETE0 routine;
  HANDLE context;
  NET_BUFFER_LIST* list;
  NTSTATUS status;
};

// Completions held in kHeld mode, kept in the order their injections completed, which is the order
// release_held_completion indexes.
struct Completions {
  platform::ShortLock mutex;  // guards `held` and every change of completion_mode
  std::deque<Completion> held;
};

// Allocated on first use and never destroyed, so the lock and the queue stay usable however late
// in process exit they are reached.
Completions& completions() {
  static Completions* instance = new Completions;
  return *instance;
}

// The status is set and the injection ended (mark dropped, in-flight count lowered) before the
// routine runs. A routine that frees or reuses the list, or queries its injection state, therefore
// already sees it as not injected.
void run(const Completion& c, BOOLEAN dispatch_level) {
  c.list->Status = c.status;
  end_list_injection(c.list);
  c.routine(c.context, c.list, dispatch_level);
}

}  // namespace

constinit std::atomic<control::CompletionMode> completion_mode{control::CompletionMode::kInsideCall};

// A type of 0 makes mark_chain_injected skip the handle check, so every list of the chain is
// marked whatever the handle is.
void begin_injection(HANDLE injection_handle, HANDLE injection_context, NET_BUFFER_LIST* lists) {
  mark_chain_injected(injection_handle, 0, AF_UNSPEC, lists, injection_context);
}

// mark_chain_injected answers 0 both for a refused handle and for a null chain, so either case
// answers false with nothing begun.
bool begin_injection_if_allowed(HANDLE injection_handle, UINT32 type, ADDRESS_FAMILY family,
                                HANDLE injection_context, NET_BUFFER_LIST* lists) {
  return mark_chain_injected(injection_handle, type, family, lists, injection_context) != 0;
}

void complete_injection(FWPS_INJECT_COMPLETE0 routine, HANDLE completion_context, NET_BUFFER_LIST* lists,
                        NTSTATUS status) {
  // A null chain was never counted in flight, since mark_chain_injected counts 0 lists, so
  // returning here keeps the count balanced.
  if (lists == nullptr) return;
  // The chain is read first: a completion routine may free its list, and the next with it. Most
  // chains are one list, which needs no vector.
  const Completion first{routine, completion_context, lists, status};
  std::vector<Completion> rest;
  for (NET_BUFFER_LIST* nbl = lists->Next; nbl != nullptr; nbl = nbl->Next) {
    rest.push_back({routine, completion_context, nbl, status});
  }
  Completions& state = completions();
  // The first read avoids the lock in the common modes. The second, under the lock that every mode
  // change also takes, keeps a list from being queued after reset_completions has cleared the
  // queue and left kHeld; such a list would never be handed back.
  control::CompletionMode mode = completion_mode.load(std::memory_order_acquire);
  if (mode == control::CompletionMode::kHeld) {
    std::lock_guard lock(state.mutex);
    mode = completion_mode.load(std::memory_order_relaxed);
    if (mode == control::CompletionMode::kHeld) {
      // The first list goes in ahead of the rest, so the queue keeps chain order: for a chain of
      // two, index 0 is the first list and index 1 the second.
      state.held.push_back(first);
      state.held.insert(state.held.end(), rest.begin(), rest.end());
      return;
    }
  }
  // The lambda holds its own copies of the completions, since the chain may be gone by the time
  // the engine thread runs them; every list there is reported with dispatch_level FALSE.
  if (mode == control::CompletionMode::kEngineThread) {
    run_on_engine_thread([first, rest] {
      run(first, FALSE);
      for (const Completion& c : rest) run(c, FALSE);
    });
    return;
  }
  // Inside the call the flag follows the caller's IRQL, and is TRUE only at exactly
  // DISPATCH_LEVEL.
  const BOOLEAN dispatch_level = km::current_thread().irql == DISPATCH_LEVEL;
  run(first, dispatch_level);
  for (const Completion& c : rest) run(c, dispatch_level);
}

// Back to inside-call mode. Held completions are dropped without their routines running, and the
// in-flight count restarts at zero.
void reset_completions() {
  Completions& state = completions();
  std::lock_guard lock(state.mutex);
  completion_mode = control::CompletionMode::kInsideCall;
  state.held.clear();
  reset_lists_in_flight();
}

// Anything counted here was begun and not ended: held, still queued for the engine thread, or
// never completed at all.
void report_completions(std::vector<std::string>& problems) {
  const size_t in_flight = injected_lists_in_flight();
  if (in_flight != 0) {
    problems.push_back(std::to_string(in_flight) + " injected list(s) never handed back to their completion routine");
  }
}

}  // namespace wfp

namespace wfp::control {

// The engine thread is started before the mode changes, so no completion is queued for it while it
// is not yet running.
void set_completion_mode(CompletionMode mode) {
  if (mode == CompletionMode::kEngineThread) start_engine_thread();
  Completions& state = completions();
  std::lock_guard lock(state.mutex);
  completion_mode = mode;
}

size_t lists_in_flight() { return injected_lists_in_flight(); }

size_t held_completions() {
  Completions& state = completions();
  std::lock_guard lock(state.mutex);
  return state.held.size();
}

// The queue is swapped out under the lock and run without it, so a routine that injects again can
// take the lock. Completions held during the run wait for the next release, and the count returned
// is only those taken here.
size_t release_held_completions() {
  std::deque<Completion> held;
  {
    Completions& state = completions();
    std::lock_guard lock(state.mutex);
    held.swap(state.held);
  }
  for (const Completion& c : held) run(c, FALSE);
  return held.size();
}

// An index past the end changes nothing and answers false. Erasing shifts later entries down:
// releasing index 1 of three leaves the old index 2 at index 1.
bool release_held_completion(size_t index) {
  Completion taken{};
  {
    Completions& state = completions();
    std::lock_guard lock(state.mutex);
    if (index >= state.held.size()) return false;
    taken = state.held[index];
    state.held.erase(state.held.begin() + static_cast<std::ptrdiff_t>(index));
  }
  run(taken, FALSE);
  return true;
}

}  // namespace wfp::control
