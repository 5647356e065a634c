// Remote hosts (module IDSAnalyzatorMain): the hash list "hlIDSHostsByAddr", the detector table
// with the per-host states it makes, the blocking of a host with its list and counters, the unblock
// report, and the hosts' part of the periodic clean-up.
//
// The bucket of a host comes from its whole address mixed with a key drawn at start, so that
// chosen addresses cannot pile up in one bucket; at most kIdsMaxHosts hosts exist. The detectors'
// entry indexes hash their keys with the same key.
//
// Kernel mode: look-ups, blocks and unblocks up to DISPATCH_LEVEL; the clean-up at PASSIVE_LEVEL.

#include <cstring>
#include <new>

#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "corbel/audit.h"
#include "crypto/rand.h"
#include "ids_arp_spoof.h"
#include "ids_dos.h"
#include "ids_internal.h"
#include "ids_port_scan.h"
#include "ids_syn_flood.h"
#include "km/interlocked.h"
#include "km/pool.h"
#include "km/status.h"
#include "km/time.h"

// Decremented here only when destruct_host or cleanup_host clears a host's kIdsHostDDoSSource bit.
// The bit is cleared with fetch_and, so a flag cleared twice is subtracted once.
std::atomic<LONG> gIDSFlaggedHosts{0};

namespace {

// A power of two, so `& (kHostBuckets - 1)` in key_bucket keeps the low 9 bits of the hash as a
// bucket index from 0 to 511.
constexpr ULONG64 kHostBuckets = 512;

// Drawn once by draw_hash_key. A lookup recomputes the bucket from the key with this key, so it
// must not change while hosts are listed.
ULONG64 gHostHashKey[2] = {};
// A context is on this list exactly when its link.Flink is not nullptr. IDSHostBlock and
// IDSHostBlock_Unblock rely on this test.
LIST_ENTRY gBlockedHosts;  // of IDSBlockContext, oldest block first; under the hosts lock
// Counts blocks made since start. Single unblocks do not lower it; only IDSHostUnblockAll and
// IDSHostsRemoveAll reset it. IDSBlockedHostsNow gives the blocks in force.
std::atomic<LONG64> gBlockedCounter{0};
// Packets of new hosts turned away by the host limit, counted through IDSHostsCountCapSkip.
std::atomic<LONG64> gCapSkips{0};
// The value of gCapSkips at the last clean-up, so each warning logs only the packets skipped since
// then.
std::atomic<LONG64> gCapSkipsReported{0};

ULONG64 key_bucket(const IDSHostKey* key) { return IDSHostKeyHash(key) & (kHostBuckets - 1); }

ULONG64 host_bucket(PVOID entry) { return key_bucket(&static_cast<IDSRemoteHost*>(entry)->key); }

// Compares the whole IDSHostKey byte for byte, so keys must be fully initialised for equal hosts
// to match.
NTSTATUS match_host(PVOID entry, PVOID key) {
  return std::memcmp(&static_cast<IDSRemoteHost*>(entry)->key, key, sizeof(IDSHostKey)) == 0 ? STATUS_SUCCESS
                                                                                             : STATUS_NOT_FOUND;
}

// ---- Host objects

NTSTATUS construct_host(PVOID body) {
  auto* host = new (body) IDSRemoteHost{};
  // Starts the idle clock at creation, so the next clean-up does not remove a host that was just
  // made.
  host->last_seen.store(IDSNow(), std::memory_order_relaxed);
  return STATUS_SUCCESS;
}

// Clears a still-set DDoS-source flag with its count, then drops every detector state. Dropping
// the block context's last reference ends a listed block and reports it through destruct_block.
VOID destruct_host(PVOID body) {
  auto* host = static_cast<IDSRemoteHost*>(body);
  if ((host->flags.fetch_and(~kIdsHostDDoSSource) & kIdsHostDDoSSource) != 0) gIDSFlaggedHosts.fetch_sub(1);
  for (std::atomic<PVOID>& slot : host->states) obj_release(slot.exchange(nullptr));
}

// Each fixed block holds the object header followed by the host body, zeroed on allocation.
FixedAlloc host_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(IDSRemoteHost), km::pool_tag("tiho"),
                          kFixedAllocZero};
const ObjClass host_class = {kObjClassSignature, construct_host, destruct_host, obj_free_fixed, &host_blocks, nullptr};

// ---- Block contexts

NTSTATUS construct_block(PVOID body) {
  new (body) IDSBlockContext{};
  return STATUS_SUCCESS;
}

// Runs when the last reference to a block context goes. A block still listed is taken off the list
// and reported.
VOID destruct_block(PVOID body) { IDSHostBlock_Unblock(static_cast<IDSBlockContext*>(body)); }

FixedAlloc block_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(IDSBlockContext), km::pool_tag("tiHB"),
                           kFixedAllocZero};
const ObjClass block_class = {kObjClassSignature, construct_block, destruct_block, obj_free_fixed, &block_blocks,
                              nullptr};

// The create_state of row kIdsEventBlock in gIDSDetectors.
NTSTATUS create_block_context(PVOID* state) { return obj_create(&block_class, state); }

// The RuleActions block of the unblock report: only its report bit.
constexpr ULONG kRuleActionsBlockSize = 56;
constexpr UCHAR kUnblockActions[kRuleActionsBlockSize] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                          kRuleActionsReport};

#pragma pack(push, 1)
// Packed, so the unblock report carries exactly 12 bytes: the dropped count, then the reason.
struct UnblockReportData {
  ULONG64 dropped;
  ULONG reason;
};
#pragma pack(pop)
static_assert(sizeof(UnblockReportData) == 12);

// The remote side takes only the host key's address and family; port and protocol stay zero. The
// report is sent with direction 0, verdict 1 and count 0.
VOID report_unblock(const IDSRemoteHost* host, LONG64 dropped, ULONG reason) {
  const NetAddr local = {};
  NetAddr remote = {};
  std::memcpy(remote.address, host->key.address, sizeof remote.address);
  remote.family = host->key.family;
  const UnblockReportData data = {static_cast<ULONG64>(dropped), reason};
  const AuditOptionalData optional = {nullptr, 0, reinterpret_cast<const UCHAR*>(&data), sizeof data};
  const NTSTATUS status = Report_Access(gIDSDetectors[kIdsEventBlock].service_name, nullptr, 0, &local, &remote,
                                        nullptr, 1, 0, &optional, kUnblockActions);
  if (!NT_SUCCESS(status)) LOG_FAILED("Report_Access", status);
}

// ---- The clean-up walk

struct CleanupWalk {
  // Hosts last seen before this time are removed, unless blocked.
  LONG64 idle_limit;
  // Bits cleared during the walk, subtracted from gIDSFlaggedHosts once after it.
  LONG cleared_flags;
};

// Clears every host's DDoS-source flag each period and removes idle, unblocked hosts. It returns
// success so the walk goes on.
NTSTATUS cleanup_host(PVOID entry, PVOID context) {
  auto* host = static_cast<IDSRemoteHost*>(entry);
  auto* walk = static_cast<CleanupWalk*>(context);
  if ((host->flags.fetch_and(~kIdsHostDDoSSource) & kIdsHostDDoSSource) != 0) ++walk->cleared_flags;
  if (host->last_seen.load(std::memory_order_relaxed) < walk->idle_limit && !IDSHostIsBlocked(host)) {
    HashListRemoveEntry(&gIDSHosts, host);
  }
  return STATUS_SUCCESS;
}

struct Snapshot {
  IDSRemoteHost** hosts;
  LONG capacity;
  LONG count;
};

NTSTATUS snapshot_host(PVOID entry, PVOID context) {
  auto* snapshot = static_cast<Snapshot*>(context);
  // The capacity is the host count read under the same lock, so this stop is reached only if more
  // items are walked than were counted.
  if (snapshot->count >= snapshot->capacity) return STATUS_BUFFER_OVERFLOW;
  // A host is kept only when the new reference count is at least 2, that is, someone else still
  // holds it. age_hosts releases each kept reference.
  if (obj_addref(entry) >= 2) snapshot->hosts[snapshot->count++] = static_cast<IDSRemoteHost*>(entry);
  return STATUS_SUCCESS;
}

const VarAlloc snapshot_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tiSn"), NormalPoolPriority, 0};

// Takes references to the hosts under the lock, then calls each detector's age_state after
// releasing it. If no detector ages, or the snapshot cannot be allocated, no host is aged this
// period.
VOID age_hosts() {
  bool ageing = false;
  for (const IDSDetectorDescriptor& row : gIDSDetectors) ageing = ageing || row.age_state != nullptr;
  if (!ageing) return;
  Snapshot snapshot = {};
  IDSHostsLock();
  snapshot.capacity = gIDSHosts.count;
  PVOID block = nullptr;
  if (snapshot.capacity > 0 &&
      NT_SUCCESS(mem_alloc_n(&snapshot_memory, sizeof(IDSRemoteHost*) * static_cast<SIZE_T>(snapshot.capacity), &block))) {
    snapshot.hosts = static_cast<IDSRemoteHost**>(block);
    hash_list_for_each_item(&gIDSHosts, snapshot_host, &snapshot, nullptr);
  }
  IDSHostsUnlock();
  for (LONG i = 0; i < snapshot.count; ++i) {
    IDSRemoteHost* host = snapshot.hosts[i];
    for (ULONG type = 0; type < kIdsEventTypes; ++type) {
      PVOID state = host->states[type].load(std::memory_order_acquire);
      if (state != nullptr && gIDSDetectors[type].age_state != nullptr) gIDSDetectors[type].age_state(host, state);
    }
    obj_release(host);
  }
  if (block != nullptr) mem_free_n(&snapshot_memory, block);
}

// Tries strong random bytes, then pseudo-random bytes. Only when the rand methods are missing or
// both calls return 0 does it fall back to mixing the performance counter.
VOID draw_hash_key() {
  const RandMethods* rand = Rand_GetMethods();
  auto* key_bytes = reinterpret_cast<UCHAR*>(gHostHashKey);
  if (rand != nullptr && (rand->bytes(key_bytes, sizeof gHostHashKey) != 0 ||
                          rand->pseudo_random_bytes(key_bytes, sizeof gHostHashKey) != 0)) {
    return;
  }
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
  gHostHashKey[0] = static_cast<ULONG64>(counter.QuadPart) * 0xA24BAED4963EE407ULL;
  gHostHashKey[1] = gHostHashKey[0] ^ 0x9FB21C651E98DF25ULL;
}

}  // namespace

// The list keeps its own lock and holds a reference on each listed host.
HASH_LIST(gIDSHosts, "hlIDSHostsByAddr", kHostBuckets, kHashListOwnLock | kHashListReferences, IDSRemoteHost, link,
          host_bucket);

GVI_FIXED_ALLOC("tiho", host_blocks);
GVI_FIXED_ALLOC("tiHB", block_blocks);

// Indexed by event type. Rows without create_state make IDSHostGetDetectorState fail with
// STATUS_NOT_IMPLEMENTED, and rows without age_state are skipped by age_hosts. Blocks caused by
// types whose detector_bit is 0 report reason 0.
const IDSDetectorDescriptor gIDSDetectors[kIdsEventTypes] = {
    {u"Context for host blocking", 0, u"NDIS_IPS_Block", create_block_context, nullptr},
    {u"Port Scan Detector", kIdsDetectPortScan, u"N_IPS_PortScan", PortScanStateCreate, PortScanAge},
    {u"DoS Detector", kIdsDetectDoS, u"N_IPS_DoS", DoSStateCreate, DoSAge},
    {u"ARP Spoof Detector", kIdsDetectArpSpoof, u"N_IPS_ARPSpoof", ArpStateCreate, ArpSpoofAge},
    {u"Syn Flood Detector", kIdsDetectSynFlood, u"N_IPS_SYNFlood", SynFloodStateCreate, SynFloodAge},
    {u"DDoS Detector", kIdsDetectDDoS, u"N_IPS_DDoS", nullptr, nullptr},
    {u"Invalid Packet Format Detector", kIdsDetectPktFormat, u"N_IPS_PktCheck", nullptr, nullptr},
    {u"IP Black List", 0, u"N_IPS_BlackList", nullptr, nullptr},
};

// Starts from key word 0. Each word is offset by key word 1, xored in, multiplied and folded by a
// right shift, with a final fold at the end. The result depends on the key drawn at start.
ULONG64 IDSKeyedHash(const ULONG64* words, ULONG count) {
  ULONG64 h = gHostHashKey[0];
  for (ULONG i = 0; i < count; ++i) {
    h = (h ^ (words[i] + gHostHashKey[1])) * 0xD6E8FEB86659FD93ULL;
    h ^= h >> 31;
  }
  return h ^ (h >> 33);
}

ULONG64 IDSHostKeyHash(const IDSHostKey* key) {
  // The key is copied into three zeroed 64-bit words, so it must fit in 24 bytes; shorter keys are
  // padded with zeros.
  ULONG64 words[3] = {};
  std::memcpy(words, key, sizeof *key);
  return IDSKeyedHash(words, 3);
}

// System time in 100-nanosecond units, the scale of last_seen, block_time and the clean-up limits.
LONG64 IDSNow() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

// Must run before any host is made, because the hash key fixes every bucket.
VOID IDSHosts_Initialize() {
  InitializeListHead(&gBlockedHosts);
  gBlockedCounter.store(0);
  gIDSFlaggedHosts.store(0);
  gCapSkips.store(0);
  gCapSkipsReported.store(0);
  draw_hash_key();
}

NTSTATUS AutoCreateRemoteHostObject(const IDSHostKey* key, IDSRemoteHost** host) {
  // Releases whatever the caller passed in, so one pointer can be reused across calls.
  obj_release(*host);
  *host = nullptr;
  const ULONG64 bucket = key_bucket(key);
  // Lookup and insert share one hold of the lock, so two callers with the same key cannot both
  // insert a host.
  IDSHostsLock();
  PVOID found = nullptr;
  NTSTATUS status = HashListFindEntryInBucket(&gIDSHosts, bucket, match_host, const_cast<IDSHostKey*>(key), nullptr,
                                              &found);
  if (NT_SUCCESS(status)) {
    static_cast<IDSRemoteHost*>(found)->last_seen.store(IDSNow(), std::memory_order_relaxed);
  } else if (status == STATUS_NOT_FOUND) {
    if (gIDSHosts.count >= kIdsMaxHosts) {
      status = STATUS_QUOTA_EXCEEDED;
    } else if (NT_SUCCESS(status = obj_create(&host_class, &found))) {
      static_cast<IDSRemoteHost*>(found)->key = *key;
      status = HashListInsertHead(&gIDSHosts, found);
      if (!NT_SUCCESS(status)) obj_release_and_clear(&found);
    }
  }
  IDSHostsUnlock();
  // The list holds its own reference; the one made or found is the caller's.
  if (NT_SUCCESS(status)) *host = static_cast<IDSRemoteHost*>(found);
  return status;
}

// The same lookup without creating a host or refreshing last_seen.
NTSTATUS IDSFindRemoteHost(const IDSHostKey* key, IDSRemoteHost** host) {
  obj_release(*host);
  *host = nullptr;
  PVOID found = nullptr;
  IDSHostsLock();
  const NTSTATUS status = HashListFindEntryInBucket(&gIDSHosts, key_bucket(key), match_host,
                                                    const_cast<IDSHostKey*>(key), nullptr, &found);
  IDSHostsUnlock();
  if (NT_SUCCESS(status)) *host = static_cast<IDSRemoteHost*>(found);
  return status;
}

bool IDSHostGetDetectorState(IDSRemoteHost* host, ULONG type, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  if (type >= kIdsEventTypes) {
    *status = STATUS_INVALID_PARAMETER;
    return false;
  }
  if (host->states[type].load(std::memory_order_acquire) != nullptr) return true;
  if (gIDSDetectors[type].create_state == nullptr) {
    *status = STATUS_NOT_IMPLEMENTED;
    return false;
  }
  PVOID state = nullptr;
  *status = gIDSDetectors[type].create_state(&state);
  if (!NT_SUCCESS(*status)) return false;
  if (type == kIdsEventBlock) static_cast<IDSBlockContext*>(state)->host = host;
  PVOID expected = nullptr;
  // If another thread published a state first, this one is dropped and the call still succeeds.
  // The block context gets its host pointer before it is published.
  if (!host->states[type].compare_exchange_strong(expected, state, std::memory_order_acq_rel)) obj_release(state);
  return true;
}

IDSBlockContext* IDSHostBlockContext(IDSRemoteHost* host) {
  // May be nullptr when the host was never blocked.
  return static_cast<IDSBlockContext*>(host->states[kIdsEventBlock].load(std::memory_order_acquire));
}

bool IDSHostIsBlocked(IDSRemoteHost* host) {
  const IDSBlockContext* block = IDSHostBlockContext(host);
  return block != nullptr && block->block_time.load(std::memory_order_acquire) != 0;
}

VOID IDSHostBlock(IDSRemoteHost* host, ULONG type) {
  NTSTATUS status;
  if (!IDSHostGetDetectorState(host, kIdsEventBlock, &status)) {
    LOG_FAILED("IDSHostGetDetectorState", status);
    return;
  }
  IDSBlockContext* block = IDSHostBlockContext(host);
  if (block->block_time.load(std::memory_order_acquire) != 0) return;
  bool blocked = false;
  IDSHostsLock();
  // Rechecked under the lock after the unlocked test, so concurrent blockers list a context only
  // once. Only the thread that lists it raises the counter.
  if (block->block_time.load(std::memory_order_relaxed) == 0 && block->link.Flink == nullptr) {
    block->reason = type < kIdsEventTypes ? static_cast<ULONG>(gIDSDetectors[type].detector_bit) : 0;
    const LONG64 now = IDSNow();
    // A time of 0 means not blocked, so a clock reading of 0 is stored as 1.
    block->block_time.store(now != 0 ? now : 1, std::memory_order_release);
    InsertTailList(&gBlockedHosts, &block->link);
    blocked = true;
  }
  IDSHostsUnlock();
  if (blocked) gBlockedCounter.fetch_add(1);
}

VOID IDSHostBlock_Unblock(IDSBlockContext* block) {
  bool was_linked = false;
  LONG64 dropped = 0;
  ULONG reason = 0;
  IDSHostsLock();
  if (block->link.Flink != nullptr) {
    RemoveEntryList(&block->link);
    block->link.Flink = nullptr;
    block->link.Blink = nullptr;
    block->block_time.store(0, std::memory_order_release);
    dropped = block->dropped.load();
    // Subtracting the value read, rather than storing 0, keeps drops counted after the load for
    // the next block's report.
    block->dropped.fetch_sub(dropped);
    // Refreshing last_seen keeps a just-unblocked host through the idle check in the same
    // clean-up.
    block->host->last_seen.store(IDSNow(), std::memory_order_relaxed);
    reason = block->reason;
    was_linked = true;
  }
  IDSHostsUnlock();
  // The host may be blocked again meanwhile: the report tells the block that ended.
  if (was_linked) report_unblock(block->host, dropped, reason);
}

// The list is oldest first, so the walk stops at the first block newer than the limit. It takes
// the lock again for each head, because unblocking reports outside the lock.
static VOID unblock_from_head(LONG64 limit, bool all) {
  for (;;) {
    IDSHostsLock();
    if (IsListEmpty(&gBlockedHosts)) {
      IDSHostsUnlock();
      return;
    }
    auto* block = CONTAINING_RECORD(gBlockedHosts.Flink, IDSBlockContext, link);
    if (!all && block->block_time.load(std::memory_order_relaxed) > limit) {
      IDSHostsUnlock();
      return;
    }
    // A context whose host is being destroyed unblocks itself once the lock is free.
    const bool held = obj_addref(block) >= 2;
    IDSHostsUnlock();
    if (held) {
      IDSHostBlock_Unblock(block);
      obj_release(block);
    }
  }
}

VOID IDSHostUnblockOlder(LONG64 limit) { unblock_from_head(limit, false); }

// The counter is reset after the list has been emptied.
VOID IDSHostUnblockAll() {
  unblock_from_head(0, true);
  gBlockedCounter.store(0);
}

ULONG64 IDSBlockedHostsNow() {
  ULONG64 count = 0;
  IDSHostsLock();
  // Walks the list under the lock, so its cost grows with the number of blocked hosts.
  for (const LIST_ENTRY* entry = gBlockedHosts.Flink; entry != &gBlockedHosts; entry = entry->Flink) ++count;
  IDSHostsUnlock();
  return count;
}

VOID IDSHostsRemoveAll() {
  HashListRemoveAll(&gIDSHosts);
  gBlockedCounter.store(0);
}

VOID IDSHostsCountCapSkip() { gCapSkips.fetch_add(1, std::memory_order_relaxed); }

VOID IDSHostsCleanup(const UCHAR* config, LONG64 now) {
  // The configured block duration in milliseconds, scaled to system-time units. With a duration of
  // 0 the limit is now, so every block made so far ends.
  const LONG64 duration = static_cast<LONG64>(read_le32(config + kIdsCfgBlockDuration)) * kIdsMillisecond;
  IDSHostUnblockOlder(now - duration);
  // Unblocking runs before this walk, so hosts freed just now carry a fresh last_seen and are not
  // removed.
  CleanupWalk walk = {now - IDSConfig_HostLifetime(), 0};
  hash_list_for_each_item(&gIDSHosts, cleanup_host, &walk, nullptr);
  gIDSFlaggedHosts.fetch_sub(walk.cleared_flags);
  age_hosts();
  const LONG64 skips = gCapSkips.load(std::memory_order_relaxed);
  // For example, 120 skips against 100 reported logs 20 and stores 120.
  const LONG64 reported = gCapSkipsReported.exchange(skips);
  if (skips != reported) {
    LOG_WARN("Remote hosts limit (%d) reached: %lld packets of new hosts skipped the host detectors", kIdsMaxHosts,
             skips - reported);
  }
}

LONG64 IDSBlockedHostsCounter() { return gBlockedCounter.load(); }
// Comparing and exchanging with 0 and 0 reads the count atomically without changing it.
LONG IDSHostCount() { return InterlockedCompareExchange(&gIDSHosts.count, 0, 0); }
LONG64 IDSHostCapSkips() { return gCapSkips.load(std::memory_order_relaxed); }
