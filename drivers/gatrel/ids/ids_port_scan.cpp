// The port-scan detector (module PortScanDetector): per-host rings of port sets, the detection,
// the ageing and the window set by the configuration.
//
// Kernel mode, up to DISPATCH_LEVEL; the configuration callback at PASSIVE_LEVEL.

#include "ids_port_scan.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <new>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "km/pool.h"
#include "km/status.h"

namespace {

// Byte offsets into the detector's configuration block, where PortScanDetect reads the threshold
// and the action as little-endian 32-bit values.
constexpr ULONG kPortScanThreshold = 0x27;
constexpr ULONG kPortScanAction = 0x2B;
// Both values are in IDSNow units (1 s is 10000000); a configured window is never made shorter
// than the first.
constexpr LONG64 kPortScanShortestWindow = 10000000;  // 1 s
constexpr LONG64 kPortScanWindowAtStart = 80000000;   // 8 s, until configured

// Stored by the configuration callback and read without the lock by each ring build and ageing
// pass; relaxed order is used, as no other data is published along with it.
std::atomic<LONG64> gPortScanWindow{kPortScanWindowAtStart};

// The page code sets only base and next on a new block, so an added page starts with an empty map
// only because these blocks are asked for zeroed.
FixedAlloc port_page_blocks = {NonPagedPool, sizeof(PortPage), km::pool_tag("tppg"), kFixedAllocZero};

// next is read before each page goes back to the allocator; the set is left empty and can be
// reused.
VOID empty_port_set(PortSet* set) {
  for (PortPage* page = set->pages; page != nullptr;) {
    PortPage* const next = page->next;
    fixed_free(&port_page_blocks, page);
    page = next;
  }
  set->pages = nullptr;
  set->count = 0;
}

// The ring over a state's buckets, with the window of the moment.
IDSTimeRing port_scan_ring() {
  const LONG64 window = gPortScanWindow.load(std::memory_order_relaxed);
  return {offsetof(PortScanState, mark),    sizeof(PortSet), offsetof(PortScanState, buckets), kPortScanBuckets,
          offsetof(PortScanState, current), window,          window / kPortScanBuckets,        PortScanClearBuckets};
}

// The ring starts at bucket 0, with its mark at the creation time.
NTSTATUS construct_port_scan(PVOID body) {
  auto* state = new (body) PortScanState{};
  state->mark = IDSNow();
  state->current = reinterpret_cast<PUCHAR>(&state->buckets[0]);
  KeInitializeSpinLock(&state->lock);
  return STATUS_SUCCESS;
}

// Frees every bucket's pages and the union's, leaving all counts at zero; the lock and the ring
// position are left as they are.
VOID empty_port_scan(PortScanState* state) {
  for (PortSet& bucket : state->buckets) empty_port_set(&bucket);
  empty_port_set(&state->all);
}

VOID destruct_port_scan(PVOID body) { empty_port_scan(static_cast<PortScanState*>(body)); }

FixedAlloc port_scan_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(PortScanState), km::pool_tag("tiPS"),
                               kFixedAllocZero};
const ObjClass port_scan_class = {kObjClassSignature, construct_port_scan, destruct_port_scan,
                                  obj_free_fixed,     &port_scan_blocks,   nullptr};

}  // namespace

GVI_FIXED_ALLOC("tppg", port_page_blocks);
GVI_FIXED_ALLOC("tiPS", port_scan_blocks);

// Pages are kept in ascending base, so the walk stops at the first page not below the port's base,
// and a missing page is linked in at that point. For example, 8080 (0x1F90) has base 0x1F00 and
// goes between pages 0 and 0xFF00. *page is written only on success.
NTSTATUS PortSetFindOrAddPage(PortSet* set, USHORT port, PortPage** page) {
  const auto base = static_cast<USHORT>(port & 0xFF00);
  PortPage** link = &set->pages;
  while (*link != nullptr && (*link)->base < base) link = &(*link)->next;
  if (*link == nullptr || (*link)->base != base) {
    auto* added = static_cast<PortPage*>(fixed_alloc(&port_page_blocks));
    if (added == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    added->base = base;
    added->next = *link;
    *link = added;
  }
  *page = *link;
  return STATUS_SUCCESS;
}

// The bit is the port's offset within its page, split as byte = bit / 8 and mask = 1 << (bit % 8):
// port 8080 is bit 144, byte 18, mask 0x01. The function returns false both for a port already set
// and when no page can be had; count grows only when a bit is newly set.
bool PortSetAdd(PortSet* set, USHORT port) {
  PortPage* page = nullptr;
  if (!NT_SUCCESS(PortSetFindOrAddPage(set, port, &page))) return false;
  const ULONG bit = port - page->base;
  const auto mask = static_cast<UCHAR>(1u << (bit % 8));
  if ((page->map[bit / 8] & mask) != 0) return false;
  page->map[bit / 8] |= mask;
  ++set->count;
  return true;
}

VOID PortScanClearBuckets(PUCHAR first, ULONG count, PVOID context) {
  auto* state = static_cast<PortScanState*>(context);
  // The first bucket's pointer is turned back into an index; count is capped at eight, since eight
  // or more steps clear every bucket.
  const auto start = static_cast<ULONG>(reinterpret_cast<PortSet*>(first) - state->buckets);
  const ULONG cleared = count < kPortScanBuckets ? count : kPortScanBuckets;
  // E.g. count 3 from bucket 6 empties buckets 6, 7 and 0, and the union is then rebuilt from
  // buckets 1 to 5.
  for (ULONG i = 0; i < cleared; ++i) empty_port_set(&state->buckets[(start + i) % kPortScanBuckets]);
  empty_port_set(&state->all);
  for (ULONG i = cleared; i < kPortScanBuckets; ++i) {
    for (const PortPage* page = state->buckets[(start + i) % kPortScanBuckets].pages; page != nullptr;
         page = page->next) {
      PortPage* merged = nullptr;
      if (!NT_SUCCESS(PortSetFindOrAddPage(&state->all, page->base, &merged))) continue;
      // A port held in several buckets is ORed into the same union bit, so it is counted once
      // below.
      for (size_t byte = 0; byte < sizeof page->map; ++byte) merged->map[byte] |= page->map[byte];
    }
  }
  // empty_port_set has already set the union's count to 0, so this popcount total becomes the new
  // count.
  for (const PortPage* page = state->all.pages; page != nullptr; page = page->next) {
    for (UCHAR byte : page->map) state->all.count += static_cast<ULONG>(std::popcount(byte));
  }
}

NTSTATUS PortScanStateCreate(PVOID* state) { return obj_create(&port_scan_class, state); }

// Only packets whose two low direction bits equal 1 are counted; every other packet leaves the
// action at 0.
NTSTATUS PortScanDetect(PortScanState* state, const UCHAR* config, ULONG direction, const IDSAddressBlock* addresses,
                        ULONG* action) {
  *action = 0;
  if ((direction & 3) != 1) return STATUS_SUCCESS;
  // The window is sampled once, before the lock, so one packet uses a single window throughout.
  const IDSTimeRing ring = port_scan_ring();
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  // Under the lock, the ring may step and clear stale buckets before it returns the current one.
  auto* bucket = reinterpret_cast<PortSet*>(IDSTimeRingCurrent(reinterpret_cast<PUCHAR>(state), &ring, state));
  // A port new to the current bucket but held by an older bucket fails the union's PortSetAdd, so
  // the union never counts a port twice.
  if (PortSetAdd(bucket, addresses->local->port)) PortSetAdd(&state->all, addresses->local->port);
  // The comparison is strict: with a threshold of 10, the eleventh distinct port is the first to
  // act, and so is every packet after it.
  if (state->all.count > read_le32(config + kPortScanThreshold)) *action = read_le32(config + kPortScanAction);
  KeReleaseSpinLock(&state->lock, irql);
  return STATUS_SUCCESS;
}

VOID PortScanAge(IDSRemoteHost*, PVOID context) {
  auto* state = static_cast<PortScanState*>(context);
  // The window is read before the lock; the whole state is emptied once two windows have passed
  // since mark, e.g. 10 s for a 5 s window.
  const LONG64 window = gPortScanWindow.load(std::memory_order_relaxed);
  KIRQL irql;
  KeAcquireSpinLock(&state->lock, &irql);
  const LONG64 now = IDSNow();
  if (now - state->mark >= 2 * window) {
    empty_port_scan(state);
    state->mark = now;
  }
  KeReleaseSpinLock(&state->lock, irql);
}

VOID PortScanOnConfig(const IDSConfigUpdate* update) {
  // Configured milliseconds are scaled to IDSNow units and raised to 1 s, so 0 and 500 ms both
  // give a 1 s window.
  const LONG64 window = static_cast<LONG64>(read_le32(update->current + kIdsCfgPortScanWindow)) * kIdsMillisecond;
  gPortScanWindow.store(window > kPortScanShortestWindow ? window : kPortScanShortestWindow, std::memory_order_relaxed);
}

IDS_CONFIG_SUBSCRIBER("IDSPortScanWindow", PortScanOnConfig, kIdsSubscriberOnChange);

NTSTATUS PortScanStep(IDSAnalysisContext* context, ULONG* action, IDSEventData*) {
  NTSTATUS status;
  // The state is made on first use; when that reports false, its status is returned before the
  // detector runs.
  if (!IDSHostGetDetectorState(context->host, kIdsEventPortScan, &status)) return status;
  auto* state = static_cast<PortScanState*>(context->host->states[kIdsEventPortScan].load(std::memory_order_acquire));
  return PortScanDetect(state, context->config, context->direction, &context->addresses, action);
}
