// The connection helper component (COMPONENT_VCONN_HELPER, instance 0), which the filter driver
// announces: its user-control routine answers the questions other modules have about the
// connections it tracks. Request 0 gives the client processes of the connection of an address
// pair; Corbel's access checks ask it for the process of traffic when the caller has not said.
// Request 4 fills a 22-byte status snapshot of the connection manager, which Corbel's state record
// carries as it comes.
//
// Kernel mode, up to DISPATCH_LEVEL; the request and its arguments belong to the caller.
#pragma once

#include <cstddef>

#include "corbel/net_addr.h"
#include "corbel/session_identity.h"
#include "km/types.h"

// What the user-control routine receives as its request.
struct VConnHelperRequest {
  ULONG code;
  PVOID arguments;
};

constexpr ULONG kVConnHelperConnectionInfoByAddresses = 0;
// Its argument is the 22-byte block to fill: {u8 bit 0 set; u64 a counter of the manager; u8 flags;
// u32 the number of IDS signatures of the active configuration; u64 the requests the URL black
// list blocked}.
constexpr ULONG kVConnHelperStatusSnapshot = 4;

#pragma pack(push, 1)

// One client of a connection.
struct ConnClientInfo {
  UCHAR filled;  // 1 when the record holds a client
  ULONG process_id;
  SessionIdentity session;
};

// The arguments of request 0. The direction hint (1 outgoing) only records the direction of an
// endpoint that has none yet; 0xFFFFFFFF gives none.
struct ConnInfoByAddressesRequest {
  const NetAddr* local;
  const NetAddr* remote;
  ULONG direction_hint;
  ULONG direction;  // out: 1 outgoing, 0 incoming
  ConnClientInfo clients[2];
  UCHAR reserved[6];  // zero
};

#pragma pack(pop)

static_assert(sizeof(ConnClientInfo) == 17);
static_assert(offsetof(ConnInfoByAddressesRequest, direction_hint) == 16 &&
              offsetof(ConnInfoByAddressesRequest, clients) == 24 && sizeof(ConnInfoByAddressesRequest) == 64);

constexpr ULONG kVConnHelperNoDirectionHint = 0xFFFFFFFF;
