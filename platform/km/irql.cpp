// Per-thread IRQL. Crossing DISPATCH_LEVEL upward claims the thread's processor; crossing it
// downward gives the processor back.

#include "km/irql.h"

#include "km/bugcheck.h"
#include "kthread.h"

namespace {

// Processor ownership changes only when DISPATCH_LEVEL is crossed; a move within one side, such as
// PASSIVE to APC or DISPATCH to a higher level, only stores the level.
void change_irql(KTHREAD& thread, KIRQL new_irql) {
  KIRQL old_irql = thread.irql;
  if (old_irql < DISPATCH_LEVEL && new_irql >= DISPATCH_LEVEL) km::claim_processor(thread);
  if (old_irql >= DISPATCH_LEVEL && new_irql < DISPATCH_LEVEL) {
    // The stop comes before the release, so the thread keeps its processor and its recorded level.
    if (thread.spin_locks_held > 0) {
      km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "IRQL lowered below DISPATCH_LEVEL while a spin lock is held",
                   thread.spin_locks_held, new_irql);
    }
    km::release_processor(thread);
  }
  // The level is stored last, after the processor was claimed or given back.
  thread.irql = new_irql;
}

}  // namespace

extern "C" {

KIRQL KeGetCurrentIrql() { return km::current_thread().irql; }

// Raising to the current level is allowed, and the level returned is the one the caller later
// hands to KeLowerIrql.
KIRQL KfRaiseIrql(KIRQL new_irql) {
  KTHREAD& thread = km::current_thread();
  KIRQL old_irql = thread.irql;
  if (new_irql < old_irql) {
    km::bugcheck(IRQL_NOT_GREATER_OR_EQUAL, "KeRaiseIrql to a lower IRQL", old_irql, new_irql);
  }
  change_irql(thread, new_irql);
  return old_irql;
}

VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) { *old_irql = KfRaiseIrql(new_irql); }

KIRQL KeRaiseIrqlToDpcLevel() { return KfRaiseIrql(DISPATCH_LEVEL); }

VOID KfLowerIrql(KIRQL new_irql) {
  KTHREAD& thread = km::current_thread();
  // Lowering to the current level is allowed and changes nothing but the stored value.
  if (new_irql > thread.irql) {
    km::bugcheck(IRQL_NOT_LESS_OR_EQUAL, "KeLowerIrql to a higher IRQL", thread.irql, new_irql);
  }
  change_irql(thread, new_irql);
}

VOID KeLowerIrql(KIRQL new_irql) { KfLowerIrql(new_irql); }

}  // extern "C"
