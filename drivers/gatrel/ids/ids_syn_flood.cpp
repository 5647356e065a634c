// The SYN-flood detector (module SynFloodDetector): per-host lists of half-open connections, the
// detection, the expiry and the lifetime set by the configuration.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.

#include "ids_syn_flood.h"

#include <cstring>
#include <new>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/pool.h"
#include "km/status.h"

namespace {

constexpr ULONG kSynFloodThreshold = 0x61;
constexpr ULONG kSynFloodAction = 0x65;
constexpr LONG64 kHalfOpenPassSpacing = 2000000;  // 0.2 s

constexpr UCHAR kSynFloodFin = 0x01;
constexpr UCHAR kSynFloodSyn = 0x02;
constexpr UCHAR kSynFloodRst = 0x04;
constexpr UCHAR kSynFloodAck = 0x10;
constexpr ULONG kSynFloodFlagsOffset = 13;

std::atomic<LONG64> gHalfOpenLifetime{0};

FixedAlloc half_open_blocks = {NonPagedPool, sizeof(HalfOpenEntry), km::pool_tag("tpho"), kFixedAllocZero};

VOID free_half_open(HalfOpenEntry* entry) {
  while (entry != nullptr) {
    HalfOpenEntry* const next = entry->next;
    fixed_free(&half_open_blocks, entry);
    entry = next;
  }
}

NTSTATUS construct_syn_flood(PVOID body) {
  auto* state = new (body) SynFloodState{};
  KeInitializeSpinLock(&state->lock);
  return STATUS_SUCCESS;
}

VOID destruct_syn_flood(PVOID body) {
  auto* state = static_cast<SynFloodState*>(body);
  free_half_open(state->entries);
  state->entries = nullptr;
  state->count.store(0, std::memory_order_relaxed);
}

FixedAlloc syn_flood_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(SynFloodState), km::pool_tag("tiSF"),
                               kFixedAllocZero};
const ObjClass syn_flood_class = {kObjClassSignature, construct_syn_flood, destruct_syn_flood,
                                  obj_free_fixed,     &syn_flood_blocks,   nullptr};

size_t half_open_address_bytes(USHORT family) {
  if (family == kNetAddrFamilyIPv4) return 4;
  if (family == kNetAddrFamilyIPv6) return 16;
  return 0;
}

bool half_open_matches(const HalfOpenEntry* entry, const IDSAddressBlock* addresses) {
  const NetAddr* local = addresses->local;
  return entry->remote_port == addresses->remote->port && entry->local_port == local->port &&
         entry->family == local->family &&
         std::memcmp(entry->local, local->address, half_open_address_bytes(local->family)) == 0;
}

// The outbound SYN+ACK: the connection's entry made or refreshed, then an expiry pass.
NTSTATUS record_syn_ack(SynFloodState* state, const IDSAddressBlock* addresses) {
  const LONG64 now = IDSNow();
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  HalfOpenEntry** link = HalfOpenFind(state, addresses);
  HalfOpenEntry* entry = link != nullptr ? *link : static_cast<HalfOpenEntry*>(fixed_alloc(&half_open_blocks));
  if (entry == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    if (link == nullptr) {
      const NetAddr* local = addresses->local;
      entry->remote_port = addresses->remote->port;
      entry->local_port = local->port;
      entry->family = local->family;
      std::memcpy(entry->local, local->address, half_open_address_bytes(local->family));
      entry->next = state->entries;
      state->entries = entry;
      state->count.fetch_add(1, std::memory_order_relaxed);
    }
    entry->time = now;
  }
  HalfOpenEntry* const expired = HalfOpenExpire(state, now);
  KeReleaseSpinLock(&state->lock, irql);
  free_half_open(expired);
  return status;
}

// An inbound FIN, RST or ACK: the connection is no longer half-open.
VOID remove_half_open(SynFloodState* state, const IDSAddressBlock* addresses) {
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  HalfOpenEntry** link = HalfOpenFind(state, addresses);
  HalfOpenEntry* entry = nullptr;
  if (link != nullptr) {
    entry = *link;
    *link = entry->next;
    entry->next = nullptr;
    state->count.fetch_sub(1, std::memory_order_relaxed);
  }
  KeReleaseSpinLock(&state->lock, irql);
  free_half_open(entry);
}

}  // namespace

GVI_FIXED_ALLOC("tpho", half_open_blocks);
GVI_FIXED_ALLOC("tiSF", syn_flood_blocks);

NTSTATUS SynFloodStateCreate(PVOID* state) { return obj_create(&syn_flood_class, state); }

HalfOpenEntry** HalfOpenFind(SynFloodState* state, const IDSAddressBlock* addresses) {
  for (HalfOpenEntry** link = &state->entries; *link != nullptr; link = &(*link)->next) {
    if (half_open_matches(*link, addresses)) return link;
  }
  return nullptr;
}

HalfOpenEntry* HalfOpenExpire(SynFloodState* state, LONG64 now) {
  if (now - state->last_pass < kHalfOpenPassSpacing) return nullptr;
  const LONG64 oldest = now - gHalfOpenLifetime.load(std::memory_order_relaxed);
  HalfOpenEntry* expired = nullptr;
  ULONG removed = 0;
  for (HalfOpenEntry** link = &state->entries; *link != nullptr;) {
    HalfOpenEntry* const entry = *link;
    if (entry->time < oldest) {
      *link = entry->next;
      entry->next = expired;
      expired = entry;
      ++removed;
    } else {
      link = &entry->next;
    }
  }
  state->count.fetch_sub(removed, std::memory_order_relaxed);
  state->last_pass = now;
  return expired;
}

NTSTATUS SynFloodDetect(SynFloodState* state, const UCHAR* config, ULONG direction, const IDSAddressBlock* addresses,
                        const IDSTcpBlock* tcp, ULONG* action) {
  *action = 0;
  if ((tcp->flags & kIDSTcpPresent) == 0 || tcp->header == nullptr) return STATUS_SUCCESS;
  const UCHAR flags = tcp->header[kSynFloodFlagsOffset];
  if ((direction & 1) != 0) {
    if ((flags & (kSynFloodFin | kSynFloodRst | kSynFloodAck)) != 0) {
      remove_half_open(state, addresses);
    } else if ((flags & kSynFloodSyn) != 0 &&
               state->count.load(std::memory_order_relaxed) >= read_le32(config + kSynFloodThreshold)) {
      *action = read_le32(config + kSynFloodAction);
    }
    return STATUS_SUCCESS;
  }
  if ((flags & (kSynFloodSyn | kSynFloodAck)) != (kSynFloodSyn | kSynFloodAck)) return STATUS_SUCCESS;
  return record_syn_ack(state, addresses);
}

VOID SynFloodAge(IDSRemoteHost*, PVOID context) {
  auto* state = static_cast<SynFloodState*>(context);
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  HalfOpenEntry* const expired = HalfOpenExpire(state, IDSNow());
  KeReleaseSpinLock(&state->lock, irql);
  free_half_open(expired);
}

VOID SynFloodOnConfig(const IDSConfigUpdate* update) {
  gHalfOpenLifetime.store(static_cast<LONG64>(read_le32(update->current + kIdsCfgSynLifetime)) * kIdsMillisecond,
                          std::memory_order_relaxed);
}

IDS_CONFIG_SUBSCRIBER("IDSSynHalfOpenLifetime", SynFloodOnConfig, kIdsSubscriberOnChange);

NTSTATUS SynFloodStep(IDSAnalysisContext* context, ULONG* action, IDSEventData*) {
  NTSTATUS status;
  if (!IDSHostGetDetectorState(context->host, kIdsEventSynFlood, &status)) return status;
  auto* state = static_cast<SynFloodState*>(context->host->states[kIdsEventSynFlood].load(std::memory_order_acquire));
  return SynFloodDetect(state, context->config, context->direction, &context->addresses, &context->tcp, action);
}
