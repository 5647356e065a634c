// Test control of MDL mappings.
#pragma once

#include <cstddef>

#include "km/types.h"

namespace km::control {

// While on, MmMapLockedPagesSpecifyCache fails (off again at each kernel start).
void fail_mdl_mappings(bool on);
// The Priority argument of the last MmMapLockedPagesSpecifyCache since the kernel started (0 when
// there was none), so a test sees the MdlMapping* flags a driver passes.
ULONG last_mdl_mapping_priority();
// MDLs of IoAllocateMdl (NdisAllocateMdl's and the NDIS retreats' too) not freed since the kernel
// started; stop_kernel reports them as "N MDL(s) still allocated".
size_t live_mdl_count();

}  // namespace km::control
