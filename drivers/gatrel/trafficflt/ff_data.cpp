// Stream data items: the routines every handler reads, writes and searches them with.
//
// Kernel mode, up to DISPATCH_LEVEL.

#include "trafficflt/ff_data.h"
