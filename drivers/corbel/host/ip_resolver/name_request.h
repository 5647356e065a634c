// The resolver's question to the product's user-mode client: message KMTOUM_MSG_RESOLVE_ADDRESS
// through component 1 (corbel/ip_resolver.h lays it out), answered in a 24-byte reply.
//
// Kernel mode, PASSIVE_LEVEL: the call blocks until the client answers.
#pragma once

#include "km/types.h"

// Success with the client's address; the send's failure; STATUS_UNSUCCESSFUL for a reply whose size
// field the client changed; the allocator's status. *address is written only on success.
NTSTATUS IPResolver_AskClient(const UNICODE_STRING* name, ULONG* address);
