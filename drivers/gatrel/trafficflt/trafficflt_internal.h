// What the items of the component share: their creation as objects of the common library and
// their reference operations.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/objects.h"
#include "km/types.h"
#include "trafficflt/ff_data.h"

LONG ff_item_release(FFDataItem* item);
NTSTATUS ff_item_add_ref(FFDataItem* item);
NTSTATUS ff_item_share(FFDataItem* item, PVOID unused, FFDataItem** shared);

// A new object of the class, its body of `body_size` bytes cleared and its operations set, one
// reference for the caller. *item is cleared first; STATUS_INVALID_PARAMETER without it; an
// allocation failure is returned.
NTSTATUS ff_item_create(const ObjClass* object_class, SIZE_T body_size, const FFDataItemOps* ops, FFDataItem** item);

// Unlinks the objects of a singly linked list (chunks, pieces) one by one and releases each.
template <typename Link>
VOID ff_release_list(Link*& first) {
  while (first != nullptr) {
    Link* link = first;
    first = link->next;
    obj_release(link);
  }
}
