// What the packet library's control component asks of intrusion detection (ids/, which answers):
// its status (request 0) and the unblocking of every blocked host (request 1).
//
// Kernel mode, at PASSIVE_LEVEL, on the requesting thread.
#pragma once

#include "gatrel/netpkt_control.h"
#include "km/types.h"

// Fills the 22-byte block of request 0 (kIdsStatusSize).
VOID IDSControl_GetStatus(UCHAR* block);
// Unblocks every blocked host, oldest first, and resets the count of hosts blocked since the last
// reset.
VOID IDSControl_UnblockHosts();
