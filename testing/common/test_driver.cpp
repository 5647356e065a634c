// The identity of the driver that the common library's tests and benchmarks run as: its name, an
// order list that names only what the tests register themselves, and what every driver defines.

#include "common/auto_init.h"
#include "common/log.h"
#include "common/obj_list.h"
#include "km/pool.h"

const char* const gDriverName = "Test";
const GviOrder gGviOrder = {};

// Each driver defines the allocator of the object lists' wrappers; this one has Corbel's tag.
FixedAlloc gObjListWrapperAlloc = {NonPagedPool, sizeof(ObjHeader) + sizeof(ObjListWrapper), km::pool_tag("tApl"), 0};
