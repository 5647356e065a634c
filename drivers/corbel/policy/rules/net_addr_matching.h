// The pieces of address matching that the rule loops of access, authentication and translation
// rules use beside Matching_MatchNetAddr (corbel/net_addr.h).
//
// Kernel mode, any IRQL up to DISPATCH_LEVEL. Pure functions of their arguments.
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"

// lower <= address <= upper, the bounds being 16-byte addresses of `family`: unsigned 32-bit
// numbers for IPv4, 128-bit big-endian numbers for IPv6. Any other family fails, and so do bounds
// that are inverted. The address's own family is not looked at.
BOOLEAN Matching_MatchNetAddrRange(const NetAddr* address, const UCHAR* lower, const UCHAR* upper, USHORT family);

// The test of authentication rules: an address with no family, or whose address is all zero
// (0.0.0.0, ::), is only tested for the condition's ports and protocol; any other address as
// Matching_MatchNetAddr tests it.
BOOLEAN Matching_MatchNetAddrOrUnspecified(const NetAddrCondition* condition, const NetAddr* address);
