// The bucket of an address pair, which the virtual-connection manager's address hash lists and the
// connection lists share.
//
// Kernel mode, any IRQL.
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"

// The bucket (below 1024) of an address pair: the ports and the remote address spread, the protocol
// ORed in (0 TCP, 1 UDP, else its number).
ULONG AddressPairBucketKey(UCHAR protocol, const NetAddr* local, const NetAddr* remote);
