// The connection helper component (COMPONENT_VCONN_HELPER, instance 0), which the filter driver
// announces: its user-control routine answers the questions other modules have about the
// connections it tracks. Request 0 gives the client processes of the connection of an address
// pair; Corbel's access checks ask it for the process of traffic when the caller has not said.
// Requests 1 to 3 enumerate the connections, free an enumeration's buffer and disconnect one by its
// cookie. Request 4 fills a 22-byte status snapshot of the connection manager, which Corbel's state
// record carries as it comes.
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
constexpr ULONG kVConnHelperEnumConnections = 1;  // VConnHelperEnumRequest
constexpr ULONG kVConnHelperFreeEnumBuffer = 2;   // VConnHelperFreeRequest
constexpr ULONG kVConnHelperDisconnect = 3;       // VConnHelperDisconnectRequest
// Its argument is the 22-byte VConnHelperStatus to fill.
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

// One connection of an enumeration.
struct VConnHelperConnEntry {
  ULONG valid_mask;  // kVConnHelperEntry*
  ULONG state;       // 0 connecting, 1 established
  ULONG64 cookie;
  UCHAR protocol;
  ULONG direction;  // 0 inbound, 1 outbound
  NetAddr local;
  NetAddr remote;
  SessionIdentity session;  // the client's when kVConnHelperEntrySession is set, else zeros
  UCHAR reserved[4];        // not written
};

// The status snapshot: the live connections, then, when the active configuration has an
// IDSConfig, its switches, its signature count and the driver's signature detections.
struct VConnHelperStatus {
  UCHAR live_valid;  // bit 0: `live` is valid
  LONG64 live;
  UCHAR ids_flags;  // kVConnHelperIds*
  ULONG signatures;
  ULONG64 detections;
};

#pragma pack(pop)

constexpr ULONG kVConnHelperEntryFields = 0x3F;
constexpr ULONG kVConnHelperEntrySession = 0x40;

constexpr UCHAR kVConnHelperIdsValid = 0x01;
constexpr UCHAR kVConnHelperIdsSignatureDetection = 0x02;
constexpr UCHAR kVConnHelperIdsHttpInspection = 0x04;
constexpr UCHAR kVConnHelperIdsRawStreamSignatures = 0x08;

// The arguments of request 1. Without a buffer the driver allocates one for every connection
// (request 2 frees it); with one, at most `capacity` entries are written and all are counted.
struct VConnHelperEnumRequest {
  VConnHelperConnEntry* buffer;
  ULONG64 capacity;
  VConnHelperConnEntry* result;  // out: the caller's buffer or the driver's
  ULONG64 written;               // out
  ULONG64 counted;               // out
};
// The argument of request 2: the buffer request 1 allocated, cleared once freed.
struct VConnHelperFreeRequest {
  VConnHelperConnEntry* buffer;
};
// The argument of request 3.
struct VConnHelperDisconnectRequest {
  ULONG64 cookie;
};

static_assert(sizeof(ConnClientInfo) == 17);
static_assert(sizeof(VConnHelperConnEntry) == 79 && offsetof(VConnHelperConnEntry, cookie) == 8 &&
              offsetof(VConnHelperConnEntry, protocol) == 16 && offsetof(VConnHelperConnEntry, direction) == 17 &&
              offsetof(VConnHelperConnEntry, local) == 21 && offsetof(VConnHelperConnEntry, remote) == 42 &&
              offsetof(VConnHelperConnEntry, session) == 63 && offsetof(VConnHelperConnEntry, reserved) == 75);
static_assert(sizeof(VConnHelperStatus) == 22 && offsetof(VConnHelperStatus, live) == 1 &&
              offsetof(VConnHelperStatus, ids_flags) == 9 && offsetof(VConnHelperStatus, signatures) == 10 &&
              offsetof(VConnHelperStatus, detections) == 14);
static_assert(offsetof(ConnInfoByAddressesRequest, direction_hint) == 16 &&
              offsetof(ConnInfoByAddressesRequest, clients) == 24 && sizeof(ConnInfoByAddressesRequest) == 64);

constexpr ULONG kVConnHelperNoDirectionHint = 0xFFFFFFFF;
