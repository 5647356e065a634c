// The object routines' inner steps that their tests drive directly. Not for other modules.
#pragma once

#include "common/objects.h"

// The compare-exchange loop of an add-reference on a no-revival object, from the count the caller
// read before, for n (at least 1) references: the new count when they were taken, 1 when the
// count has fallen below 1 since.
LONG obj_addref_no_revival(ObjHeader* header, LONG seen, LONG n);
