// The adapter module's globals, shared by the adapter list and the host operations.
//
// Kernel mode.
#pragma once

#include "adapters/adapter_info.h"

// Over both lists; the adapter lock nests inside it.
extern RecursiveSpinLock gAdaptListsLock;
// Each entry holds one list reference.
extern LIST_ENTRY gAdaptList;
extern LIST_ENTRY gAdaptInterfaceList;

extern const ObjClass gWFPAdaptClass;
