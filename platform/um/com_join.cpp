/*
 * Implements CoInitializeEx and CoUninitialize by counting joins per thread and keeping a
 * process-wide count of threads with at least one join outstanding. A test can queue scripted
 * outcomes; each CoInitializeEx call takes the next one from the front, which may add a delay or
 * force a failure before any counting happens. A thread's first successful join fixes its model,
 * and later joins must use the same model. When the count returns to zero, through CoUninitialize
 * or because the thread ends, the thread leaves the process-wide count.
 */
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "sync_objects.h"
#include "um/control/threads.h"
#include "um/objbase.h"
#include "um/synch.h"

namespace um {
namespace {

struct ComScript {
  std::mutex mutex;
  std::deque<control::ComJoin> joins;
};
ComScript& com_script() {
  // Never deleted, so the script survives until the process exits.
  static ComScript* const script = new ComScript;
  return *script;
}

// Threads whose join count is above zero.
std::atomic<unsigned> threads_joined{0};

// The calling thread's joins: its model and how many successful calls it has not taken back.
struct ThreadJoins {
  DWORD model = 0;
  unsigned count = 0;
  // Runs at thread exit, so a thread that ends without matching CoUninitialize calls no longer
  // counts as joined.
  ~ThreadJoins() {
    if (count != 0) threads_joined.fetch_sub(1);
  }
};
thread_local ThreadJoins thread_joins;

}  // namespace
}  // namespace um

namespace um::control {

// Replaces anything still queued, not appended to it.
void script_com_joins(std::vector<ComJoin> joins) {
  std::lock_guard lock(um::com_script().mutex);
  um::com_script().joins.assign(joins.begin(), joins.end());
}

unsigned com_joins_of_current_thread() { return um::thread_joins.count; }

unsigned threads_in_com() { return um::threads_joined.load(); }

}  // namespace um::control

extern "C" {

HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit) {
  um::enter_stand_in_call();
  // Any bit outside 0x0E is refused; COINIT_MULTITHREADED is zero, so it always passes this check.
  if (reserved != nullptr || (coinit & ~static_cast<DWORD>(0x0E)) != 0) return E_INVALIDARG;
  std::optional<um::control::ComJoin> scripted;
  {
    std::lock_guard lock(um::com_script().mutex);
    if (!um::com_script().joins.empty()) {
      // An entry is used up by every call, whether the thread joins for the first time or again.
      scripted = um::com_script().joins.front();
      um::com_script().joins.pop_front();
    }
  }
  if (scripted) {
    if (scripted->delay_ms != 0) Sleep(scripted->delay_ms);
    // A scripted failure returns before the counts change; a scripted success goes on to the
    // normal join below.
    if (FAILED(scripted->result)) return scripted->result;
  }
  // Only the apartment bit sets the model; the other allowed flags do not affect it.
  const DWORD model = coinit & COINIT_APARTMENTTHREADED;
  um::ThreadJoins& joins = um::thread_joins;
  if (joins.count == 0) {
    joins.model = model;
    joins.count = 1;
    um::threads_joined.fetch_add(1);
    return S_OK;
  }
  // A join in the other model fails and adds nothing, so it needs no CoUninitialize.
  if (joins.model != model) return RPC_E_CHANGED_MODE;
  ++joins.count;
  // A repeat join still counts and needs its own CoUninitialize.
  return S_FALSE;
}

VOID CoUninitialize() {
  um::enter_stand_in_call();
  um::ThreadJoins& joins = um::thread_joins;
  // Extra calls on a thread that is not joined are ignored.
  if (joins.count == 0) return;
  if (--joins.count == 0) um::threads_joined.fetch_sub(1);
}

}  // extern "C"
