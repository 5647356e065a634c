// The allocator of the wrapper items through which Corbel's wrapped object lists hold their
// objects: 40-byte blocks under Corbel's own tag "tApl". The common library declares it and
// leaves it to each driver, because each driver's copy tags its wrappers differently.
//
// Kernel mode; set up and torn down by "gvMemUtilsFixedAllocs" at PASSIVE_LEVEL.

#include "common/obj_list.h"

FixedAlloc gObjListWrapperAlloc = {NonPagedPool, sizeof(ObjHeader) + sizeof(ObjListWrapper), km::pool_tag("tApl"), 0};

GVI_FIXED_ALLOC("tApl", gObjListWrapperAlloc);
