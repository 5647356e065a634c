// The ARP-spoof detector: per asked host, the ARP requests this machine sent (keyed by the asking
// address), against which every ARP reply that comes in is judged. A reply nobody asked for may
// get a verification request of the detector's own and be dropped; a second reply to one request
// with another MAC address is spoofing.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.
#pragma once

#include <cstddef>

#include "ids_analyzer_internal.h"
#include "ids_entry_index.h"
#include "ids_internal.h"
#include "km/spinlock.h"
#include "km/types.h"
#include "netpkt/payload.h"

constexpr ULONG kArpMacLength = 6;

// ArpInfo.flags.
constexpr UCHAR kArpInfoRequest = 0x01;
// A request by broadcast, or one whose target MAC is unknown (all zero): any answer will do.
constexpr UCHAR kArpInfoResolution = 0x02;

// A parsed ARP packet (IPv4 over Ethernet). The keys hold the IPv4 addresses as remote hosts do:
// family 2, the address as a host-order u32 in the first four bytes.
struct ArpInfo {
  UCHAR flags;
  UCHAR sender_mac[kArpMacLength];
  IDSHostKey sender;
  UCHAR target_mac[kArpMacLength];
  IDSHostKey target;
};

// ArpRequestEntry.flags.
constexpr UCHAR kArpEntryAnswered = 0x01;
constexpr UCHAR kArpEntryResolution = 0x02;

// A request this machine sent (a block of "tpar").
struct ArpRequestEntry {
  IDSIndexedEntry links;  // of the state's entries
  LONG64 time;            // of the last request
  IDSHostKey requester;
  UCHAR requester_mac[kArpMacLength];
  UCHAR flags;
  // The expected answer (the request's target MAC) until answered, then the first reply's MAC.
  UCHAR mac[kArpMacLength];
};
static_assert(offsetof(ArpRequestEntry, links) == 0);

// The ARP state of an asked host (an object of the class "tiAR").
struct ArpState {
  KSPIN_LOCK lock;
  IDSEntryIndex entries;  // newest first, indexed by requester
};

#pragma pack(push, 1)
// The event data of a spoofing reply.
struct ArpSpoofEventData {
  ULONG kind;    // 8, the detector bit
  ULONG length;  // 68
  IDSHostKey requester;
  IDSHostKey asked;
  UCHAR frame_source[kArpMacLength];
  UCHAR frame_destination[kArpMacLength];
  UCHAR first_reply[kArpMacLength];
  UCHAR this_reply[kArpMacLength];
};
#pragma pack(pop)
static_assert(sizeof(ArpSpoofEventData) == 68);

// True for an ARP request or reply of IPv4 over Ethernet; other hardware or protocol types and
// other opcodes are logged at "dbg2".
bool ArpParse(PVOID packet, ArpInfo* info);
// Judges an outbound request (recorded) or an inbound reply of the asked host against the state,
// after dropping the expired requests. `action` is the spoofing action of `config` (bits 0x01 and
// 0x04) or the drop of an unsolicited reply; `event` is filled for spoofing.
NTSTATUS ArpSpoofCheck(ArpState* state, PVOID packet, const IDSHostKey* asked, const ArpInfo* info, const UCHAR* config,
                       ULONG* action, bool* send_request, ArpSpoofEventData* event);
// Records the request `info` of the requester it names: a new entry at the head, or the one it
// had, unanswered again. `locked`: the caller holds the state's lock. STATUS_INSUFFICIENT_RESOURCES
// when an entry cannot be had.
NTSTATUS ArpRecordRequest(ArpState* state, const ArpInfo* info, LONG64 time, bool locked);
// The broadcast request that asks for the MAC of the reply's sender on the reply's adapter, with
// the adapter (referenced). Success with a null packet when the reply was not sent to the
// adapter's own MAC address (nothing is to be sent then).
NTSTATUS PrepareARPRequestPacket(PVOID reply, LinearDataBufferPacket** packet, PVOID* adapter);
// Builds, records and sends the verification request of a reply.
NTSTATUS ArpSendVerificationRequest(ArpState* state, PVOID reply);
// The clean-up's ageing: requests past their lifetime go. The state stays.
VOID ArpSpoofAge(IDSRemoteHost* host, PVOID state);
NTSTATUS ArpStateCreate(PVOID* state);
VOID ArpSpoofOnConfig(const IDSConfigUpdate* update);

// The detector step over an ARP frame.
NTSTATUS ArpSpoofStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data);
