// Critical and guarded regions: counts on the calling thread's record, which only the thread
// itself changes and reads; the delivery of kernel APCs (apc.cpp) honours them.

#include "km/critical_region.h"

#include <string>

#include "kthread.h"

namespace {

KTHREAD& thread_at_most_apc_level(const char* routine) {
  KTHREAD& thread = km::current_thread();
  if (thread.irql > APC_LEVEL) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, (std::string(routine) + " above APC_LEVEL").c_str(), thread.irql);
  }
  return thread;
}

// Leaving a region lets the APCs it held off run, as Windows delivers them on the way out.
void leave(KTHREAD& thread, LONG& regions, const char* routine) {
  if (regions == 0) {
    km::bugcheck(APC_INDEX_MISMATCH, (std::string(routine) + " without a region to leave").c_str());
  }
  --regions;
  km::deliver_apcs(thread);
}

}  // namespace

extern "C" {

VOID KeEnterCriticalRegion() { ++thread_at_most_apc_level("KeEnterCriticalRegion").critical_regions; }

VOID KeLeaveCriticalRegion() {
  KTHREAD& thread = thread_at_most_apc_level("KeLeaveCriticalRegion");
  leave(thread, thread.critical_regions, "KeLeaveCriticalRegion");
}

VOID KeEnterGuardedRegion() { ++thread_at_most_apc_level("KeEnterGuardedRegion").guarded_regions; }

VOID KeLeaveGuardedRegion() {
  KTHREAD& thread = thread_at_most_apc_level("KeLeaveGuardedRegion");
  leave(thread, thread.guarded_regions, "KeLeaveGuardedRegion");
}

BOOLEAN KeAreApcsDisabled() {
  const KTHREAD& thread = km::current_thread();
  return thread.critical_regions != 0 || thread.guarded_regions != 0 ? TRUE : FALSE;
}

BOOLEAN KeAreAllApcsDisabled() {
  const KTHREAD& thread = km::current_thread();
  return thread.guarded_regions != 0 || thread.irql >= APC_LEVEL ? TRUE : FALSE;
}

}  // extern "C"
