// The owner records and their three hash lists (module ALEResourceMonitor). Every change of the
// lists, and every search that precedes a removal or a change of a record, runs under the store
// lock (the recursive spin lock of hlWfpResAddressesByLocalAddr); each list holds a reference on
// every record it links, and records are handed out only with a reference.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "common/hash_list.h"
#include "corbel/net_addr.h"
#include "corbel/vconn_helper.h"
#include "km/types.h"

// A record made without a transport endpoint handle has this one; its bucket in the by-endpoint
// list is the last.
constexpr ULONG64 kWfpResNoEndpointHandle = ~0ULL;

struct WfpRes {
  LIST_ENTRY by_local_addr;
  LIST_ENTRY by_endpoint;
  LIST_ENTRY by_pid;
  NetAddr local;  // port in host order
  ULONG64 endpoint_handle;
  ConnClientInfo client;  // filled when the process's session was found
  UCHAR direction_known;  // both set under the store lock by the first query
  UCHAR direction;
  // From NsiNextEndpointSequence when the record was made: a snapshot whose tables were read
  // before (a lower number) cannot know the endpoint and must not remove the record.
  ULONG64 sequence;
};

extern HashList hlWfpResAddressesByLocalAddr;  // 256 buckets by the low byte of the local port
extern HashList hlWfpResAddressesByEndpoint;   // 32 buckets by the endpoint handle's low 5 bits
extern HashList hlWfpResAddressesByPID;        // 32 buckets by bits 2 to 6 of the process id

VOID WfpResLock();
VOID WfpResUnlock();

// A record for the process (its session asked of Corbel), with its sequence number, handed out
// with the creation reference; the caller fills in the address and handle.
NTSTATUS CreateWfpRes(ULONG process_id, WfpRes** record);
// Links the record into the three lists under the store lock; a failure undoes the links made.
NTSTATUS InsertWfpResObjInHashLists(WfpRes* record);
// Unlinks the record from the three lists under the store lock; each list drops its reference.
VOID RemoveWfpResObjFromHashLists(WfpRes* record);
