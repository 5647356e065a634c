// What connection tracking's files share.
//
// Kernel mode, up to DISPATCH_LEVEL.
#pragma once

#include "corbel/net_addr.h"
#include "km/types.h"
#include "netpkt/conntrack/conn_track.h"

// The tracking address list: a reference-counted copy of the policy's conditions.
struct AddressList {
  ULONG64 count;
  NetAddrCondition conditions[1];
};

// The checks with the settings a packet took once, so that one packet sees one version of them.
BOOLEAN ConnTrack_CheckTcpSegmentWith(ConnTrackTcpBlock* tcp, const TcpSegmentInfo* segment, ULONG direction,
                                      const ConnTrackSettings& settings);
BOOLEAN ConnTrack_IsAddressListedWith(const ConnTrackKey* key, const ConnTrackSettings& settings, UCHAR* checked);

// The current address list with a reference (null when none), taken under its lock; released with
// ConnTrack_ReleaseAddressList.
AddressList* ConnTrack_TakeAddressList();
VOID ConnTrack_ReleaseAddressList(AddressList* list);
// An address of the key (4 bytes and a port, network order) as a NetAddr: the address in host
// order, the port for TCP and UDP.
NetAddr ConnTrack_Endpoint(const UCHAR* address, UCHAR protocol, const UCHAR* port);
// Whether either address matches a condition of the list.
BOOLEAN ConnTrack_AddressListMatches(const AddressList* list, const NetAddr* first, const NetAddr* second);

// The bucket of the key in hlVConnByAddrPair: the whole key mixed with a key drawn at start.
ULONG64 ConnTrack_KeyBucket(const ConnTrackKey* key);
// The key of the reply: source and destination (address and port) swapped.
ConnTrackKey ConnTrack_ReverseKey(const ConnTrackKey& key);

// The timeout (100-nanosecond units) after which a record idle since its last packet expires, by
// what it holds: seen one way (TCP or not), else TCP by its state, else both ways.
LONG64 ConnTrack_IdleTimeout(bool tcp, bool seen_both_ways, ULONG tcp_state);
// A period in 100-nanosecond units as ticks of the tick count, rounded up.
LONG64 ConnTrack_TicksOf(LONG64 period);

// The TCP block of a connection taken up past its first packet from a segment in `direction`:
// SYN seen for the handshake's answer (SYN+ACK), else established; the window of the segment's
// side starts at its sequence number and, with ACK, the other side's at its acknowledgement. The
// segment itself is checked after, from there.
ConnTrackTcpBlock ConnTrack_TakeUpTcp(const TcpSegmentInfo* segment, ULONG direction);

// Run, when set, between the snapshot's counting pass and its filling pass (the tests' seam: flows
// may come and go between the passes).
extern VOID (*gConnTrackBetweenSnapshotPasses)();

// Initialize_ConnTrack's defaults and Cleanup_ConnTrack's release of the list.
VOID ConnTrack_SetDefaults();
VOID ConnTrack_DropAddressList();
