// The keys of flows a full table lost, in one block allocated at start: entries chained in
// buckets by the table's keyed bucket of their key, and linked from the one seen longest ago to the
// one seen last; free entries chained apart. An entry idle for its flow's timeout counts as absent.
//
// Kernel mode, up to DISPATCH_LEVEL, under the caller's lock.

#include "conn_track_lost_flows.h"

#include <cstring>

#include "common/memory.h"
#include "conn_track_internal.h"
#include "km/status.h"

namespace {

// An entry's index: 16 bits leave room in an entry for its last-seen tick.
using LostIndex = USHORT;
constexpr LostIndex kNoEntry = 0xFFFF;
constexpr ULONG kLostFlowBuckets = 4096;
static_assert(kConnTrackLostFlows <= kNoEntry);

}  // namespace

struct ConnTrackLostFlow {
  ULONG seen;        // the tick count's low 32 bits when the flow was last seen
  ConnTrackKey key;  // the flow's first packet's
  UCHAR incoming;    // that packet was incoming
  UCHAR both_ways;   // the flow is known to have gone both ways
  LostIndex chain;   // the next entry of its bucket, or of the free entries
  LostIndex older;   // the entry seen before it
  LostIndex newer;   // the entry seen after it
};
static_assert(sizeof(ConnTrackLostFlow) == 32);

namespace {

const VarAlloc lost_flows_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tpck"), NormalPoolPriority, 0};

}  // namespace

struct ConnTrackLostFlows {
  LostIndex buckets[kLostFlowBuckets];
  LostIndex oldest;
  LostIndex newest;
  LostIndex free;
  LONG count;
  ConnTrackLostFlow entries[kConnTrackLostFlows];
};

namespace {

LostIndex& lost_bucket(ConnTrackLostFlows* flows, const ConnTrackKey& key) {
  return flows->buckets[ConnTrack_KeyBucket(&key) & (kLostFlowBuckets - 1)];
}

LostIndex find_lost(ConnTrackLostFlows* flows, const ConnTrackKey& key) {
  for (LostIndex at = lost_bucket(flows, key); at != kNoEntry; at = flows->entries[at].chain) {
    if (std::memcmp(&flows->entries[at].key, &key, sizeof key) == 0) return at;
  }
  return kNoEntry;
}

LostIndex find_lost_either(ConnTrackLostFlows* flows, const ConnTrackKey& key, const ConnTrackKey& reverse) {
  const LostIndex found = find_lost(flows, key);
  return found != kNoEntry ? found : find_lost(flows, reverse);
}

VOID unlink_order(ConnTrackLostFlows* flows, LostIndex at) {
  ConnTrackLostFlow& entry = flows->entries[at];
  (entry.older != kNoEntry ? flows->entries[entry.older].newer : flows->oldest) = entry.newer;
  (entry.newer != kNoEntry ? flows->entries[entry.newer].older : flows->newest) = entry.older;
}

VOID link_newest(ConnTrackLostFlows* flows, LostIndex at) {
  ConnTrackLostFlow& entry = flows->entries[at];
  entry.older = flows->newest;
  entry.newer = kNoEntry;
  (flows->newest != kNoEntry ? flows->entries[flows->newest].newer : flows->oldest) = at;
  flows->newest = at;
}

// The entry's flow seen again at `now`, with a packet of `key`: one of the reverse orientation
// shows it went both ways.
VOID seen_again(ConnTrackLostFlows* flows, LostIndex at, const ConnTrackKey& key, LONG64 now) {
  ConnTrackLostFlow& entry = flows->entries[at];
  entry.seen = static_cast<ULONG>(now);
  if (std::memcmp(&entry.key, &key, sizeof key) != 0) entry.both_ways = 1;
  if (flows->newest == at) return;
  unlink_order(flows, at);
  link_newest(flows, at);
}

VOID drop_lost(ConnTrackLostFlows* flows, LostIndex at) {
  LostIndex* link = &lost_bucket(flows, flows->entries[at].key);
  while (*link != at) link = &flows->entries[*link].chain;
  *link = flows->entries[at].chain;
  unlink_order(flows, at);
  flows->entries[at].chain = flows->free;
  flows->free = at;
  --flows->count;
}

// Whether the entry's flow has idled for the timeout its record would have: a TCP flow is taken
// up as an established connection, any other as seen one way or both. The tick count's low 32
// bits wrap after more than a year of ticks: only an entry idle that long, neither looked up nor
// pushed out by newer ones, would look fresh again.
bool idled_out(const ConnTrackLostFlow& entry, LONG64 now) {
  const bool tcp = entry.key.protocol == kIpProtocolTcp;
  const LONG64 timeout = ConnTrack_IdleTimeout(tcp, tcp || entry.both_ways != 0, kTcpStateEstablished);
  return static_cast<ULONG>(static_cast<ULONG>(now) - entry.seen) >= ConnTrack_TicksOf(timeout);
}

// The entry of a flow with `key` or `reverse` that has not idled out; one that has is dropped.
LostIndex find_live(ConnTrackLostFlows* flows, const ConnTrackKey& key, const ConnTrackKey& reverse, LONG64 now) {
  const LostIndex found = find_lost_either(flows, key, reverse);
  if (found == kNoEntry || !idled_out(flows->entries[found], now)) return found;
  drop_lost(flows, found);
  return kNoEntry;
}

VOID make_empty(ConnTrackLostFlows* flows) {
  for (LostIndex& head : flows->buckets) head = kNoEntry;
  flows->oldest = kNoEntry;
  flows->newest = kNoEntry;
  flows->count = 0;
  for (ULONG at = 0; at < kConnTrackLostFlows; ++at)
    flows->entries[at].chain = at + 1 < kConnTrackLostFlows ? static_cast<LostIndex>(at + 1) : kNoEntry;
  flows->free = 0;
}

}  // namespace

NTSTATUS ConnTrackLostFlows_Create(ConnTrackLostFlows** out) {
  PVOID memory = nullptr;
  const NTSTATUS status = mem_alloc_n(&lost_flows_memory, sizeof(ConnTrackLostFlows), &memory);
  if (!NT_SUCCESS(status)) return status;
  auto* flows = static_cast<ConnTrackLostFlows*>(memory);
  make_empty(flows);
  *out = flows;
  return STATUS_SUCCESS;
}

VOID ConnTrackLostFlows_Free(ConnTrackLostFlows* flows) {
  if (flows != nullptr) mem_free_n(&lost_flows_memory, flows);
}

VOID ConnTrackLostFlows_Remember(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                 BOOLEAN incoming, BOOLEAN both_ways, LONG64 now) {
  const LostIndex kept = find_live(flows, *key, *reverse, now);
  if (kept != kNoEntry) {
    seen_again(flows, kept, *key, now);
    if (both_ways != FALSE) flows->entries[kept].both_ways = 1;
    return;
  }
  if (flows->free == kNoEntry) drop_lost(flows, flows->oldest);
  const LostIndex at = flows->free;
  ConnTrackLostFlow& entry = flows->entries[at];
  flows->free = entry.chain;
  entry.seen = static_cast<ULONG>(now);
  entry.key = *key;
  entry.incoming = incoming != FALSE ? 1 : 0;
  entry.both_ways = both_ways != FALSE ? 1 : 0;
  LostIndex& head = lost_bucket(flows, *key);
  entry.chain = head;
  head = at;
  link_newest(flows, at);
  ++flows->count;
}

BOOLEAN ConnTrackLostFlows_Recall(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                  LONG64 now, ConnTrackLostFlowKept* kept) {
  if (flows->count == 0) return FALSE;
  const LostIndex at = find_live(flows, *key, *reverse, now);
  if (at == kNoEntry) return FALSE;
  seen_again(flows, at, *key, now);
  const ConnTrackLostFlow& entry = flows->entries[at];
  kept->first_key = entry.key;
  kept->incoming = entry.incoming != 0 ? TRUE : FALSE;
  kept->both_ways = entry.both_ways != 0 ? TRUE : FALSE;
  return TRUE;
}

VOID ConnTrackLostFlows_Forget(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse) {
  if (flows->count == 0) return;
  const LostIndex kept = find_lost_either(flows, *key, *reverse);
  if (kept != kNoEntry) drop_lost(flows, kept);
}

VOID ConnTrackLostFlows_Clear(ConnTrackLostFlows* flows) {
  if (flows->count != 0) make_empty(flows);
}

LONG ConnTrackLostFlows_Count(const ConnTrackLostFlows* flows) { return flows->count; }
