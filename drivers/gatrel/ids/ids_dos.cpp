// The DoS detector (module DoSDetector): per-host stats of each local service in rings of eight
// buckets, the service rules and thresholds of the configuration, the detection with its slow-down
// level, the ageing and the window set by the configuration.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.

#include "ids_dos.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/pool.h"
#include "km/status.h"

namespace {

// Times are in units of 100 ns: 10,000,000 of them make one second.
constexpr LONG64 kDoSShortestWindow = 10000000;  // 1 s
constexpr LONG64 kDoSWindowAtStart = 80000000;   // 8 s, until configured
// The bucket index is taken with a mask of kDoSStatsBuckets - 1, so this count must stay a power
// of two.
constexpr ULONG64 kDoSStatsBuckets = 8;
constexpr ULONG kDoSEventLength = sizeof(DoSEventData);
// Where the threshold table's offset counts from: the IDSConfig's variable part.
constexpr ULONG64 kIdsCfgVariablePart = kIDSConfigVarLengthOffset + 4;
// The seven halvings of the slow-down fraction.
constexpr ULONG kDoSSlowdownBits = 7;
// Packet lengths are counted as u32.
constexpr ULONG kDoSLongestPacket = 0xFFFFFFFF;

// The fields of a service rule.
constexpr ULONG kRuleFlags = 0;
// A rule's byte offsets: flags 0 to 3, family 4 to 5, protocol 6, first port 7 to 8, last port 9
// to 10, rule ID 11 to 14, which makes 15 bytes.
constexpr ULONG kRuleFamily = 4;
constexpr ULONG kRuleProtocol = 6;
constexpr ULONG kRuleFirstPort = 7;
constexpr ULONG kRuleLastPort = 9;
constexpr ULONG kRuleId = 11;

// Read with relaxed order by dos_ring and DoSAge. It stays at 8 s until the first configuration
// sets it.
std::atomic<LONG64> gDoSWindow{kDoSWindowAtStart};

ULONG64 stats_bucket(PVOID entry) {
  const ULONG key = static_cast<DoSServiceStats*>(entry)->key;
  // The key's high half is folded into its low half before masking. Key 0x60050 (protocol 6, port
  // 80) gives 0x60056 & 7 = 6. DoSStatsFindOrCreate repeats this formula and must stay equal to
  // it.
  return ((key >> 16) ^ key) & (kDoSStatsBuckets - 1);
}

NTSTATUS match_stats(PVOID entry, PVOID key) {
  // Stats match on their key alone, so each bucket may hold only one stats object per key.
  return static_cast<DoSServiceStats*>(entry)->key == *static_cast<ULONG*>(key) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

// The lists are guarded by their state's lock; each holds a reference on its stats.
const HashList kStatsTemplate = HASH_LIST_RECORD("hltDoSDetectionStatsByService", kDoSStatsBuckets, kHashListReferences,
                                                 DoSServiceStats, link, stats_bucket);

// The ring's clear routine: the cleared buckets leave the totals.
VOID clear_buckets(PUCHAR first, ULONG count, PVOID context) {
  auto* stats = static_cast<DoSServiceStats*>(context);
  auto* bucket = reinterpret_cast<DoSBucket*>(first);
  for (ULONG i = 0; i < count; ++i, ++bucket) {
    // Subtracting before zeroing keeps each total equal to the sum of the buckets still inside the
    // window.
    stats->total_packets -= bucket->packets;
    stats->total_bytes -= bucket->bytes;
    *bucket = {};
  }
}

// The ring over a stats object's buckets, with the window of the moment.
IDSTimeRing dos_ring() {
  // The window is read once, so the window length and the bucket span agree. With the default of
  // 80,000,000, each of the eight buckets spans 10,000,000 (1 s).
  const LONG64 window = gDoSWindow.load(std::memory_order_relaxed);
  return {offsetof(DoSServiceStats, mark),
          sizeof(DoSBucket),
          offsetof(DoSServiceStats, buckets),
          kDoSBuckets,
          offsetof(DoSServiceStats, current),
          window,
          window / kDoSBuckets,
          clear_buckets};
}

NTSTATUS construct_stats(PVOID body) {
  // Placement new zeroes every count. The mark starts at creation time and current points at the
  // first bucket, so the first advance measures from creation.
  auto* stats = new (body) DoSServiceStats{};
  stats->mark = IDSNow();
  stats->current = reinterpret_cast<PUCHAR>(&stats->buckets[0]);
  return STATUS_SUCCESS;
}

// Each block holds the object header followed by the stats; kFixedAllocZero asks for zeroed
// blocks.
FixedAlloc stats_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(DoSServiceStats), km::pool_tag("tiDs"),
                           kFixedAllocZero};
const ObjClass stats_class = {kObjClassSignature, construct_stats, nullptr, obj_free_fixed, &stats_blocks, nullptr};

NTSTATUS construct_dos(PVOID body) {
  auto* state = new (body) DoSState{};
  KeInitializeSpinLock(&state->lock);
  // A failure to create the list is returned as this constructor's status.
  return HashListCreateFromTemplate(&kStatsTemplate, &state->stats);
}

VOID destruct_dos(PVOID body) {
  auto* state = static_cast<DoSState*>(body);
  // The list holds a reference on each of its stats, so releasing it lets the stats go with it.
  obj_release(state->stats);
  state->stats = nullptr;
}

FixedAlloc dos_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(DoSState), km::pool_tag("tiDS"), kFixedAllocZero};
const ObjClass dos_class = {kObjClassSignature, construct_dos, destruct_dos, obj_free_fixed, &dos_blocks, nullptr};

bool rule_matches(const UCHAR* rule, const NetAddr* local) {
  const ULONG flags = read_le32(rule + kRuleFlags);
  // Each test applies only when its flag bit is set; a rule with flags 0 matches every local
  // address.
  if ((flags & kDoSRuleMatchFamily) != 0 && read_le16(rule + kRuleFamily) != local->family) return false;
  if ((flags & kDoSRuleMatchProtocol) != 0 && rule[kRuleProtocol] != local->protocol) return false;
  // The port range is inclusive at both ends; a rule whose first port is above its last port never
  // matches when the ports bit is set.
  return (flags & kDoSRuleMatchPorts) == 0 ||
         (read_le16(rule + kRuleFirstPort) <= local->port && local->port <= read_le16(rule + kRuleLastPort));
}

struct DoSThresholds {
  ULONG64 packets;
  ULONG64 bytes;
};

// The table's entry of the rule (binary search: the table is sorted by rule ID), else the defaults.
DoSThresholds thresholds_of(const UCHAR* config, DoSThresholdTable table, ULONG rule_id) {
  ULONG low = 0;
  // Rule ID 0 sets high to 0, so the search is skipped and the defaults apply.
  ULONG high = rule_id != 0 ? table.count : 0;
  while (low < high) {
    // Taking the midpoint as low + (high - low) / 2 cannot overflow.
    const ULONG middle = low + (high - low) / 2;
    const UCHAR* entry = table.entries + static_cast<ULONG64>(middle) * kDoSThresholdEntrySize;
    const ULONG id = read_le32(entry);
    if (id == rule_id) return {read_le32(entry + 4), read_le64(entry + 8)};
    if (id < rule_id) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // The default packet threshold is a u32 and the default byte threshold a u64; a value of 0 turns
  // that check off in DoSDetect.
  return {read_le32(config + kIdsCfgDoSPackets), read_le64(config + kIdsCfgDoSBytes)};
}

// The ageing walk over one state's stats.
struct StatsAgeing {
  HashList* list;
  LONG64 oldest;  // stats marked before this go
};

NTSTATUS age_stats(PVOID entry, PVOID context) {
  const auto* stats = static_cast<DoSServiceStats*>(entry);
  const auto* ageing = static_cast<StatsAgeing*>(context);
  // Only stats that still count packets and whose mark is at least two windows old are removed.
  // Removing one drops the list's reference on it.
  if (stats->total_packets != 0 && stats->mark <= ageing->oldest) HashListRemoveEntry(ageing->list, entry);
  return STATUS_SUCCESS;
}

}  // namespace

GVI_FIXED_ALLOC("tiDs", stats_blocks);
GVI_FIXED_ALLOC("tiDS", dos_blocks);

DoSThresholdTable DoSThresholdTableOf(const AuthModCfg* cfg) {
  // An empty table has null entries and count 0, so thresholds_of falls back to the defaults.
  if (cfg == nullptr || cfg->ids_config == nullptr || cfg->ids_config_size < kIDSConfigFixedSize) return {};
  const UCHAR* ids = cfg->ids_config;
  // The sum is taken in 64 bits, so a large offset cannot wrap. A trailing partial entry is
  // dropped by the division.
  const ULONG64 start = kIdsCfgVariablePart + read_le32(ids + kIdsCfgDoSThresholdTable + 4);
  ULONG64 count = read_le32(ids + kIdsCfgDoSThresholdTable) / kDoSThresholdEntrySize;
  // The copy was validated when it was loaded; a table reaching past it is cut to what lies inside.
  if (start >= cfg->ids_config_size) return {};
  // For example, with a size of 200 and a start of 168, 32 bytes remain, which hold two entries,
  // so a declared count of 5 becomes 2.
  const ULONG64 inside = (cfg->ids_config_size - start) / kDoSThresholdEntrySize;
  if (count > inside) count = inside;
  return {ids + start, static_cast<ULONG>(count)};
}

ULONG DoSMatchServiceRule(const AuthModCfg* cfg, const NetAddr* local) {
  if (cfg == nullptr || cfg->ids_exclusion_entries == nullptr) return 0;
  // Rules are tried in their order, and the first match wins. A matching rule with ID 0 is treated
  // like no match.
  for (ULONG64 n = 0; n < cfg->ids_exclusion_count; ++n) {
    const UCHAR* rule = cfg->ids_exclusion_entries + n * kIDSExclusionEntrySize;
    if (rule_matches(rule, local)) return read_le32(rule + kRuleId);
  }
  return 0;
}

NTSTATUS DoSStateCreate(PVOID* state) { return obj_create(&dos_class, state); }

NTSTATUS DoSStatsFindOrCreate(DoSState* state, ULONG key, DoSServiceStats** stats) {
  *stats = nullptr;
  PVOID found = nullptr;
  // Uses the same bucket formula as stats_bucket, so the lookup searches the bucket where
  // insertion put the stats.
  NTSTATUS status = HashListFindEntryInBucket(state->stats, ((key >> 16) ^ key) & (kDoSStatsBuckets - 1), match_stats,
                                              &key, nullptr, &found);
  if (NT_SUCCESS(status)) {
    const IDSTimeRing ring = dos_ring();
    // Advancing the stats to now moves current and clears the buckets that time has left behind,
    // through clear_buckets, with the stats as context.
    IDSTimeRingCurrent(static_cast<PUCHAR>(found), &ring, found);
  } else if (status == STATUS_NOT_FOUND) {
    status = obj_create(&stats_class, &found);
    if (!NT_SUCCESS(status)) return status;
    // The key is set before insertion, so lookups under the same lock find the new stats at once.
    static_cast<DoSServiceStats*>(found)->key = key;
    // The list takes a reference of its own; the one made is the caller's.
    status = HashListInsertHead(state->stats, found);
    if (!NT_SUCCESS(status)) {
      // Releasing the caller's only reference destroys stats that never made it into the list.
      obj_release(found);
      return status;
    }
  } else {
    return status;
  }
  *stats = static_cast<DoSServiceStats*>(found);
  return STATUS_SUCCESS;
}

ULONG DoSSlowdownLevel(ULONG64 total, ULONG64 threshold) {
  ULONG64 excess = total - threshold;
  // Twice the threshold or more drops every packet. The header requires total to be past
  // threshold.
  if (excess >= threshold) return kDoSSlowdownAll;
  ULONG64 divisor = threshold;
  ULONG level = 0;
  // The last divisor may be 0, which every remainder reaches: the level's low bit is then set.
  for (ULONG bit = 0; bit < kDoSSlowdownBits; ++bit) {
    divisor >>= 1;
    level <<= 1;
    if (excess >= divisor) {
      excess -= divisor;
      level |= 1;
    }
  }
  return level;
}

NTSTATUS DoSDetect(DoSState* state, const UCHAR* config, DoSThresholdTable table, const IDSAddressBlock* addresses,
                   ULONG packet_length, ULONG rule_id, ULONG* action, ULONG* slowdown, DoSEventData* event) {
  const NetAddr* local = addresses->local;
  // Protocol 6 and port 80 give key 0x60050. Rule keys carry kDoSKeyRule, so they cannot collide
  // with the protocol-and-port keys.
  const ULONG key = rule_id != 0 ? rule_id | kDoSKeyRule : (ULONG{local->protocol} << 16) | local->port;
  // The thresholds come from the configuration, not the state, so they are looked up before the
  // lock is taken.
  const DoSThresholds thresholds = thresholds_of(config, table, rule_id);
  *action = 0;
  *slowdown = 0;
  KIRQL irql;
  // The lock guards the list and every count of its stats; it is held until the stats are
  // released.
  KeAcquireSpinLock(&state->lock, &irql);
  DoSServiceStats* stats = nullptr;
  const NTSTATUS status = DoSStatsFindOrCreate(state, key, &stats);
  if (NT_SUCCESS(status)) {
    // The advance in DoSStatsFindOrCreate has already set current, so this packet is counted in
    // the current bucket and in the totals before the comparison.
    auto* bucket = reinterpret_cast<DoSBucket*>(stats->current);
    bucket->packets += 1;
    bucket->bytes += packet_length;
    stats->total_packets += 1;
    stats->total_bytes += packet_length;
    UCHAR exceeded = 0;
    ULONG64 total = 0;
    ULONG64 threshold = 0;
    // The packet threshold is checked first; the byte threshold is reported only when the packet
    // threshold is not passed.
    if (thresholds.packets != 0 && stats->total_packets > thresholds.packets) {
      exceeded = kDoSExceededPackets;
      total = stats->total_packets;
      threshold = thresholds.packets;
    } else if (thresholds.bytes != 0 && stats->total_bytes > thresholds.bytes) {
      exceeded = kDoSExceededBytes;
      total = stats->total_bytes;
      threshold = thresholds.bytes;
    }
    if (exceeded != 0) {
      *action = read_le32(config + kIdsCfgDoSAction);
      if ((*action & kIdsActionSlowDown) != 0) *slowdown = DoSSlowdownLevel(total, threshold);
      *event = {kIdsDetectDoS, kDoSEventLength, exceeded, total, threshold};
    }
    // Drops the reference DoSStatsFindOrCreate returned; the list keeps its own.
    obj_release(stats);
  }
  KeReleaseSpinLock(&state->lock, irql);
  // When the stats cannot be had, *action stays 0 and the status is returned.
  return status;
}

VOID DoSAge(IDSRemoteHost*, PVOID context) {
  auto* state = static_cast<DoSState*>(context);
  const LONG64 window = gDoSWindow.load(std::memory_order_relaxed);
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  // Stats whose mark is at or before two windows ago count as untouched.
  StatsAgeing ageing = {state->stats, IDSNow() - 2 * window};
  hash_list_for_each_item(state->stats, age_stats, &ageing, nullptr);
  KeReleaseSpinLock(&state->lock, irql);
}

VOID DoSOnConfig(const IDSConfigUpdate* update) {
  // A u32 count of milliseconds times kIdsMillisecond fits in LONG64. Values under one second, 0
  // among them, become one second.
  const LONG64 window = static_cast<LONG64>(read_le32(update->current + kIdsCfgDoSWindow)) * kIdsMillisecond;
  gDoSWindow.store(window > kDoSShortestWindow ? window : kDoSShortestWindow, std::memory_order_relaxed);
}

IDS_CONFIG_SUBSCRIBER("IDSDoSWindow", DoSOnConfig, kIdsSubscriberOnChange);

NTSTATUS DoSStep(IDSAnalysisContext* context, ULONG* action, IDSEventData* data) {
  static_assert(sizeof(DoSEventData) <= sizeof context->scratch);
  NTSTATUS status;
  // On failure the call returns false and sets the status. Otherwise the host's state exists from
  // here on, made on first use.
  if (!IDSHostGetDetectorState(context->host, kIdsEventDoS, &status)) return status;
  auto* state = static_cast<DoSState*>(context->host->states[kIdsEventDoS].load(std::memory_order_acquire));
  const ExternalPacketOps* ops = context->packet->ops;
  // Packets whose operations offer no payload size count 0 bytes, and longer payloads are clamped
  // to the u32 maximum.
  const ULONG64 size = ops->GetPayloadSize != nullptr ? ops->GetPayloadSize(context->packet) : 0;
  const ULONG length = size < kDoSLongestPacket ? static_cast<ULONG>(size) : kDoSLongestPacket;
  const ULONG rule_id = DoSMatchServiceRule(context->cfg, context->addresses.local);
  DoSEventData event = {};
  ULONG slowdown = 0;
  status = DoSDetect(state, context->config, DoSThresholdTableOf(context->cfg), &context->addresses, length, rule_id,
                     action, &slowdown, &event);
  if (!NT_SUCCESS(status) || *action == 0) return status;
  // context->slowdown is written only when the action slows down, so a level set by an earlier
  // step stays otherwise.
  if ((*action & kIdsActionSlowDown) != 0) context->slowdown = slowdown;
  // The event is copied into the context's scratch, since the local copy ends with this step and
  // *data must point at lasting memory.
  std::memcpy(context->scratch, &event, sizeof event);
  *data = {nullptr, 0, context->scratch, sizeof event};
  return STATUS_SUCCESS;
}
