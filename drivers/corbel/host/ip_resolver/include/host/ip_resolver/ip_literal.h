// The dotted-quad literal of the IP name resolver: "a.b.c.d" in decimal, read from a name as it
// came to IPResolver_Resolve. Pure and bounded: it reads the name's units and nothing past them.
//
// Kernel mode, any IRQL.
#pragma once

#include "km/types.h"

// Exactly four octets of at least one decimal digit each, every one at most 255 (leading zeros
// allowed), joined by "." and nothing else; a name of an odd byte length has no whole last unit and
// is no literal. The address has the first octet most significant. STATUS_UNSUCCESSFUL for any
// other text, with *address left alone; an octet fails as soon as its digits pass 255.
NTSTATUS IPResolver_ParseLiteral(const UNICODE_STRING* name, ULONG* address);
