// What the intrusion-detection files share: the IDSConfig fields the analyzer reads, the
// configuration copy and its subscribers, remote hosts with their per-detector states and blocks,
// event records and the analysis context of one packet.
//
// Kernel mode: the analysis and everything it calls up to DISPATCH_LEVEL; configuration updates,
// the clean-up and the module steps at PASSIVE_LEVEL.
#pragma once

#include <atomic>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/hash_list.h"
#include "corbel/access_checks.h"
#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "ids/ids_analyzer.h"
#include "km/list.h"
#include "km/types.h"
#include "netpkt/packets.h"

// ---- IDSConfig fields (little-endian; durations in milliseconds)

constexpr ULONG kIdsCfgFilterFlags = 0x00;  // bit 1: only frames for the adapter's own MAC address
constexpr ULONG kIdsCfgOn = 0x01;           // bit 0
constexpr ULONG kIdsCfgDetectors = 0x02;
constexpr ULONG kIdsCfgEnabledActions = 0x06;
constexpr ULONG kIdsCfgBlockDuration = 0x0A;
constexpr ULONG kIdsCfgIPList = 0x0E;
constexpr ULONG kIdsCfgBlackListAction = 0x0F;
constexpr ULONG kIdsCfgPortScanWindow = 0x23;
constexpr ULONG kIdsCfgDoSWindow = 0x38;
constexpr ULONG kIdsCfgSynLifetime = 0x5D;

constexpr UCHAR kIdsCfgAdapterFilter = 0x02;

// IDSDetectorBits.
constexpr ULONG kIdsDetectPortScan = 0x01;
constexpr ULONG kIdsDetectDoS = 0x02;
constexpr ULONG kIdsDetectDDoS = 0x04;
constexpr ULONG kIdsDetectArpSpoof = 0x08;
constexpr ULONG kIdsDetectPktFormat = 0x10;
constexpr ULONG kIdsDetectSynFlood = 0x20;
constexpr ULONG kIdsHostDetectors = kIdsDetectPortScan | kIdsDetectDoS | kIdsDetectDDoS | kIdsDetectSynFlood;

// IDSAction.
constexpr ULONG kIdsActionReport = 0x01;
constexpr ULONG kIdsActionBlockHost = 0x02;
constexpr ULONG kIdsActionDrop = 0x04;
constexpr ULONG kIdsActionSlowDown = 0x08;

// IDSEventType: the rows of the detector table.
constexpr ULONG kIdsEventBlock = 0;
constexpr ULONG kIdsEventPortScan = 1;
constexpr ULONG kIdsEventDoS = 2;
constexpr ULONG kIdsEventArpSpoof = 3;
constexpr ULONG kIdsEventSynFlood = 4;
constexpr ULONG kIdsEventDDoS = 5;
constexpr ULONG kIdsEventPktFormat = 6;
constexpr ULONG kIdsEventBlackList = 7;
constexpr ULONG kIdsEventTypes = 8;

// Durations in 100-ns units.
constexpr LONG64 kIdsMillisecond = 10000;
constexpr LONG64 kIdsHostLifetimeDefault = 300000000;  // 30 s
constexpr LONG64 kIdsHostLifetimeAtStart = 80000000;   // 8 s, until the first update
constexpr LONG64 kIdsCleanupPeriod = 112340000;        // 11.234 s

// At most this many remote hosts; at the cap the host detectors skip new addresses.
constexpr LONG kIdsMaxHosts = 65536;

// ---- The configuration copy

// One immutable copy of the 225 fixed bytes (an object of the class "tiCf"); an update makes a new
// one and swaps it in, so one analysis reads one consistent copy.
struct IDSConfigCopy {
  UCHAR bytes[kIDSConfigFixedSize];
};

// The current copy with a reference (a zeroed copy before the first update); never null after
// "Initialize_IDSConfig". IDSConfig_Release gives it back.
IDSConfigCopy* IDSConfig_Acquire();
VOID IDSConfig_Release(IDSConfigCopy* copy);

inline bool IDSConfig_IsOn(const UCHAR* config) { return (config[kIdsCfgOn] & 1) != 0; }

// The idle time after which the clean-up removes a host, set by the clean-up control.
LONG64 IDSConfig_HostLifetime();

// IDSConfigUpdate.flags.
constexpr UCHAR kIdsUpdateChanged = 0x01;
constexpr UCHAR kIdsUpdateFirst = 0x02;
constexpr UCHAR kIdsUpdateSecondPass = 0x04;

struct IDSConfigUpdate {
  AuthModCfg* cfg;
  const UCHAR* previous;
  const UCHAR* current;
  UCHAR flags;
};

// IDSConfigSubscriber.flags.
constexpr ULONG kIdsSubscriberOnChange = 0x01;    // only when the bytes changed, or on the first update
constexpr ULONG kIdsSubscriberSecondPass = 0x02;  // called in the second pass too

struct IDSConfigSubscriber {
  VOID (*routine)(const IDSConfigUpdate* update);
  ULONG flags;
};

// The marker of the subscribers' registrations (kind "gvIDSConfigSubscribers"), walked in
// module-table order by every configuration update.
extern const UCHAR IDS_CONFIG_SUBSCRIBER_MARKER;

#define IDS_CONFIG_SUBSCRIBER(name, routine, flags) IDS_CONFIG_SUBSCRIBER_(__COUNTER__, name, routine, flags)
#define IDS_CONFIG_SUBSCRIBER_(id, name, routine, flags)                                    \
  static IDSConfigSubscriber GVI_CONCAT(ids_config_subscriber_, id){(routine), (flags)}; \
  GVI_ITEM_(id, (name), &IDS_CONFIG_SUBSCRIBER_MARKER, &GVI_CONCAT(ids_config_subscriber_, id))

VOID IDSConfigOnCfgUpdated(AuthModCfg* cfg);
NTSTATUS IDSNotifySubscribers(IDSConfigUpdate* update);
NTSTATUS IDSCallSubscriber(const IDSConfigSubscriber* subscriber, const IDSConfigUpdate* update);
VOID IDSCleanupControl(const IDSConfigUpdate* update);

// ---- Remote hosts

#pragma pack(push, 1)
struct IDSHostKey {
  USHORT family;  // 2 or 23
  UCHAR address[16];
};
#pragma pack(pop)

// IDSRemoteHost.flags.
constexpr LONG kIdsHostDDoSSource = 0x01;

// A remote host (an object of the class "tiho").
struct IDSRemoteHost {
  LIST_ENTRY link;  // of hlIDSHostsByAddr
  IDSHostKey key;
  std::atomic<LONG64> last_seen;  // system time
  std::atomic<LONG> flags;
  std::atomic<PVOID> states[kIdsEventTypes];  // referenced objects, made on demand
};

// A host's block (slot 0; an object of the class "tiHB").
struct IDSBlockContext {
  LIST_ENTRY link;                 // of the blocked-hosts list; Flink null when not linked
  std::atomic<LONG64> block_time;  // 0: not blocked
  std::atomic<LONG64> dropped;
  ULONG reason;         // the detector bit of the event type that blocked
  IDSRemoteHost* host;  // not referenced: the host holds the context
};

// One row of the detector table.
struct IDSDetectorDescriptor {
  const WCHAR* display_name;
  ULONG64 detector_bit;
  const WCHAR* service_name;
  NTSTATUS (*create_state)(PVOID* state);
  VOID (*age_state)(IDSRemoteHost* host, PVOID state);
};
extern const IDSDetectorDescriptor gIDSDetectors[kIdsEventTypes];

// The hosts by address; its own lock is the hosts lock (hosts, blocked list, block contexts).
extern HashList gIDSHosts;
inline VOID IDSHostsLock() { gIDSHosts.lock(&gIDSHosts); }
inline VOID IDSHostsUnlock() { gIDSHosts.unlock(&gIDSHosts); }

// The system time now (100-ns units).
LONG64 IDSNow();

// A hash of `count` words mixed with the key drawn at the module's start, so that keys chosen by
// a remote host cannot pile up in one bucket: the hosts' buckets and the detectors' entry indexes.
ULONG64 IDSKeyedHash(const ULONG64* words, ULONG count);
// The keyed hash of a host key's bytes (zero-padded to three words).
ULONG64 IDSHostKeyHash(const IDSHostKey* key);

// Empties the blocked-hosts list and the counters and draws the bucket key (the module's start).
VOID IDSHosts_Initialize();

// Releases the host `*host` held, then finds the host of `key` (stamping its last-seen time) or
// makes and inserts it, handing it out referenced. STATUS_QUOTA_EXCEEDED, without a host and
// without inserting, when kIdsMaxHosts hosts exist.
NTSTATUS AutoCreateRemoteHostObject(const IDSHostKey* key, IDSRemoteHost** host);
// Releases the host `*host` held, then finds the host of `key` without making one: referenced, or
// STATUS_NOT_FOUND with a null host.
NTSTATUS IDSFindRemoteHost(const IDSHostKey* key, IDSRemoteHost** host);
// Makes the state of a detector when missing; true when the slot holds a state. *status is the
// creation's failure (0xC0000002 for a row without a creation routine).
bool IDSHostGetDetectorState(IDSRemoteHost* host, ULONG type, NTSTATUS* status);
// The block context of a host that has one, or null (no reference added).
IDSBlockContext* IDSHostBlockContext(IDSRemoteHost* host);
bool IDSHostIsBlocked(IDSRemoteHost* host);
VOID IDSHostBlock(IDSRemoteHost* host, ULONG type);
VOID IDSHostBlock_Unblock(IDSBlockContext* block);
// Unblocks the hosts blocked at `limit` or before (oldest first).
VOID IDSHostUnblockOlder(LONG64 limit);
// Unblocks every blocked host and zeroes the blocked-hosts counter.
VOID IDSHostUnblockAll();
// The length of the blocked-hosts list.
ULONG64 IDSBlockedHostsNow();
// Removes every host and zeroes the blocked-hosts counter (detection switched off).
VOID IDSHostsRemoveAll();
// The hosts' part of the periodic clean-up: expiry of blocks and idle hosts, DDoS flags, ageing.
VOID IDSHostsCleanup(const UCHAR* config, LONG64 now);
// A host was not made at the cap: counted, logged once per clean-up run.
VOID IDSHostsCountCapSkip();

LONG64 IDSBlockedHostsCounter();
LONG IDSHostCount();
// Hosts counted as DDoS sources (Part of the DDoS detector's state).
extern std::atomic<LONG> gIDSFlaggedHosts;
LONG64 IDSHostCapSkips();

// ---- Time rings

struct IDSTimeRing {
  ULONG mark_offset;  // of the ring's mark time (LONG64) in the state
  ULONG bucket_size;
  ULONG buckets_offset;
  ULONG bucket_count;
  ULONG current_offset;  // of the current-bucket pointer (PUCHAR) in the state
  LONG64 window;
  LONG64 step;
  VOID (*clear)(PUCHAR first, ULONG count, PVOID context);
};

// The current bucket of the ring in `state`, advanced to `now`.
PUCHAR IDSTimeRingCurrentAt(PUCHAR state, const IDSTimeRing* ring, PVOID context, LONG64 now);
PUCHAR IDSTimeRingCurrent(PUCHAR state, const IDSTimeRing* ring, PVOID context);

// ---- Events

// IDSEventRecord.flags: bits 0-4 the address-hiding mask, 0x20 reported.
constexpr ULONG kIdsHideLocal = 0x01;
constexpr ULONG kIdsHideRemote = 0x02;
constexpr ULONG kIdsHideLocalPort = 0x04;
constexpr ULONG kIdsHideRemotePort = 0x08;
constexpr ULONG kIdsHideProtocol = 0x10;
constexpr ULONG kIdsHideMask = 0x1F;
constexpr ULONG kIdsEventReported = 0x20;

constexpr ULONG kIdsEventsPerPeriod = 30;

// The optional data of an event: two parts, copied into the record.
struct IDSEventData {
  const UCHAR* part1;
  ULONG part1_length;
  const UCHAR* part2;
  ULONG part2_length;
};

// An event (a block of the variable-size allocator "tiMR", the parts' bytes behind it).
struct IDSEventRecord {
  LIST_ENTRY link;
  ULONG count;
  ULONG flags;
  ULONG type;
  ULONG action;
  UCHAR allowed;
  ULONG direction;
  NetAddr local;
  NetAddr remote;
  IDSEventData data;
};

struct IDSAnalysisContext;

// Empties the pending list and the period's numbers (the module's start).
VOID IDSEvents_Initialize();
// Makes the record of a detection when the action reports (the first of its type in two periods
// reported at once) and blocks the host when the action says so; 1 when a record was made.
ULONG IDSEventCreate(ULONG hide_mask, IDSRemoteHost* host, IDSAnalysisContext* context, ULONG type, ULONG action,
                     const IDSEventData* data);
VOID IDSEventReport(const IDSEventRecord* record);
VOID IDSEventHideAddresses(IDSEventRecord* record);
VOID IDSEventFree(IDSEventRecord* record);
// Queues a packet's records (or frees them beyond the per-period limit) and adds its types.
VOID IDSEventsQueue(LIST_ENTRY* records, ULONG types);
// The flush of the periodic clean-up: the aggregated reports of the period.
VOID IDSEventsFlush();
// Frees every pending event and clears the period's numbers.
VOID IDSEventsDiscard();

// ---- The analysis of one packet

struct IDSAddressBlock {
  const NetAddr* local;
  const NetAddr* remote;
  USHORT ether_type;
};

struct IDSAnalysisContext {
  const UCHAR* config;
  AuthModCfg* cfg;
  ExternalPacket* packet;
  ULONG direction;
  IDSAddressBlock addresses;
  IDSTcpBlock tcp;
  UCHAR* allowed;
  ULONG* result;
  ULONG64* value1;
  ULONG64* value2;
  LIST_ENTRY events;
  ULONG event_types;
  ULONG actions;
  ULONG slowdown;
  ULONG hide_mask;  // of the running step's event
  IDSRemoteHost* host;
  UCHAR scratch[68];
};

bool IDSPacketIsForAdapter(ExternalPacket* packet);
