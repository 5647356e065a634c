// The SYN-flood detector (module SynFloodDetector): per-host lists of half-open connections indexed
// by connection, the detection, the expiry and the lifetime set by the configuration.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.

#include "ids_syn_flood.h"

#include <atomic>
#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/pool.h"
#include "km/status.h"

namespace {

// Byte offsets into the configuration block of the little-endian threshold and action that
// SynFloodDetect reads.
constexpr ULONG kSynFloodThreshold = 0x61;
constexpr ULONG kSynFloodAction = 0x65;
// The least time between two expiry passes of one state, in IDSNow units.
constexpr LONG64 kHalfOpenPassSpacing = 2000000;  // 0.2 s

// TCP flag bits as they sit in the flags byte, which is byte 13 of a TCP header.
constexpr UCHAR kSynFloodFin = 0x01;
constexpr UCHAR kSynFloodSyn = 0x02;
constexpr UCHAR kSynFloodRst = 0x04;
constexpr UCHAR kSynFloodAck = 0x10;
constexpr ULONG kSynFloodFlagsOffset = 13;

// Zero until the configuration sets it; until then each expiry pass uses its own time as the
// cutoff.
std::atomic<LONG64> gHalfOpenLifetime{0};

// Entries come as fixed blocks and the index's buckets as variable allocations, both under the
// same pool tag.
FixedAlloc half_open_blocks = {NonPagedPool, sizeof(HalfOpenEntry), km::pool_tag("tpho"), kFixedAllocZero};
const VarAlloc half_open_buckets = {kVarAllocDefaultNonPaged, km::pool_tag("tpho"), NormalPoolPriority, 0};

HalfOpenEntry* half_open_of(IDSIndexedEntry* links) { return reinterpret_cast<HalfOpenEntry*>(links); }
const HalfOpenEntry* half_open_of(const IDSIndexedEntry* links) { return reinterpret_cast<const HalfOpenEntry*>(links); }

// Families other than IPv4 and IPv6 give 0, so their hash and match rest on the ports and the
// family alone.
size_t half_open_address_bytes(USHORT family) {
  if (family == kNetAddrFamilyIPv4) return 4;
  if (family == kNetAddrFamilyIPv6) return 16;
  return 0;
}

// The keyed hash of what a find compares: the ports, the family and the family's address bytes.
ULONG64 half_open_hash(USHORT remote_port, USHORT local_port, USHORT family, const UCHAR* local) {
  // Word 0 packs the remote port in bits 0–15, the local port in bits 16–31 and the family from
  // bit 32. Words 1 and 2 take up to 16 address bytes and stay zero past the family's length, so
  // an IPv4 key hashes alike whatever follows its four bytes.
  ULONG64 words[3] = {remote_port | ULONG64{local_port} << 16 | ULONG64{family} << 32, 0, 0};
  std::memcpy(&words[1], local, half_open_address_bytes(family));
  return IDSKeyedHash(words, 3);
}

// The keys sought are the packets' address blocks.
ULONG64 packet_hash(const VOID* key) {
  const auto* addresses = static_cast<const IDSAddressBlock*>(key);
  const NetAddr* local = addresses->local;
  return half_open_hash(addresses->remote->port, local->port, local->family, local->address);
}

bool half_open_matches(const IDSIndexedEntry* links, const VOID* key) {
  const HalfOpenEntry* entry = half_open_of(links);
  const auto* addresses = static_cast<const IDSAddressBlock*>(key);
  const NetAddr* local = addresses->local;
  // Compares exactly the fields and byte count that the hash covers, so keys that match also hash
  // alike.
  return entry->remote_port == addresses->remote->port && entry->local_port == local->port &&
         entry->family == local->family &&
         std::memcmp(entry->local, local->address, half_open_address_bytes(local->family)) == 0;
}

// Fills an entry the index has just made with the packet's connection key; the caller sets the
// time afterwards.
VOID set_connection(IDSIndexedEntry* links, const VOID* key) {
  HalfOpenEntry* entry = half_open_of(links);
  const auto* addresses = static_cast<const IDSAddressBlock*>(key);
  const NetAddr* local = addresses->local;
  entry->remote_port = addresses->remote->port;
  entry->local_port = local->port;
  entry->family = local->family;
  std::memcpy(entry->local, local->address, half_open_address_bytes(local->family));
}

// The SYN+ACK time by which IDSEntryIndexTakeOlder judges an entry's age.
LONG64 entry_time(const IDSIndexedEntry* links) { return half_open_of(links)->time; }

const IDSEntryIndexClass half_open_class = {&half_open_blocks, &half_open_buckets, packet_hash,
                                            half_open_matches, set_connection,     entry_time};

// Entries taken off, chained through links.next (null for none).
VOID free_half_open(HalfOpenEntry* taken) {
  IDSEntryIndexFree(&half_open_class, reinterpret_cast<IDSIndexedEntry*>(taken));
}

NTSTATUS construct_syn_flood(PVOID body) {
  auto* state = new (body) SynFloodState{};
  KeInitializeSpinLock(&state->lock);
  return STATUS_SUCCESS;
}

// Frees every entry and the buckets through the index.
VOID destruct_syn_flood(PVOID body) { IDSEntryIndexClear(&static_cast<SynFloodState*>(body)->entries, &half_open_class); }

FixedAlloc syn_flood_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(SynFloodState), km::pool_tag("tiSF"),
                               kFixedAllocZero};
const ObjClass syn_flood_class = {kObjClassSignature, construct_syn_flood, destruct_syn_flood,
                                  obj_free_fixed,     &syn_flood_blocks,   nullptr};

// The outbound SYN+ACK: the connection's entry made or refreshed, then an expiry pass.
NTSTATUS record_syn_ack(SynFloodState* state, const IDSAddressBlock* addresses) {
  // now is taken once and serves as both the entry's new time and the expiry pass's time.
  const LONG64 now = IDSNow();
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  IDSIndexedEntry* entry = nullptr;
  // A resent SYN+ACK finds its existing entry and only refreshes the time, so a connection never
  // gets two entries.
  const NTSTATUS status = IDSEntryIndexFindOrAdd(&state->entries, &half_open_class, addresses, &entry);
  if (NT_SUCCESS(status)) half_open_of(entry)->time = now;
  // The pass runs even when the add failed, and the failure status is still returned.
  HalfOpenEntry* const expired = HalfOpenExpire(state, now);
  KeReleaseSpinLock(&state->lock, irql);
  // Expired entries are freed only after the spinlock is released.
  free_half_open(expired);
  return status;
}

// An inbound FIN, RST or ACK: the connection is no longer half-open.
VOID remove_half_open(SynFloodState* state, const IDSAddressBlock* addresses) {
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  HalfOpenEntry* const entry = HalfOpenFind(state, addresses);
  // The entry is unlinked under the lock and freed after release; a packet with no entry changes
  // nothing.
  if (entry != nullptr) IDSEntryIndexRemove(&state->entries, &entry->links);
  KeReleaseSpinLock(&state->lock, irql);
  if (entry != nullptr) fixed_free(&half_open_blocks, entry);
}

}  // namespace

GVI_FIXED_ALLOC("tpho", half_open_blocks);
GVI_FIXED_ALLOC("tiSF", syn_flood_blocks);

NTSTATUS SynFloodStateCreate(PVOID* state) { return obj_create(&syn_flood_class, state); }

HalfOpenEntry* HalfOpenFind(SynFloodState* state, const IDSAddressBlock* addresses) {
  return half_open_of(IDSEntryIndexFind(&state->entries, &half_open_class, addresses));
}

HalfOpenEntry* HalfOpenExpire(SynFloodState* state, LONG64 now) {
  // Checked before last_pass moves, so a skipped call leaves the spacing running from the last
  // real pass: after a pass at 0.95 s, calls at 1.05 s and 1.149 s are skipped and 1.15 s passes.
  if (now - state->last_pass < kHalfOpenPassSpacing) return nullptr;
  // With a 1 s lifetime, a pass at 1.15 s cuts off at 0.15 s and takes an entry stamped at 0.
  const LONG64 oldest = now - gHalfOpenLifetime.load(std::memory_order_relaxed);
  state->last_pass = now;
  return half_open_of(IDSEntryIndexTakeOlder(&state->entries, &half_open_class, oldest));
}

NTSTATUS SynFloodDetect(SynFloodState* state, const UCHAR* config, ULONG direction, const IDSAddressBlock* addresses,
                        const IDSTcpBlock* tcp, ULONG* action) {
  *action = 0;
  // Packets without a TCP header give no action.
  if ((tcp->flags & kIDSTcpPresent) == 0 || tcp->header == nullptr) return STATUS_SUCCESS;
  const UCHAR flags = tcp->header[kSynFloodFlagsOffset];
  // For inbound packets, FIN, RST or ACK removes the entry even when SYN is also set. A SYN with
  // none of them is only checked against the threshold and adds no entry. The lock-free count uses
  // ≥, so with a threshold of 3 and three entries the next SYN acts.
  if ((direction & 1) != 0) {
    if ((flags & (kSynFloodFin | kSynFloodRst | kSynFloodAck)) != 0) {
      remove_half_open(state, addresses);
    } else if ((flags & kSynFloodSyn) != 0 &&
               state->entries.count.load(std::memory_order_relaxed) >= read_le32(config + kSynFloodThreshold)) {
      *action = read_le32(config + kSynFloodAction);
    }
    return STATUS_SUCCESS;
  }
  // The other direction counts only when both SYN and ACK are set.
  if ((flags & (kSynFloodSyn | kSynFloodAck)) != (kSynFloodSyn | kSynFloodAck)) return STATUS_SUCCESS;
  return record_syn_ack(state, addresses);
}

VOID SynFloodAge(IDSRemoteHost*, PVOID context) {
  auto* state = static_cast<SynFloodState*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  // Shares the 0.2 s spacing with record_syn_ack, so a clean-up pass right after a packet's pass
  // takes nothing.
  HalfOpenEntry* const expired = HalfOpenExpire(state, IDSNow());
  KeReleaseSpinLock(&state->lock, irql);
  free_half_open(expired);
}

VOID SynFloodOnConfig(const IDSConfigUpdate* update) {
  // Milliseconds are scaled to IDSNow units with no lower bound; the value applies from each
  // state's next pass.
  gHalfOpenLifetime.store(static_cast<LONG64>(read_le32(update->current + kIdsCfgSynLifetime)) * kIdsMillisecond,
                          std::memory_order_relaxed);
}

IDS_CONFIG_SUBSCRIBER("IDSSynHalfOpenLifetime", SynFloodOnConfig, kIdsSubscriberOnChange);

NTSTATUS SynFloodStep(IDSAnalysisContext* context, ULONG* action, IDSEventData*) {
  NTSTATUS status;
  // The state is made on first use; when that reports false, its status is returned before the
  // detector runs.
  if (!IDSHostGetDetectorState(context->host, kIdsEventSynFlood, &status)) return status;
  auto* state = static_cast<SynFloodState*>(context->host->states[kIdsEventSynFlood].load(std::memory_order_acquire));
  return SynFloodDetect(state, context->config, context->direction, &context->addresses, &context->tcp, action);
}
