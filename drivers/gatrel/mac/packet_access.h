// How the MAC layer reaches a packet object of the pipeline: its operation table is its first field.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"
#include "netpkt/packets.h"

inline const ExternalPacketOps* packet_ops(PVOID packet) {
  return *static_cast<const ExternalPacketOps* const*>(packet);
}
