// The SYN-flood detector: per remote host, the connections it opened that this host answered with
// SYN+ACK and that it has not completed or ended yet (half-open), and its action for a new SYN
// from a host that holds the threshold's number of them.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.
#pragma once

#include <cstddef>

#include "ids_analyzer_internal.h"
#include "ids_entry_index.h"
#include "ids_internal.h"
#include "km/spinlock.h"
#include "km/types.h"

// A half-open connection (a block of "tpho"), keyed by the ports and the local address.
struct HalfOpenEntry {
  IDSIndexedEntry links;  // of the state's entries
  USHORT remote_port;
  USHORT local_port;
  USHORT family;  // of the local address
  UCHAR local[16];
  LONG64 time;  // of the last SYN+ACK
};
static_assert(offsetof(HalfOpenEntry, links) == 0);

// A host's SYN-flood state (an object of the class "tiSF"). The entries' count is read without
// the lock.
struct SynFloodState {
  KSPIN_LOCK lock;
  LONG64 last_pass;       // of the expiry
  IDSEntryIndex entries;  // newest first, indexed by connection
};

NTSTATUS SynFloodStateCreate(PVOID* state);
// The action for a TCP packet of a connection the remote host opened: inbound FIN, RST or ACK ends
// its half-open entry, an inbound SYN meets the threshold of `config`, an outbound SYN+ACK makes or
// refreshes the entry. STATUS_INSUFFICIENT_RESOURCES when an entry cannot be had.
NTSTATUS SynFloodDetect(SynFloodState* state, const UCHAR* config, ULONG direction, const IDSAddressBlock* addresses,
                        const IDSTcpBlock* tcp, ULONG* action);
// The clean-up's ageing: entries past their lifetime go. The state stays.
VOID SynFloodAge(IDSRemoteHost* host, PVOID state);
VOID SynFloodOnConfig(const IDSConfigUpdate* update);

// The entry of the packet's connection, or null. Under the state's lock.
HalfOpenEntry* HalfOpenFind(SynFloodState* state, const IDSAddressBlock* addresses);
// Unlinks the entries older than the lifetime, at most once in 0.2 s; the list of them (through
// links.next). Under the state's lock.
HalfOpenEntry* HalfOpenExpire(SynFloodState* state, LONG64 now);

// The detector step: the host's state, made on first use, and its action.
NTSTATUS SynFloodStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data);
