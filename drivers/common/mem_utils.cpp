// The module "InitializeMemUtils": the pool types that "default non-paged" means on this system.
// Kernel mode, PASSIVE_LEVEL, once during start-up; the defaults are read at any IRQL afterwards.

#include "common/memory.h"
#include "common/utils.h"
#include "km/status.h"

namespace {

// Until the module runs, the types every Windows version accepts.
POOL_TYPE default_nonpaged = NonPagedPool;
POOL_TYPE default_cache_aligned = NonPagedPoolCacheAligned;
ULONG nonpaged_lookaside_flags = 0;

// Windows 8 (6.2) is the first version whose pool knows the no-execute types.
bool has_no_execute_pool(const RTL_OSVERSIONINFOW& version) {
  return version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion >= 2);
}

}  // namespace

GVI_MODULE("InitializeMemUtils", nullptr, InitializeMemUtils, "CleanupMemUtils", CleanupMemUtils);

NTSTATUS InitializeMemUtils() {
  if (has_no_execute_pool(*GetOsVersionInfo())) {
    default_nonpaged = NonPagedPoolNx;
    default_cache_aligned = NonPagedPoolNxCacheAligned;
    nonpaged_lookaside_flags = POOL_NX_ALLOCATION;
  } else {
    default_nonpaged = NonPagedPool;
    default_cache_aligned = NonPagedPoolCacheAligned;
    nonpaged_lookaside_flags = 0;
  }
  return STATUS_SUCCESS;
}

VOID CleanupMemUtils() {}

POOL_TYPE mem_default_nonpaged_pool_type() { return default_nonpaged; }

POOL_TYPE mem_default_cache_aligned_pool_type() { return default_cache_aligned; }

ULONG mem_nonpaged_lookaside_flags() { return nonpaged_lookaside_flags; }
