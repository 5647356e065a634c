// What Tallyrin's entry routine does as the library loads and unloads. As it loads, its static
// state is made in the order of um_common/load_order.h, the module log first (this object); as it
// unloads, the state goes in reverse. The entry routine's own work, starting and stopping the
// Kerberos library and freeing its per-thread data, needs no call here: the system's Kerberos
// library starts on first use and cleans up as it unloads.
#include "um_common/load_order.h"
#include "um_common/module_log.h"

namespace {

struct LibraryLoad {
  LibraryLoad() { um_common::SetUpModuleLog(); }
};

UM_LOAD_ORDER(UM_LOAD_ORDER_MODULE_LOG) const LibraryLoad g_libraryLoad;

}  // namespace
