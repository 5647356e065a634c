// Intrusion events (module IDSAnalyzatorMain): the records a detection makes, reported at once when
// their type was quiet for two periods, queued per period (at most 30 per type, the rest only
// counted) and flushed by the periodic clean-up as one aggregated report per type and verdict,
// with the distinct addresses of the merged records.
//
// Kernel mode: records are made and queued up to DISPATCH_LEVEL; the flush at PASSIVE_LEVEL.

#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "corbel/audit.h"
#include "ids_internal.h"
#include "km/list.h"
#include "km/pool.h"
#include "km/spinlock.h"
#include "km/status.h"

namespace {

const VarAlloc event_memory = {kVarAllocDefaultNonPaged, km::pool_tag("tiMR"), NormalPoolPriority, kVarAllocZero};

// The RuleActions block of an event report: flags byte 3.
constexpr ULONG kEventActionsSize = 56;
constexpr UCHAR kEventActions[kEventActionsSize] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};

// The events lock and what it guards.
KSPIN_LOCK gEventsLock;
LIST_ENTRY gPending;
ULONG gQueued[kIdsEventTypes];
ULONG gDropped[kIdsEventTypes];
ULONG gPeriodTypes;
ULONG gPreviousTypes;

// ---- Aggregation

constexpr ULONG kAddressListKind = 63;
constexpr ULONG kAddressListMax = 10;
constexpr ULONG kListLocal = 0;
constexpr ULONG kListRemote = 1;
constexpr ULONG kListSourceMacs = 2;
constexpr ULONG kListDestinationMacs = 3;
constexpr ULONG kMacLength = 6;

// Where the addresses sit in a DDoS event's data (55 bytes) and the frame's MAC addresses in an
// ARP event's (68 bytes).
constexpr ULONG kDDoSDataLength = 55;
constexpr ULONG kDDoSDataLocal = 13;
constexpr ULONG kDDoSDataRemote = kDDoSDataLocal + sizeof(NetAddr);
constexpr ULONG kArpDataLength = 68;
constexpr ULONG kArpDataSourceMac = 44;
constexpr ULONG kArpDataDestinationMac = kArpDataSourceMac + kMacLength;

#pragma pack(push, 1)
struct AddressListHeader {
  ULONG kind;    // 63
  ULONG length;  // 13 + the entries' bytes
  ULONG list_id;
  UCHAR overflow;
};
#pragma pack(pop)
static_assert(sizeof(AddressListHeader) == 13);

// Up to ten distinct values of `Size` bytes, the base record's first; an eleventh sets overflow.
template <ULONG Size>
struct ValueList {
  UCHAR entries[kAddressListMax][Size];
  ULONG count;
  UCHAR overflow;

  VOID add(const VOID* value) {
    for (ULONG i = 0; i < count; ++i) {
      if (std::memcmp(entries[i], value, Size) == 0) return;
    }
    if (count == kAddressListMax) {
      overflow = 1;
      return;
    }
    std::memcpy(entries[count++], value, Size);
  }
  // Attached only with two distinct values or more.
  ULONG block_size() const { return count < 2 ? 0 : static_cast<ULONG>(sizeof(AddressListHeader) + count * Size); }
  PUCHAR write(PUCHAR at, ULONG list_id) const {
    if (count < 2) return at;
    const AddressListHeader header = {kAddressListKind, block_size(), list_id, overflow};
    std::memcpy(at, &header, sizeof header);
    std::memcpy(at + sizeof header, entries, count * Size);
    return at + block_size();
  }
};

// The values a record adds to the aggregate's lists.
struct AggregateLists {
  ValueList<sizeof(NetAddr)> local;
  ValueList<sizeof(NetAddr)> remote;
  ValueList<kMacLength> source_macs;
  ValueList<kMacLength> destination_macs;

  VOID add(const IDSEventRecord* record) {
    const UCHAR* data = record->data.part2;
    if (record->type == kIdsEventDDoS && record->data.part2_length == kDDoSDataLength) {
      local.add(data + kDDoSDataLocal);
      remote.add(data + kDDoSDataRemote);
      return;
    }
    local.add(&record->local);
    remote.add(&record->remote);
    if (record->type == kIdsEventArpSpoof && record->data.part2_length == kArpDataLength) {
      source_macs.add(data + kArpDataSourceMac);
      destination_macs.add(data + kArpDataDestinationMac);
    }
  }
  static constexpr ULONG kMaxBytes = 2 * (sizeof(AddressListHeader) + kAddressListMax * sizeof(NetAddr)) +
                                     2 * (sizeof(AddressListHeader) + kAddressListMax * kMacLength);
  PUCHAR write(PUCHAR at) const {
    at = local.write(at, kListLocal);
    at = remote.write(at, kListRemote);
    at = source_macs.write(at, kListSourceMacs);
    return destination_macs.write(at, kListDestinationMacs);
  }
};

NTSTATUS allocate_record(ULONG part1_length, ULONG part2_length, IDSEventRecord** record) {
  PVOID block = nullptr;
  const NTSTATUS status = mem_alloc_n(&event_memory, sizeof(IDSEventRecord) + part1_length + part2_length, &block);
  if (!NT_SUCCESS(status)) return status;
  *record = static_cast<IDSEventRecord*>(block);
  return STATUS_SUCCESS;
}

// Copies the parts behind the record and points its data at the copies.
VOID place_parts(IDSEventRecord* record, const IDSEventData& data) {
  auto* bytes = reinterpret_cast<PUCHAR>(record + 1);
  record->data = {};
  if (data.part1_length != 0 && data.part1 != nullptr) {
    std::memcpy(bytes, data.part1, data.part1_length);
    record->data.part1 = bytes;
    record->data.part1_length = data.part1_length;
    bytes += data.part1_length;
  }
  if (data.part2_length != 0 && data.part2 != nullptr) {
    std::memcpy(bytes, data.part2, data.part2_length);
    record->data.part2 = bytes;
    record->data.part2_length = data.part2_length;
  }
}

// Merges into `base` every later record of its type and verdict, and reports the aggregate.
VOID report_aggregate(IDSEventRecord* base, LIST_ENTRY* taken) {
  ULONG count = base->count;
  AggregateLists lists = {};
  lists.add(base);
  for (LIST_ENTRY* entry = base->link.Flink; entry != taken; entry = entry->Flink) {
    const IDSEventRecord* other = CONTAINING_RECORD(entry, IDSEventRecord, link);
    if (other->type != base->type || other->allowed != base->allowed || (other->flags & kIdsEventReported) != 0) {
      continue;
    }
    count += other->count;
    lists.add(other);
  }
  UCHAR blocks[AggregateLists::kMaxBytes];
  const PUCHAR end = lists.write(blocks);
  const IDSEventData data = {blocks, static_cast<ULONG>(end - blocks), base->data.part2, base->data.part2_length};
  IDSEventRecord* aggregate = nullptr;
  if (!NT_SUCCESS(allocate_record(data.part1_length, data.part2_length, &aggregate))) return;
  *aggregate = *base;
  aggregate->count = count;
  place_parts(aggregate, data);
  IDSEventReport(aggregate);
  IDSEventFree(aggregate);
}

// Takes the pending list into `taken` and the period's numbers into the arrays.
VOID take_period(LIST_ENTRY* taken, ULONG (&dropped)[kIdsEventTypes]) {
  InitializeListHead(taken);
  KIRQL irql;
  KeAcquireSpinLock(&gEventsLock, &irql);
  if (!IsListEmpty(&gPending)) {
    taken->Flink = gPending.Flink;
    taken->Blink = gPending.Blink;
    taken->Flink->Blink = taken;
    taken->Blink->Flink = taken;
    InitializeListHead(&gPending);
  }
  gPreviousTypes = gPeriodTypes;
  gPeriodTypes = 0;
  std::memcpy(dropped, gDropped, sizeof gDropped);
  std::memset(gDropped, 0, sizeof gDropped);
  std::memset(gQueued, 0, sizeof gQueued);
  KeReleaseSpinLock(&gEventsLock, irql);
}

VOID free_all(LIST_ENTRY* records) {
  while (!IsListEmpty(records)) IDSEventFree(CONTAINING_RECORD(RemoveHeadList(records), IDSEventRecord, link));
}

}  // namespace

VOID IDSEvents_Initialize() {
  KeInitializeSpinLock(&gEventsLock);
  InitializeListHead(&gPending);
  std::memset(gQueued, 0, sizeof gQueued);
  std::memset(gDropped, 0, sizeof gDropped);
  gPeriodTypes = 0;
  gPreviousTypes = 0;
}

ULONG IDSEventCreate(ULONG hide_mask, IDSRemoteHost* host, IDSAnalysisContext* context, ULONG type, ULONG action,
                     const IDSEventData* data) {
  ULONG made = 0;
  if ((action & kIdsActionReport) != 0 && type < kIdsEventTypes) {
    const IDSEventData parts = data != nullptr ? *data : IDSEventData{};
    IDSEventRecord* record = nullptr;
    if (NT_SUCCESS(allocate_record(parts.part1_length, parts.part2_length, &record))) {
      record->count = 1;
      record->flags = hide_mask & kIdsHideMask;
      record->type = type;
      record->action = action;
      record->allowed = (action & (kIdsActionBlockHost | kIdsActionDrop)) == 0 ? 1 : 0;
      record->direction = context->direction;
      if (context->addresses.local != nullptr) record->local = *context->addresses.local;
      if (context->addresses.remote != nullptr) record->remote = *context->addresses.remote;
      place_parts(record, parts);
      IDSEventHideAddresses(record);
      KIRQL irql;
      KeAcquireSpinLock(&gEventsLock, &irql);
      const bool quiet = ((gPeriodTypes | gPreviousTypes) & (1u << type)) == 0;
      KeReleaseSpinLock(&gEventsLock, irql);
      if (quiet) {
        IDSEventReport(record);
        record->flags |= kIdsEventReported;
      }
      InsertTailList(&context->events, &record->link);
      context->event_types |= 1u << type;
      made = 1;
    }
  }
  if ((action & kIdsActionBlockHost) != 0 && host != nullptr) IDSHostBlock(host, type);
  return made;
}

VOID IDSEventHideAddresses(IDSEventRecord* record) {
  const ULONG mask = record->flags;
  if ((mask & kIdsHideLocal) != 0) {
    record->local = {};
  } else {
    if ((mask & kIdsHideLocalPort) != 0) record->local.port = 0;
    if ((mask & kIdsHideProtocol) != 0) record->local.protocol = 0;
  }
  if ((mask & kIdsHideRemote) != 0) {
    record->remote = {};
  } else {
    if ((mask & kIdsHideRemotePort) != 0) record->remote.port = 0;
    if ((mask & kIdsHideProtocol) != 0) record->remote.protocol = 0;
  }
}

VOID IDSEventReport(const IDSEventRecord* record) {
  const AuditOptionalData optional = {reinterpret_cast<const WCHAR*>(record->data.part1), record->data.part1_length,
                                      record->data.part2, record->data.part2_length};
  const NTSTATUS status = Report_Access(gIDSDetectors[record->type].service_name, nullptr, record->direction,
                                        &record->local, &record->remote, nullptr, record->allowed, record->count,
                                        &optional, kEventActions);
  if (!NT_SUCCESS(status)) LOG_FAILED("Report_Access", status);
}

VOID IDSEventFree(IDSEventRecord* record) { mem_free_n(&event_memory, record); }

VOID IDSEventsQueue(LIST_ENTRY* records, ULONG types) {
  LIST_ENTRY beyond;
  InitializeListHead(&beyond);
  KIRQL irql;
  KeAcquireSpinLock(&gEventsLock, &irql);
  while (!IsListEmpty(records)) {
    auto* record = CONTAINING_RECORD(RemoveHeadList(records), IDSEventRecord, link);
    if (gQueued[record->type] < kIdsEventsPerPeriod) {
      ++gQueued[record->type];
      InsertTailList(&gPending, &record->link);
    } else {
      gDropped[record->type] += record->count;
      InsertTailList(&beyond, &record->link);
    }
  }
  gPeriodTypes |= types;
  KeReleaseSpinLock(&gEventsLock, irql);
  free_all(&beyond);
}

VOID IDSEventsFlush() {
  LIST_ENTRY taken;
  ULONG dropped[kIdsEventTypes];
  take_period(&taken, dropped);
  // The events counted beyond the limit join the first record of their type that the aggregate
  // reports (the one reported at once is not part of it).
  for (LIST_ENTRY* entry = taken.Flink; entry != &taken; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, IDSEventRecord, link);
    if ((record->flags & kIdsEventReported) != 0 || dropped[record->type] == 0) continue;
    record->count += dropped[record->type];
    dropped[record->type] = 0;
  }
  ULONG done[2] = {};  // per verdict, a bit per type
  for (LIST_ENTRY* entry = taken.Flink; entry != &taken; entry = entry->Flink) {
    auto* record = CONTAINING_RECORD(entry, IDSEventRecord, link);
    const ULONG bit = 1u << record->type;
    if ((record->flags & kIdsEventReported) != 0 || (done[record->allowed] & bit) != 0) continue;
    report_aggregate(record, &taken);
    done[record->allowed] |= bit;
  }
  free_all(&taken);
}

VOID IDSEventsDiscard() {
  LIST_ENTRY taken;
  ULONG dropped[kIdsEventTypes];
  take_period(&taken, dropped);
  free_all(&taken);
  KIRQL irql;
  KeAcquireSpinLock(&gEventsLock, &irql);
  gPreviousTypes = 0;
  KeReleaseSpinLock(&gEventsLock, irql);
}
