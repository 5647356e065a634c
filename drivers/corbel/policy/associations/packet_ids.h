// The IP identifications an association's outbound packets carried, recorded so that the packet
// pipeline can tell its own packets coming back from others'. Each entry's block holds one bit per
// identification and, per slot of 16, the stamp of the last time a bit was set there.
//
// Kernel mode, with the associations lock held.
#pragma once

#include "km/types.h"
#include "policy/associations/association_objects.h"

// The tick count in units of 32 ticks, modulo 65536.
USHORT PacketIds_Stamp();

// Sets the bits of first..last (modulo 65536) and stamps every slot entered.
VOID PacketIds_Store_Locked(PacketIdSlot* slots, USHORT first, USHORT last);

// Consumes the identification's bit: true when it was set and recently stamped (within option 1),
// false otherwise; a set bit that is too old (or identification 0 with stamp 0) logs a warning.
bool PacketIds_Consume_Locked(PacketIdSlot* slots, USHORT identification);
