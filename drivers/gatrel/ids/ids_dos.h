// The DoS detector: per remote host and per local service, the packets and bytes received within a
// sliding window of eight time buckets, held against the service's thresholds; past one, its action
// and, for the slow-down action, the share of the host's packets to drop.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.
#pragma once

#include "common/hash_list.h"
#include "corbel/config.h"
#include "ids_analyzer_internal.h"
#include "ids_internal.h"
#include "km/spinlock.h"
#include "km/types.h"

constexpr ULONG kDoSBuckets = 8;

// The IDSConfig fields of the detector (the window is kIdsCfgDoSWindow).
constexpr ULONG kIdsCfgDoSAction = 0x3C;
constexpr ULONG kIdsCfgDoSPackets = 0x40;  // u32, the default packet threshold
constexpr ULONG kIdsCfgDoSBytes = 0x44;    // u64, the default byte threshold
// The threshold table: a BlobRef {u32 byte length, u32 offset from the variable part}.
constexpr ULONG kIdsCfgDoSThresholdTable = 0x4C;
constexpr ULONG kDoSThresholdEntrySize = 16;  // {u32 rule ID, u32 packets, u64 bytes}

// The service rules (the snapshot's IDS exclusion entries), 15 bytes each, little-endian:
// u32 flags, u16 family, u8 protocol, u16 first port, u16 last port, u32 rule ID.
constexpr ULONG kDoSRuleMatchFamily = 0x01;
constexpr ULONG kDoSRuleMatchProtocol = 0x02;
constexpr ULONG kDoSRuleMatchPorts = 0x04;

// A key of the stats: the rule ID with this bit, or (protocol << 16) | local port without a rule.
constexpr ULONG kDoSKeyRule = 0x80000000;

// The DoS event data's flags.
constexpr UCHAR kDoSExceededPackets = 0x01;
constexpr UCHAR kDoSExceededBytes = 0x02;

// The slow-down level at which every packet is dropped.
constexpr ULONG kDoSSlowdownAll = 128;

struct DoSBucket {
  ULONG packets;
  ULONG64 bytes;
};

// One service's counts for one host (an object of the class "tiDs"), in
// hltDoSDetectionStatsByService.
struct DoSServiceStats {
  ULONG key;
  LIST_ENTRY link;
  LONG64 mark;
  PUCHAR current;
  DoSBucket buckets[kDoSBuckets];
  ULONG total_packets;  // the buckets' sums
  ULONG64 total_bytes;
};

// A host's DoS state (an object of the class "tiDS"): its stats by service, under its lock.
struct DoSState {
  KSPIN_LOCK lock;
  HashList* stats;  // referenced
};

#pragma pack(push, 1)
struct DoSEventData {
  ULONG kind;    // kIdsDetectDoS
  ULONG length;  // 25
  UCHAR flags;   // kDoSExceeded*
  ULONG64 total;
  ULONG64 threshold;
};
#pragma pack(pop)
static_assert(sizeof(DoSEventData) == 25);

// The threshold table of a snapshot's IDSConfig: whole entries that lie inside it, sorted by rule ID.
struct DoSThresholdTable {
  const UCHAR* entries;
  ULONG count;
};
DoSThresholdTable DoSThresholdTableOf(const AuthModCfg* cfg);

// The ID of the first service rule of the snapshot whose set flag bits all match the local
// address; 0 when none does.
ULONG DoSMatchServiceRule(const AuthModCfg* cfg, const NetAddr* local);

NTSTATUS DoSStateCreate(PVOID* state);
// Counts a packet of `packet_length` bytes for its service (the rule's, else the local protocol and
// port) and holds the totals of the window against the service's thresholds (the table's entry of
// the rule, else the defaults of `config`). Past one: *action is the DoS action, *slowdown its level
// when the action slows down, and *event the data of its event. STATUS_INSUFFICIENT_RESOURCES when
// new stats cannot be had.
NTSTATUS DoSDetect(DoSState* state, const UCHAR* config, DoSThresholdTable table, const IDSAddressBlock* addresses,
                   ULONG packet_length, ULONG rule_id, ULONG* action, ULONG* slowdown, DoSEventData* event);
// The stats of `key`, advanced to now, or new ones inserted; referenced. Under the state's lock.
NTSTATUS DoSStatsFindOrCreate(DoSState* state, ULONG key, DoSServiceStats** stats);
// The clean-up's ageing: stats untouched for two windows go. The state stays.
VOID DoSAge(IDSRemoteHost* host, PVOID state);
VOID DoSOnConfig(const IDSConfigUpdate* update);

// The share of packets to drop, in 128ths, for `total` past `threshold` (not 0): all of them from
// twice the threshold, else the excess as a seven-bit binary fraction of the threshold.
ULONG DoSSlowdownLevel(ULONG64 total, ULONG64 threshold);

// The detector step: the host's state, made on first use, its action and its event data.
NTSTATUS DoSStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data);
