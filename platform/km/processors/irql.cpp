// Per-thread IRQL. Crossing DISPATCH_LEVEL upward claims the thread's processor; crossing it
// downward gives the processor back (km::change_irql in kthread.h).

#include "km/irql.h"

#include "km/bugcheck.h"
#include "processes/kthread.h"

extern "C" {

KIRQL KeGetCurrentIrql() { return km::current_thread().irql; }

KIRQL KfRaiseIrql(KIRQL new_irql) { return km::raise_irql(km::current_thread(), new_irql); }

VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) { *old_irql = km::raise_irql(km::current_thread(), new_irql); }

KIRQL KeRaiseIrqlToDpcLevel() { return km::raise_irql(km::current_thread(), DISPATCH_LEVEL); }

VOID KfLowerIrql(KIRQL new_irql) { km::lower_irql(km::current_thread(), new_irql); }

VOID KeLowerIrql(KIRQL new_irql) { km::lower_irql(km::current_thread(), new_irql); }

}  // extern "C"

namespace km {

void require_irql_at_most(KIRQL limit, const char* what) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql > limit) bugcheck(IRQL_NOT_LESS_OR_EQUAL, what, irql);
}

}  // namespace km
