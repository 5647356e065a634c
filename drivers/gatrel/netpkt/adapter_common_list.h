// The adapter GUID list's record, which the adapter destructor's removal and the tests reach.
#pragma once

#include "common/recursive_locks.h"
#include "km/types.h"

// Nodes come from the library's "tban" allocator.
struct AdapterCommonListNode {
  AdapterCommonListNode* next;
  GUID guid;
};
static_assert(sizeof(AdapterCommonListNode) == 24);

struct AdapterCommonListState {
  UCHAR initialized;  // set from the module's start to its clean-up
  RecursiveWaitLock lock;
  AdapterCommonListNode* head;  // in registration order
  ULONG count;
};

extern AdapterCommonListState AdapterCommonList;
