// The keys of flows a full table lost, in one block allocated at start: entries chained in
// buckets by the table's keyed bucket of their key, and linked from the one seen longest ago to the
// one seen last; free entries chained apart.
//
// Kernel mode, up to DISPATCH_LEVEL, under the caller's lock.

#include "conn_track_lost_flows.h"

#include <cstring>

#include "common/memory.h"
#include "conn_track_internal.h"
#include "km/status.h"

namespace {

constexpr ULONG kNoEntry = 0xFFFFFFFF;
constexpr ULONG kLostFlowBuckets = 4096;

}  // namespace

struct ConnTrackLostFlow {
  ConnTrackKey key;  // the flow's first packet's
  UCHAR incoming;    // that packet was incoming
  ULONG chain;       // the next entry of its bucket, or of the free entries
  ULONG older;       // the entry seen before it
  ULONG newer;       // the entry seen after it
};
static_assert(sizeof(ConnTrackLostFlow) == 32);

namespace {

const VarAlloc lost_flows_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tpck"), NormalPoolPriority, 0};

}  // namespace

struct ConnTrackLostFlows {
  ULONG buckets[kLostFlowBuckets];
  ULONG oldest;
  ULONG newest;
  ULONG free;
  LONG count;
  ConnTrackLostFlow entries[kConnTrackLostFlows];
};

namespace {

ULONG& lost_bucket(ConnTrackLostFlows* flows, const ConnTrackKey& key) {
  return flows->buckets[ConnTrack_KeyBucket(&key) & (kLostFlowBuckets - 1)];
}

ULONG find_lost(ConnTrackLostFlows* flows, const ConnTrackKey& key) {
  for (ULONG at = lost_bucket(flows, key); at != kNoEntry; at = flows->entries[at].chain) {
    if (std::memcmp(&flows->entries[at].key, &key, sizeof key) == 0) return at;
  }
  return kNoEntry;
}

ULONG find_lost_either(ConnTrackLostFlows* flows, const ConnTrackKey& key, const ConnTrackKey& reverse) {
  const ULONG found = find_lost(flows, key);
  return found != kNoEntry ? found : find_lost(flows, reverse);
}

VOID unlink_order(ConnTrackLostFlows* flows, ULONG at) {
  ConnTrackLostFlow& entry = flows->entries[at];
  (entry.older != kNoEntry ? flows->entries[entry.older].newer : flows->oldest) = entry.newer;
  (entry.newer != kNoEntry ? flows->entries[entry.newer].older : flows->newest) = entry.older;
}

VOID link_newest(ConnTrackLostFlows* flows, ULONG at) {
  ConnTrackLostFlow& entry = flows->entries[at];
  entry.older = flows->newest;
  entry.newer = kNoEntry;
  (flows->newest != kNoEntry ? flows->entries[flows->newest].newer : flows->oldest) = at;
  flows->newest = at;
}

VOID seen_again(ConnTrackLostFlows* flows, ULONG at) {
  if (flows->newest == at) return;
  unlink_order(flows, at);
  link_newest(flows, at);
}

VOID drop_lost(ConnTrackLostFlows* flows, ULONG at) {
  ULONG* link = &lost_bucket(flows, flows->entries[at].key);
  while (*link != at) link = &flows->entries[*link].chain;
  *link = flows->entries[at].chain;
  unlink_order(flows, at);
  flows->entries[at].chain = flows->free;
  flows->free = at;
  --flows->count;
}

}  // namespace

NTSTATUS ConnTrackLostFlows_Create(ConnTrackLostFlows** out) {
  PVOID memory = nullptr;
  const NTSTATUS status = mem_alloc_n(&lost_flows_memory, sizeof(ConnTrackLostFlows), &memory);
  if (!NT_SUCCESS(status)) return status;
  auto* flows = static_cast<ConnTrackLostFlows*>(memory);
  for (ULONG& head : flows->buckets) head = kNoEntry;
  flows->oldest = kNoEntry;
  flows->newest = kNoEntry;
  flows->count = 0;
  for (ULONG at = 0; at < kConnTrackLostFlows; ++at)
    flows->entries[at].chain = at + 1 < kConnTrackLostFlows ? at + 1 : kNoEntry;
  flows->free = 0;
  *out = flows;
  return STATUS_SUCCESS;
}

VOID ConnTrackLostFlows_Free(ConnTrackLostFlows* flows) {
  if (flows != nullptr) mem_free_n(&lost_flows_memory, flows);
}

VOID ConnTrackLostFlows_Remember(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                 BOOLEAN incoming) {
  const ULONG kept = find_lost_either(flows, *key, *reverse);
  if (kept != kNoEntry) {
    seen_again(flows, kept);
    return;
  }
  if (flows->free == kNoEntry) drop_lost(flows, flows->oldest);
  const ULONG at = flows->free;
  ConnTrackLostFlow& entry = flows->entries[at];
  flows->free = entry.chain;
  entry.key = *key;
  entry.incoming = incoming != FALSE ? 1 : 0;
  ULONG& head = lost_bucket(flows, *key);
  entry.chain = head;
  head = at;
  link_newest(flows, at);
  ++flows->count;
}

BOOLEAN ConnTrackLostFlows_Recall(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse,
                                  ConnTrackKey* first_key, BOOLEAN* incoming) {
  if (flows->count == 0) return FALSE;
  const ULONG kept = find_lost_either(flows, *key, *reverse);
  if (kept == kNoEntry) return FALSE;
  seen_again(flows, kept);
  *first_key = flows->entries[kept].key;
  *incoming = flows->entries[kept].incoming != 0 ? TRUE : FALSE;
  return TRUE;
}

VOID ConnTrackLostFlows_Forget(ConnTrackLostFlows* flows, const ConnTrackKey* key, const ConnTrackKey* reverse) {
  if (flows->count == 0) return;
  const ULONG kept = find_lost_either(flows, *key, *reverse);
  if (kept != kNoEntry) drop_lost(flows, kept);
}

LONG ConnTrackLostFlows_Count(const ConnTrackLostFlows* flows) { return flows->count; }
