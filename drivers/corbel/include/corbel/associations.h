// Security associations: that traffic between two endpoints was authenticated between the hosts,
// with the peer's user, the SPI and the parameters that protect the packets. The outside driver
// that authenticates hosts adds and removes them; the filter driver looks them up by address pair
// (with or without SPI), by cookie, enumerates them, records the IP identifications its outbound
// packets carry and keeps its anti-replay state in each association's driver-context block.
// Subscribers of spAssociationMgr hear of every association added and removed.
//
// Records handed out by a look-up carry a reference of their own: the record is the body of a
// common-library object, released with ReleaseAccessTokenRef or ReleaseAccessToken (which take
// any object of Corbel's).
//
// Kernel mode. Every export runs at up to DISPATCH_LEVEL and takes the associations spin lock
// itself; look-up and enumeration callbacks and "removed" subscribers run under it (at
// DISPATCH_LEVEL) and must not call back into these exports.
#pragma once

#include <cstddef>

#include "common/export.h"
#include "corbel/net_addr.h"
#include "km/types.h"

// ---- Address attribute lists: one endpoint as typed entries, the key of address look-ups.

// Entry types and the entry lengths they come with (the length counts the 4-byte type).
constexpr ULONG kAddrAttrIPv4Address = 0x202;    // u32, host order as in NetAddr; length 8
constexpr ULONG kAddrAttrIPv4Broadcast = 0x204;  // the address's subnet broadcast, u32 as above; length 8
constexpr ULONG kAddrAttrIPv6Address = 0x205;    // 16 bytes; length 20
constexpr ULONG kAddrAttrProtocol = 0x301;       // u8; length 5
constexpr ULONG kAddrAttrPort = 0x302;           // u16; length 6

#pragma pack(push, 1)

// The 16-byte header; the index and the entries follow it. Offsets count from the end of the
// header.
struct AddressAttributeList {
  ULONG total;         // bytes used after the header (index plus entries)
  ULONG index_offset;  // where the index starts (0)
  ULONG count;         // entries (3 when built from a NetAddr)
  ULONG capacity;      // bytes available after the header, set by whoever provides the buffer
};

struct AddrAttrIndexEntry {
  ULONG offset;
  ULONG length;
};

// ---- The association record, written by the creating driver and copied by Config_Association_Add.

// A reference into the record's variable part: the offset counts from its first byte (offset 252).
struct SaBlobRef {
  ULONG length;
  ULONG offset;
};

constexpr ULONG kSaFlagExactLocalAddress = 0x8;  // the local address must match, no 0.0.0.0 wildcard
constexpr ULONG kSaAsynchronous = 0x1;           // SecurityAssociation::async_flags

// The fixed part (252 bytes); the variable part follows it. The record's size is 252 plus the
// lengths of the six references, at least 256. Fields not named here belong to the packet pipeline.
struct SecurityAssociation {
  ULONG flags;  // a look-up finds the association only when all these flags are among its own
  UCHAR direction;
  UCHAR reserved5[3];
  ULONG64 cookie;  // with the direction byte, the association's integer cookie
  ULONG async_flags;
  UCHAR reserved20[8];
  SaBlobRef local;   // AddressAttributeList
  SaBlobRef remote;  // AddressAttributeList
  ULONG spi;
  ULONG sequence;  // the outgoing sequence counter
  UCHAR reserved52[4];
  ULONG64 driver_context;      // SaDriverContext*, written by Config_Association_Add
  SaBlobRef pipeline_data[2];  // further variable data of the packet pipeline
  UCHAR reserved80[4];
  SaBlobRef pipeline_keys[2];
  UCHAR reserved100[20];
  ULONG64 access_token_id;  // the peer user's access token, 0 = none
  // What the packet pipeline reads of its transforms (the two keys are pipeline_keys: first the
  // header digest's and cipher's, second the payload digest's).
  ULONG protection_mode;  // bit 0 outbound packets are protected, bit 1 inbound ones must be
  ULONG no_replay_check;  // non-zero: inbound sequence numbers are not checked
  ULONG header_scope;     // kSaHeaderScope*
  ULONG header_digest;    // 0 HMAC-MD5, 2 HMAC-SHA-1, 3 the own keyed digest, other none
  ULONG marking;          // above 0: packets are marked
  ULONG marking_mode;     // 0 compact, 1 fixed
  ULONG encryption;       // above 0: payload encryption (1 cipher-block chaining)
  ULONG cipher;           // 0 null, 1 AES-128
  ULONG payload_digest;   // 0 none, 1 HMAC-MD5, 2 HMAC-SHA-1, 3 the own keyed digest
  // The statistics the packet pipeline keeps, under the driver context's stats_lock; times are
  // system times (100-ns units).
  ULONG packets_sent;
  ULONG64 last_sent_time;
  ULONG64 bytes_sent;
  ULONG64 bytes_validated;
  ULONG64 bytes_received;
  ULONG64 last_received_time;
  ULONG packets_received;
  ULONG unsigned_messages;
  ULONG invalid_signatures;
  ULONG duplicate_packets;
  UCHAR reserved224[24];
  ULONG variable_size;  // written by Config_Association_Add: the record size less 252
};

#pragma pack(pop)

static_assert(sizeof(AddressAttributeList) == 16 && sizeof(AddrAttrIndexEntry) == 8);
static_assert(sizeof(SecurityAssociation) == 252);
static_assert(offsetof(SecurityAssociation, direction) == 4 && offsetof(SecurityAssociation, cookie) == 8 &&
              offsetof(SecurityAssociation, async_flags) == 16 && offsetof(SecurityAssociation, local) == 28 &&
              offsetof(SecurityAssociation, remote) == 36 && offsetof(SecurityAssociation, spi) == 44 &&
              offsetof(SecurityAssociation, sequence) == 48 && offsetof(SecurityAssociation, driver_context) == 56 &&
              offsetof(SecurityAssociation, pipeline_data) == 64 && offsetof(SecurityAssociation, pipeline_keys) == 84 &&
              offsetof(SecurityAssociation, access_token_id) == 120 &&
              offsetof(SecurityAssociation, variable_size) == 248);
static_assert(offsetof(SecurityAssociation, protection_mode) == 128 &&
              offsetof(SecurityAssociation, no_replay_check) == 132 &&
              offsetof(SecurityAssociation, header_scope) == 136 &&
              offsetof(SecurityAssociation, payload_digest) == 160 &&
              offsetof(SecurityAssociation, packets_sent) == 164 &&
              offsetof(SecurityAssociation, last_sent_time) == 168 && offsetof(SecurityAssociation, bytes_sent) == 176 &&
              offsetof(SecurityAssociation, bytes_validated) == 184 &&
              offsetof(SecurityAssociation, bytes_received) == 192 &&
              offsetof(SecurityAssociation, last_received_time) == 200 &&
              offsetof(SecurityAssociation, packets_received) == 208 &&
              offsetof(SecurityAssociation, duplicate_packets) == 220);

// SecurityAssociation.protection_mode.
constexpr ULONG kSaProtectOutbound = 1;
constexpr ULONG kSaProtectInbound = 2;
// SecurityAssociation.header_scope: 0 or 1 no header integrity.
constexpr ULONG kSaHeaderScopeIPv4Header = 2;
constexpr ULONG kSaHeaderScopeDatagram = 3;

constexpr ULONG kSaFixedPartBytes = 252;
constexpr ULONG kSaMinimumBytes = 256;

// ---- The driver-context block: 112 bytes after the record copy, 8-byte aligned; the packet
// pipeline keeps its anti-replay state in it.

constexpr ULONG kSaDriverContextMagic = 0x74636461;  // the bytes "adct"
constexpr ULONG kSaMaxReplayWindowBits = 512;

struct SaDriverContext {
  ULONG magic;
  ULONG size;  // 112
  // Freed with the association (as Tools_mem_free_n frees) when `owned` is non-zero.
  ULONG64 owned_block;
  ULONG owned;
  ULONG reserved20;
  ULONG64 stats_lock;  // 0
  ULONG window_bits;   // min(option 8 + 7, 512) rounded up to a multiple of 8
  ULONG window_top;
  ULONG window_bytes;  // window_bits / 8
  ULONG window_head;
  UCHAR window[64];
};
static_assert(sizeof(SaDriverContext) == 112 && offsetof(SaDriverContext, window_bits) == 32 &&
              offsetof(SaDriverContext, window) == 48);

// ---- Look-ups, events and callbacks.

// Config_Association_LookupByAddresses*' result.
constexpr ULONG kSaLookupNone = 0;
constexpr ULONG kSaLookupFound = 1;
constexpr ULONG kSaLookupFoundPacketId = 3;  // found, and a recently stored identification was consumed

// AssociationMgrEvent::event.
constexpr ULONG kAssociationAdded = 0;
constexpr ULONG kAssociationRemoved = 1;

// What a spAssociationMgr subscriber receives, valid during the call only.
struct AssociationMgrEvent {
  ULONG event;
  const SecurityAssociation* record;
};

// Runs under the associations spin lock, only when an association is found; its status becomes
// the look-up's.
using AssociationLookupCallback = NTSTATUS (*)(PVOID context, SecurityAssociation* record);
// Runs under the associations spin lock for each record, newest first; a negative status stops.
using AssociationEnumCallback = NTSTATUS (*)(SecurityAssociation* record, PVOID context);
// Gets an AssociationMgrEvent*.
using AssociationMgrCallback = VOID (*)(PVOID event_data, PVOID context);

extern "C" {

// Copies the record into a new association. STATUS_INVALID_PARAMETER, with nothing kept or
// published, for a record whose references or address lists do not lie within it.
DRIVER_EXPORT NTSTATUS Config_Association_Add(const SecurityAssociation* record);
// Remove every association with that SPI, or that direction byte and cookie; always success.
DRIVER_EXPORT NTSTATUS Config_Association_DeleteBySPI(ULONG spi);
DRIVER_EXPORT NTSTATUS Config_Association_DeleteByIntCookie(UCHAR direction, ULONG64 cookie);
DRIVER_EXPORT NTSTATUS Config_Association_Clear();

// Finds the association of the address pair (and SPI, when not 0); writes a kSaLookup* result.
// A given identification whose stored bit is set is consumed. The callback's status is returned.
DRIVER_EXPORT NTSTATUS Config_Association_LookupByAddressesEx2(ULONG flags, UCHAR direction,
                                                               const AddressAttributeList* local,
                                                               const AddressAttributeList* remote, ULONG spi,
                                                               const USHORT* ip_identification, ULONG* result,
                                                               AssociationLookupCallback callback, PVOID context);
// The same, handing out the record found with a reference (`*record` cleared first).
DRIVER_EXPORT NTSTATUS Config_Association_LookupByAddressesEx(ULONG flags, UCHAR direction,
                                                              const AddressAttributeList* local,
                                                              const AddressAttributeList* remote, ULONG spi,
                                                              const USHORT* ip_identification, ULONG* result,
                                                              SecurityAssociation** record);
// The same from two NetAddr; `*record` is written only when an association is found.
DRIVER_EXPORT NTSTATUS Config_Association_LookupByAddresses(ULONG flags, UCHAR direction, const NetAddr* local,
                                                            const NetAddr* remote, ULONG spi,
                                                            const USHORT* ip_identification, ULONG* result,
                                                            SecurityAssociation** record);
// The newest association with that direction byte and cookie, referenced; none: success, null.
DRIVER_EXPORT NTSTATUS Config_Association_LookupByCookie(UCHAR direction, ULONG64 cookie,
                                                         SecurityAssociation** record);
DRIVER_EXPORT NTSTATUS Config_Association_Enumerate(AssociationEnumCallback callback, PVOID context);
// Records that the pair's association saw the identifications first..last (modulo 65536).
DRIVER_EXPORT NTSTATUS Config_Association_StorePacketsID(ULONG flags, UCHAR direction, const NetAddr* local,
                                                         const NetAddr* remote, USHORT first_identification,
                                                         USHORT last_identification);
// The record's driver-context block.
DRIVER_EXPORT SaDriverContext* Config_Association_Get_Driver_Context(const SecurityAssociation* record);

// Clears `*handle`, then subscribes to spAssociationMgr.
DRIVER_EXPORT NTSTATUS AssociationMgr_Subscribe_Events(AssociationMgrCallback callback, PVOID context,
                                                       ULONG64* handle);
DRIVER_EXPORT NTSTATUS AssociationMgr_Unsubscribe_Events(ULONG64 handle);

}  // extern "C"
