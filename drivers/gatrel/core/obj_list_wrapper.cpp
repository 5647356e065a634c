// The allocator of the wrapper items of Gatrel's wrapped object lists, which the common library
// leaves to each driver.
//
// Its pool tag is not known yet, so it has none and is not registered: no step sets it up, and
// no Gatrel module may create a wrapped object list until it gets its tag and its place in
// Gatrel's order list. It is defined so that Gatrel's copy of the library links.
//
// Kernel mode.

#include "common/obj_list.h"

FixedAlloc gObjListWrapperAlloc = {NonPagedPool, sizeof(ObjHeader) + sizeof(ObjListWrapper), 0, 0};
