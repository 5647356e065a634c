// What the caller of an access check hands in besides the request: the callbacks block through which the
// check fetches, once each and only when a rule needs them, the facts that are costly to gather (the payload
// window, the accessors of filter expressions and their context, the process ID).
//
// Kernel mode, up to DISPATCH_LEVEL: the block lives on the caller's stack for one check and is used on the
// caller's thread only.
#pragma once

#include "km/types.h"
#include "policy/lang/expression.h"

// Request codes of the preparation routine.
enum AccessCheckRequestCode : ULONG {
  AccessCheckFetchPayload = 0,   // fills the window pointer for the length already in the block
  AccessCheckFillAccessors = 1,  // fills the accessor table
  AccessCheckFillAccessorContext = 2,
  AccessCheckFillProcessId = 3,
};

// TRUE when the request was done; a successful call sets the matching ready flag (or the window pointer), so
// each fact is fetched once per check.
using AccessCheckPrepareRoutine = BOOLEAN (*)(ULONG code, AccessCheckCallbacks* callbacks);

struct AccessCheckCallbacks {
  AccessCheckPrepareRoutine prepare;  // may be null
  PVOID prepare_context;              // the caller's own
  ULONG payload_window_length;
  const UCHAR* payload_window;  // null until fetched
  LangAccessorTable accessors;
  PVOID accessor_context;
  ULONG64 process_id;
  UCHAR payload_fetched;
  UCHAR accessors_ready;
  UCHAR accessor_context_ready;
  UCHAR process_ready;
};
