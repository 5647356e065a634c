// Connection tracking's records: the hash list "hlVConnByAddrPair" of ConnTrackInfo, the
// processing of one packet with the table's bound and the flows it lost, the expiry on
// daExpiredTrackedConnectionsChecker, the snapshot for user mode and the module steps.
//
// The bucket of a record comes from its whole key mixed with a key drawn at start, so that the
// flows of one host spread over the buckets and nobody can aim many flows at one bucket.
//
// Kernel mode: the packet path and the snapshot up to DISPATCH_LEVEL, the rest at PASSIVE_LEVEL.

#include <atomic>
#include <cstring>

#include "common/deferred_actions.h"
#include "common/hash_list.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "conn_track_internal.h"
#include "conn_track_lost_flows.h"
#include "corbel/local_addresses.h"
#include "crypto/rand.h"
#include "km/interlocked.h"
#include "km/list.h"
#include "km/status.h"
#include "km/time.h"
#include "netpkt/adapter_host.h"
#include "netpkt/conntrack/conn_track.h"
#include "netpkt/packet_fields.h"

namespace {

constexpr ULONG64 kBucketCount = 4096;

ULONG64 gHashKey[2] = {};

}  // namespace

ULONG64 ConnTrack_KeyBucket(const ConnTrackKey* key) {
  ULONG64 words[3] = {};
  std::memcpy(words, key, sizeof *key);
  ULONG64 h = gHashKey[0];
  for (ULONG64 word : words) {
    h ^= word + gHashKey[1];
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return h & (kBucketCount - 1);
}

namespace {

ULONG64 record_bucket(PVOID entry) { return ConnTrack_KeyBucket(&static_cast<ConnTrackInfo*>(entry)->key); }

NTSTATUS match_key(PVOID entry, PVOID key) {
  return std::memcmp(&static_cast<ConnTrackInfo*>(entry)->key, key, sizeof(ConnTrackKey)) == 0 ? STATUS_SUCCESS
                                                                                                  : STATUS_NOT_FOUND;
}

const VarAlloc record_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tpct"), NormalPoolPriority, kVarAllocZero};
const ObjClass record_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &record_memory};
const VarAlloc snapshot_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tpcs"), NormalPoolPriority, kVarAllocZero};

std::atomic<LONG64> gProcessedPackets{0};

}  // namespace

LONG64 ConnTrack_TicksOf(LONG64 period) {
  const LONG64 increment = KeQueryTimeIncrement();
  return (period + increment - 1) / increment;
}

LONG64 ConnTrack_IdleTimeout(bool tcp, bool seen_both_ways, ULONG tcp_state) {
  if (!seen_both_ways) return tcp ? kConnTrackOneWayTcpTimeout : kConnTrackOneWayTimeout;
  if (!tcp) return kConnTrackBothWaysTimeout;
  if (tcp_state < kTcpStateEstablished) return kConnTrackHandshakeTimeout;
  if (tcp_state == kTcpStateClosed) return kConnTrackClosedTimeout;
  return kConnTrackTcpTimeout;
}

namespace {

LONG64 tick_count() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return ticks.QuadPart;
}

// The tick before which a period ending now began (at least 0).
LONG64 threshold(LONG64 now, LONG64 timeout) {
  const LONG64 ticks = ConnTrack_TicksOf(timeout);
  return now > ticks ? now - ticks : 0;
}

// What the expiry and the eviction read of a record, under its lock.
struct Activity {
  LONG64 last;  // the later last-seen tick
  bool seen_both_ways;
  ULONG state;
  bool assured;
  bool past_first_packet;
};

Activity activity(ConnTrackInfo* record) {
  KIRQL irql;
  KeAcquireSpinLock(&record->lock, &irql);
  const Activity seen = {record->last_seen[0] > record->last_seen[1] ? record->last_seen[0] : record->last_seen[1],
                         record->last_seen[1] != 0, record->tcp.state, record->assured != 0,
                         record->past_first_packet != 0};
  KeReleaseSpinLock(&record->lock, irql);
  return seen;
}

// Whether the flow has answered once a valid packet in `direction` is counted. Under its lock.
bool answered(const ConnTrackInfo& record, bool tcp_state_tracked, ULONG direction) {
  if (tcp_state_tracked) return record.tcp.state == kTcpStateEstablished;
  return direction == 0 && record.last_seen[1] != 0;
}

// Bit 2 of the flags: this host's address of the first packet is not one of its own (and, for an
// incoming packet, not the local broadcast address).
bool transit(const ConnTrackKey& key, bool incoming) {
  const NetAddr own = incoming ? ConnTrack_Endpoint(key.destination, key.protocol, key.destination_port)
                               : ConnTrack_Endpoint(key.source, key.protocol, key.source_port);
  ULONG address;
  std::memcpy(&address, own.address, sizeof address);
  if (AddrInfo_IsLocalAddress_IPv4(&address, TRUE)) return false;
  if (!incoming) return true;
  NetAddrAttrList list;
  return !(NetAddrToAttributeList(&own, &list.header) && AddrInfo_IsLocalBroadcastAddress_CA(&list.header));
}

// An invalid segment is let through for addresses off an enabled address list.
bool excused(const ConnTrackKey& key, const ConnTrackSettings& settings) {
  UCHAR checked = 0;
  const BOOLEAN listed = ConnTrack_IsAddressListedWith(&key, settings, &checked);
  return checked != 0 && listed == FALSE;
}

// How a packet that finds no record would start one: as the first packet of a new flow, or as a
// packet of a lost flow taken up past its first packet (kConnTrackLostFlows).
struct Opening {
  ConnTrackKey key;  // the record's: the flow's first packet's
  bool incoming;     // that packet came in
  ULONG direction;   // this packet's in the record
  bool taken_up;
  bool seen_both_ways;  // taken up, the flow is known to have gone both ways
  ConnTrackTcpBlock tcp;
  bool valid;  // this packet may start the record
};

// A bare SYN opens a connection anew whatever was lost of the flow.
bool opens_connection(const TcpSegmentInfo& segment) {
  return (segment.flags & (kConnTrackSyn | kConnTrackAck)) == kConnTrackSyn;
}

// `lost`: what the lost flows keep of the packet's flow, null when none.
Opening open_flow(const ConnTrackKey& key, bool incoming, const ConnTrackLostFlowKept* lost,
                  const TcpSegmentInfo& segment, bool check_tcp, const ConnTrackSettings& settings) {
  Opening opening = {key, incoming, 0, false, false, {}, true};
  if (lost != nullptr && !(check_tcp && opens_connection(segment))) {
    opening.key = lost->first_key;
    opening.incoming = lost->incoming != FALSE;
    opening.direction = std::memcmp(&lost->first_key, &key, sizeof key) == 0 ? 0 : 1;
    opening.taken_up = true;
    opening.seen_both_ways = lost->both_ways != FALSE;
    if (key.protocol == kIpProtocolTcp) opening.tcp = ConnTrack_TakeUpTcp(&segment, opening.direction);
  } else if (check_tcp) {
    opening.tcp.state = kTcpStateNew;
  } else if (key.protocol == kIpProtocolTcp) {
    opening.tcp.state = kTcpStateEstablished;
  }
  if (check_tcp) {
    opening.valid =
        ConnTrack_CheckTcpSegmentWith(&opening.tcp, &segment, opening.direction, settings) || excused(key, settings);
  }
  return opening;
}

NTSTATUS create_record(const Opening& opening, bool check_tcp, LONG64 now, ConnTrackInfo** out) {
  PVOID body = nullptr;
  const NTSTATUS status = obj_create_n(&record_class, sizeof(ConnTrackInfo), &body);
  if (!NT_SUCCESS(status)) return status;
  auto* record = static_cast<ConnTrackInfo*>(body);
  KeInitializeSpinLock(&record->lock);
  InitializeListHead(&record->expiry_link);
  record->key = opening.key;
  record->creation_ticks = static_cast<ULONG64>(now);
  record->flags =
      (opening.incoming ? kConnTrackIncoming : 0) | (transit(opening.key, opening.incoming) ? kConnTrackTransit : 0);
  record->last_seen[0] = now;
  record->tcp = opening.tcp;
  if (opening.taken_up) {
    // Seen both ways only when it was: a repeated request never answered is not assured as taken
    // up, but as any flow is.
    if (opening.seen_both_ways) record->last_seen[1] = now;
    record->past_first_packet = 1;
    record->assured = answered(*record, check_tcp, opening.direction) ? 1 : 0;
  }
  *out = record;
  return STATUS_SUCCESS;
}

}  // namespace

static HASH_LIST(gConnTracks, "hlVConnByAddrPair", kBucketCount, kHashListOwnLock | kHashListReferences | kHashListOrderList,
                 ConnTrackInfo, link, record_bucket);

DEFERRED_ACTION(daExpiredTrackedConnectionsChecker, "daExpiredTrackedConnectionsChecker", kConnTrackExpiryPeriod,
                ConnTrack_ExpireConnections, nullptr, 1);

namespace {

// ---- The table's bound

// The search for a flow to evict ends with the bucket in which it has examined this many records,
// so that a packet of a new flow costs a bounded walk under the list's lock even in a full table
// (the keyed bucket keeps every bucket near the mean of eight records).
constexpr ULONG kEvictionSearchLimit = 64;

// The bucket the next search starts at: the searches take whole buckets in turn, so that together
// they see every record although each sees few. Under the list's lock.
ULONG64 gEvictionBucket = 0;

// The flows the full table lost (null until Initialize_ConnTrack made them). Under the list's lock.
ConnTrackLostFlows* gLostFlows = nullptr;

// Packets not tracked while the table is full; the figures of the warning under the list's lock.
std::atomic<LONG64> gUntrackedPackets{0};
LONG64 gUntrackedWarned = 0;  // refusals told by the last warning
LONG64 gNextFullWarning = 0;  // the tick from which the next warning may come

// The record of a kind last seen longest ago among those a search examined.
struct Candidate {
  ConnTrackInfo* record;
  LONG64 last;

  VOID weigh(ConnTrackInfo* other, LONG64 other_last) {
    if (record != nullptr && other_last >= last) return;
    record = other;
    last = other_last;
  }
};

// What the search keeps of the records it examines.
struct EvictionSearch {
  Candidate unassured_incoming;  // opened by a peer
  Candidate unassured_outgoing;  // opened by this host
  Candidate closed;
  ULONG examined;
};

NTSTATUS weigh_for_eviction(PVOID entry, PVOID context) {
  auto* search = static_cast<EvictionSearch*>(context);
  auto* record = static_cast<ConnTrackInfo*>(entry);
  ++search->examined;
  const Activity seen = activity(record);
  if (!seen.assured) {
    ((record->flags & kConnTrackIncoming) != 0 ? search->unassured_incoming : search->unassured_outgoing)
        .weigh(record, seen.last);
  } else if (record->key.protocol == kIpProtocolTcp && seen.state == kTcpStateClosed) {
    search->closed.weigh(record, seen.last);
  }
  return STATUS_SUCCESS;
}

// Unlinks the record the bounded search picks, if any: flows that never answered (probes, spoofed
// requests), those a peer opened first, before connections that have ended; one that was past its
// first packet is remembered among the lost flows, seen at `now`. Under the list's lock; the caller
// releases the record handed out after the lock.
ConnTrackInfo* evict_for_new_flow(LONG64 now) {
  EvictionSearch search = {};
  for (ULONG64 visited = 0; visited < kBucketCount && search.examined < kEvictionSearchLimit; ++visited) {
    const ULONG64 bucket = gEvictionBucket;
    gEvictionBucket = (bucket + 1) & (kBucketCount - 1);
    hash_list_for_each_item_in_bucket(&gConnTracks, bucket, weigh_for_eviction, &search, nullptr);
  }
  ConnTrackInfo* evicted = search.unassured_incoming.record != nullptr   ? search.unassured_incoming.record
                           : search.unassured_outgoing.record != nullptr ? search.unassured_outgoing.record
                                                                         : search.closed.record;
  if (evicted == nullptr) return nullptr;
  obj_addref(evicted);
  HashListRemoveEntry(&gConnTracks, evicted);
  const Activity seen = activity(evicted);
  if (gLostFlows != nullptr && seen.past_first_packet) {
    const ConnTrackKey reverse = ConnTrack_ReverseKey(evicted->key);
    ConnTrackLostFlows_Remember(gLostFlows, &evicted->key, &reverse, (evicted->flags & kConnTrackIncoming) != 0,
                                seen.seen_both_ways, now);
  }
  return evicted;
}

// Counts an untracked packet; the count to warn of now, 0 while the last warning is recent. Under
// the list's lock.
LONG64 count_untracked(LONG64 now) {
  const LONG64 untracked = gUntrackedPackets.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now < gNextFullWarning) return 0;
  gNextFullWarning = now + ConnTrack_TicksOf(kConnTrackFullWarningPeriod);
  const LONG64 unwarned = untracked - gUntrackedWarned;
  gUntrackedWarned = untracked;
  return unwarned;
}

}  // namespace

NTSTATUS ConnTrackMgr_ProcessPacket(PVOID packet, const ConnTrackTransportInfo* transport, UCHAR* invalid,
                                    ConnTrackInfo** info, UCHAR* is_new, ULONG* direction) {
  if (invalid != nullptr) *invalid = 0;
  if (info != nullptr) *info = nullptr;
  if (is_new != nullptr) *is_new = 0;
  if (direction != nullptr) *direction = 0;
  ConnTrackKey key;
  TcpSegmentInfo segment;
  NTSTATUS status = ConnTrack_BuildKey(packet, transport, &key, &segment);
  if (!NT_SUCCESS(status)) return status;
  const ConnTrackSettings settings = ConnTrack_GetSettings();
  const bool check_tcp = key.protocol == kIpProtocolTcp && settings.tcp_state != 0;
  const LONG64 now = tick_count();
  const ConnTrackKey reverse = ConnTrack_ReverseKey(key);

  ConnTrackInfo* record = nullptr;
  ConnTrackInfo* evicted = nullptr;
  ULONG found_direction = 0;
  bool created = false;
  bool rejected = false;
  bool untracked = false;
  LONG64 unwarned = 0;
  gConnTracks.lock(&gConnTracks);
  PVOID entry = nullptr;
  if (NT_SUCCESS(HashListFindEntryInBucket(&gConnTracks, ConnTrack_KeyBucket(&key), match_key, &key, nullptr, &entry))) {
    record = static_cast<ConnTrackInfo*>(entry);
  } else if (NT_SUCCESS(HashListFindEntryInBucket(&gConnTracks, ConnTrack_KeyBucket(&reverse), match_key,
                                                  const_cast<ConnTrackKey*>(&reverse), nullptr, &entry))) {
    record = static_cast<ConnTrackInfo*>(entry);
    found_direction = 1;
  } else {
    ConnTrackLostFlowKept lost = {};
    const bool found_lost =
        gLostFlows != nullptr && ConnTrackLostFlows_Recall(gLostFlows, &key, &reverse, now, &lost) != FALSE;
    const Opening opening =
        open_flow(key, transport->incoming != 0, found_lost ? &lost : nullptr, segment, check_tcp, settings);
    if (ConnTrack_RecordCount() >= kConnTrackMaxFlows) {
      // An invalid packet would make no record: it evicts nothing and passes untracked.
      if (opening.valid) evicted = evict_for_new_flow(now);
      untracked = evicted == nullptr;
      if (untracked) unwarned = count_untracked(now);
      if (untracked && opening.valid && gLostFlows != nullptr) {
        ConnTrackLostFlows_Remember(gLostFlows, &key, &reverse, transport->incoming, FALSE, now);
      }
    } else {
      rejected = !opening.valid;
    }
    if (!rejected && !untracked) {
      status = create_record(opening, check_tcp, now, &record);
      if (NT_SUCCESS(status)) {
        HashListInsertHead(&gConnTracks, record);
        if (gLostFlows != nullptr) ConnTrackLostFlows_Forget(gLostFlows, &key, &reverse);
        created = true;
        found_direction = opening.direction;
      }
    }
  }
  gConnTracks.unlock(&gConnTracks);
  gProcessedPackets.fetch_add(1, std::memory_order_relaxed);
  if (evicted != nullptr) obj_release(evicted);
  if (untracked) {
    if (unwarned != 0) {
      LOG_WARN("Connection tracking table full (%d flows): %lld packets of new flows not tracked", kConnTrackMaxFlows,
               unwarned);
    }
    return kConnTrackNotTracked;
  }
  if (!NT_SUCCESS(status)) {
    LOG_ERR("Create(ConnTrackInfo) failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  if (rejected) {
    if (invalid != nullptr) *invalid = 1;
    return STATUS_SUCCESS;
  }

  if (!created) {
    KIRQL irql;
    KeAcquireSpinLock(&record->lock, &irql);
    const bool valid =
        !check_tcp || ConnTrack_CheckTcpSegmentWith(&record->tcp, &segment, found_direction, settings);
    if (valid) {
      record->last_seen[found_direction] = now;
      record->past_first_packet = 1;
      if (answered(*record, check_tcp, found_direction)) record->assured = 1;
    }
    KeReleaseSpinLock(&record->lock, irql);
    if (!valid && !excused(key, settings) && invalid != nullptr) *invalid = 1;
  }
  if (is_new != nullptr) *is_new = created ? 1 : 0;
  if (direction != nullptr) *direction = found_direction;
  if (info != nullptr) {
    *info = record;
  } else {
    obj_release(record);
  }
  return STATUS_SUCCESS;
}

namespace {

// One run of the expiry: its tick and the records it removed.
struct ExpiryRun {
  LONG64 now;
  LIST_ENTRY expired;
};

NTSTATUS collect_expired(PVOID entry, PVOID context) {
  auto* run = static_cast<ExpiryRun*>(context);
  auto* record = static_cast<ConnTrackInfo*>(entry);
  const Activity seen = activity(record);
  const bool tcp = record->key.protocol == kIpProtocolTcp;
  if (seen.last > threshold(run->now, ConnTrack_IdleTimeout(tcp, seen.seen_both_ways, seen.state))) {
    return STATUS_SUCCESS;
  }
  obj_addref(record);
  HashListRemoveEntry(&gConnTracks, record);
  InsertTailList(&run->expired, &record->expiry_link);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ConnTrack_ExpireConnections(PVOID) {
  if (ConnTrack_GetSettings().enabled == 0) {
    HashListRemoveAll(&gConnTracks);
    // A flow lost before tracking went off has no place in what is tracked after it.
    gConnTracks.lock(&gConnTracks);
    if (gLostFlows != nullptr) ConnTrackLostFlows_Clear(gLostFlows);
    gConnTracks.unlock(&gConnTracks);
    return STATUS_SUCCESS;
  }
  ExpiryRun run = {tick_count(), {}};
  InitializeListHead(&run.expired);
  hash_list_for_each_item(&gConnTracks, collect_expired, &run, nullptr);
  while (!IsListEmpty(&run.expired)) {
    PLIST_ENTRY link = RemoveHeadList(&run.expired);
    InitializeListHead(link);
    obj_release(CONTAINING_RECORD(link, ConnTrackInfo, expiry_link));
  }
  return STATUS_SUCCESS;
}

namespace {

struct SnapshotWalk {
  const AddressList* list;  // null: every record
  ConnTrackSnapshotRecord* buffer;
  ULONG64 capacity;
  ULONG64 written;
  ULONG64 total;
};

VOID fill_snapshot_record(ConnTrackInfo* record, ConnTrackSnapshotRecord* out, const NetAddr& local,
                          const NetAddr& remote) {
  KIRQL irql;
  KeAcquireSpinLock(&record->lock, &irql);
  const ULONG state = record->tcp.state;
  KeReleaseSpinLock(&record->lock, irql);
  const bool tcp = record->key.protocol == kIpProtocolTcp;
  std::memset(out, 0, sizeof *out);
  out->valid_fields = kConnTrackSnapshotBase | (record->connection_id != 0 ? kConnTrackSnapshotConnectionId : 0) |
                      (tcp ? kConnTrackSnapshotTcp : 0);
  out->established = tcp && (state == kTcpStateSynSeen || state == kTcpStateSynAckSeen) ? 0 : 1;
  out->connection_id = record->connection_id;
  out->protocol = record->key.protocol;
  out->outgoing = (record->flags & kConnTrackIncoming) != 0 ? 0 : 1;
  out->local = local;
  out->remote = remote;
  out->tcp_state = tcp ? state : 0;
}

NTSTATUS snapshot_record(PVOID entry, PVOID context) {
  auto* walk = static_cast<SnapshotWalk*>(context);
  auto* record = static_cast<ConnTrackInfo*>(entry);
  const ConnTrackKey& key = record->key;
  if (key.kind != kConnTrackKeyIPv4) return STATUS_SUCCESS;
  const NetAddr source = ConnTrack_Endpoint(key.source, key.protocol, key.source_port);
  const NetAddr destination = ConnTrack_Endpoint(key.destination, key.protocol, key.destination_port);
  if (walk->list != nullptr && !ConnTrack_AddressListMatches(walk->list, &source, &destination)) return STATUS_SUCCESS;
  ++walk->total;
  if (walk->buffer != nullptr && walk->written < walk->capacity) {
    const bool outgoing = (record->flags & kConnTrackIncoming) == 0;
    fill_snapshot_record(record, &walk->buffer[walk->written++], outgoing ? source : destination,
                         outgoing ? destination : source);
  }
  return STATUS_SUCCESS;
}

}  // namespace

VOID (*gConnTrackBetweenSnapshotPasses)() = nullptr;

NTSTATUS ConnTrack_Snapshot(ULONG flags, ConnTrackSnapshotRecord* buffer, ULONG64 capacity,
                            ConnTrackSnapshotRecord** out_buffer, ULONG64* count, ULONG64* total) {
  if (out_buffer == nullptr || count == nullptr || total == nullptr) return STATUS_INVALID_PARAMETER;
  *out_buffer = nullptr;
  *count = 0;
  *total = 0;
  AddressList* list = nullptr;
  if ((flags & kConnTrackSnapshotListedOnly) != 0 && ConnTrack_GetSettings().address_list != 0) {
    list = ConnTrack_TakeAddressList();
  }
  SnapshotWalk walk = {list, buffer, buffer != nullptr ? capacity : 0, 0, 0};
  hash_list_for_each_item(&gConnTracks, snapshot_record, &walk, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  if (walk.total != 0 && buffer == nullptr) {
    // Flows may come between the passes: the second fills at most what the first counted.
    if (gConnTrackBetweenSnapshotPasses != nullptr) gConnTrackBetweenSnapshotPasses();
    PVOID memory = nullptr;
    status = mem_alloc_n(&snapshot_memory, walk.total * sizeof(ConnTrackSnapshotRecord), &memory);
    if (NT_SUCCESS(status)) {
      walk.buffer = static_cast<ConnTrackSnapshotRecord*>(memory);
      walk.capacity = walk.total;
      walk.written = 0;
      walk.total = 0;
      hash_list_for_each_item(&gConnTracks, snapshot_record, &walk, nullptr);
      *out_buffer = walk.buffer;
    }
  } else {
    *out_buffer = buffer;
  }
  ConnTrack_ReleaseAddressList(list);
  if (!NT_SUCCESS(status)) return status;
  *count = walk.written;
  *total = walk.total;
  return STATUS_SUCCESS;
}

VOID ConnTrack_SnapshotFree(ConnTrackSnapshotRecord* buffer) {
  if (buffer != nullptr) mem_free_n(&snapshot_memory, buffer);
}

LONG64 ConnTrack_ProcessedPackets() { return gProcessedPackets.load(std::memory_order_relaxed); }

LONG ConnTrack_RecordCount() { return InterlockedCompareExchange(&gConnTracks.count, 0, 0); }

LONG64 ConnTrack_UntrackedPackets() { return gUntrackedPackets.load(std::memory_order_relaxed); }

LONG ConnTrack_LostFlowCount() {
  gConnTracks.lock(&gConnTracks);
  const LONG count = gLostFlows != nullptr ? ConnTrackLostFlows_Count(gLostFlows) : 0;
  gConnTracks.unlock(&gConnTracks);
  return count;
}

NTSTATUS Initialize_ConnTrack() {
  ConnTrackLostFlows* lost_flows = nullptr;
  const NTSTATUS status = ConnTrackLostFlows_Create(&lost_flows);
  if (!NT_SUCCESS(status)) {
    LOG_FAILED("Create(ConnTrackLostFlows)", status);
    return status;
  }
  gConnTracks.lock(&gConnTracks);
  gLostFlows = lost_flows;
  gConnTracks.unlock(&gConnTracks);
  ConnTrack_SetDefaults();
  gUntrackedPackets.store(0, std::memory_order_relaxed);
  gUntrackedWarned = 0;
  gNextFullWarning = 0;
  const RandMethods* rand = Rand_GetMethods();
  auto* key_bytes = reinterpret_cast<UCHAR*>(gHashKey);
  if (rand == nullptr ||
      (rand->bytes(key_bytes, sizeof gHashKey) == 0 && rand->pseudo_random_bytes(key_bytes, sizeof gHashKey) == 0)) {
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
    gHashKey[0] = static_cast<ULONG64>(counter.QuadPart) * 0x9E3779B97F4A7C15ULL;
    gHashKey[1] = ~gHashKey[0];
  }
  return STATUS_SUCCESS;
}

VOID Cleanup_ConnTrack() {
  ConnTrack_DropAddressList();
  gConnTracks.lock(&gConnTracks);
  ConnTrackLostFlows* lost_flows = gLostFlows;
  gLostFlows = nullptr;
  gConnTracks.unlock(&gConnTracks);
  ConnTrackLostFlows_Free(lost_flows);
}

namespace {

// Requests 2 and 3 of the packet library's control component.
NTSTATUS control_snapshot(const NetPktSnapshotRequest* request) {
  ConnTrackSnapshotRecord* out_buffer = nullptr;
  const NTSTATUS status =
      ConnTrack_Snapshot(request->flags, static_cast<ConnTrackSnapshotRecord*>(request->buffer), request->capacity,
                         request->out_buffer != nullptr ? &out_buffer : nullptr, request->count, request->total);
  if (request->out_buffer != nullptr) *request->out_buffer = out_buffer;
  return status;
}

VOID control_free_snapshot(PVOID snapshot) { ConnTrack_SnapshotFree(static_cast<ConnTrackSnapshotRecord*>(snapshot)); }

constexpr NetPktConnTrackControl kConnTrackControl = {control_snapshot, control_free_snapshot};

}  // namespace

NTSTATUS Initialize_ConnTrackMgr() {
  const NTSTATUS status = Config_Subscribe_Cfg_Updated(ConnTrackMgr_OnCfgUpdated, 1);
  if (!NT_SUCCESS(status)) {
    LOG_ERR("Config_Subscribe_Cfg_Updated failed: 0x%08X", static_cast<ULONG>(status));
    return status;
  }
  NetPktDrv_SetConnTrackControl(&kConnTrackControl);
  return status;
}

VOID Cleanup_ConnTrackMgr() {
  NetPktDrv_SetConnTrackControl(nullptr);
  Config_Unsubscribe_Cfg_Updated(ConnTrackMgr_OnCfgUpdated);
}

GVI_MODULE("Initialize_ConnTrack", nullptr, Initialize_ConnTrack, "Cleanup_ConnTrack", Cleanup_ConnTrack);
GVI_MODULE("Initialize_ConnTrackMgr", nullptr, Initialize_ConnTrackMgr, "Cleanup_ConnTrackMgr", Cleanup_ConnTrackMgr);
