// What the per-frame processing hands the defragmentators (netpkt/defrag/): the packets its
// preparation stopped as fragments, each to the defragmentator of its adapter and direction. The
// defragmentators, their completion and the copying of a changed datagram back into its fragments
// are netpkt/defrag/defragmentation.h's.
//
// Kernel mode, up to DISPATCH_LEVEL. Each defragmentator has a spin lock over its chains; the
// completion routines run under it.
#pragma once

#include "km/types.h"
#include "netpkt/frame_processing.h"

struct IPv4Defragmentator;
struct IPv6Defragmentator;

// The defragmentators of one adapter and direction, as the per-frame processing uses them.
struct NetPktDefragmentators {
  IPv4Defragmentator* ipv4;
  IPv6Defragmentator* ipv6;
};

// Takes an IPv4 fragment (the packet in shared mode, EnableSharedReferences) into its chain with a
// use of its own; a chain that becomes complete is assembled and handed to the completion routine.
// A failure means the fragment is not held and must be dropped:
// STATUS_INVALID_PARAMETER for a packet that is not IPv4 or is truncated, STATUS_NOT_SUPPORTED for
// one that is not a fragment, STATUS_DEVICE_NOT_CONNECTED once destroy has begun,
// STATUS_INSUFFICIENT_RESOURCES at a limit (128 fragments a chain, 1024 chains and 4 MiB of held
// frames a defragmentator) or without memory, STATUS_DATA_ERROR for bytes that differ from bytes the
// chain already holds at the same place (the chain is then dropped with all its fragments), and the
// failure of the assembly (a datagram above 65535 bytes: STATUS_INVALID_PARAMETER).
NTSTATUS IPv4Defragmentator_InputFragment(IPv4Defragmentator* defragmentator, PVOID packet,
                                          NetPktProcessingContext* context);
// The same for IPv6 fragments (a fragment header in the extension-header chain); a payload above
// 65534 bytes is not assembled.
NTSTATUS IPv6Defragmentator_InputFragment(IPv6Defragmentator* defragmentator, PVOID packet,
                                          NetPktProcessingContext* context);
