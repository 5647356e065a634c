// What the packet library's control component asks of intrusion detection: its status (request 0)
// and the unblocking of every blocked host (request 1). Until intrusion detection is built, no
// detector is on and no host is ever blocked.
//
// Kernel mode, at PASSIVE_LEVEL, on the requesting thread.
#pragma once

#include "km/types.h"

// The intrusion-detection status block: byte 0 bit 0 set; byte 1 bit 0 set, bit 1 detection on;
// bytes 2-5 the enabled detector bits; bytes 6-13 the hosts blocked since the last reset; bytes
// 14-21 the hosts blocked now (little-endian).
inline constexpr ULONG kIdsStatusSize = 22;

// Fills the 22-byte block.
VOID IDSControl_GetStatus(UCHAR* block);
// Unblocks every host blocked before now, oldest first, and resets the count of hosts blocked
// since the last reset.
VOID IDSControl_UnblockHosts();
