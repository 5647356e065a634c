// IPBlackWhiteLists: the module state (the current base and its two locks), the reload with its
// record handler, entries and tables, and the snapshot's piece that runs the reload.
//
// Kernel mode. The reload at PASSIVE_LEVEL under the reload lock; the current pointer under its
// holder's spin lock; the base's destructor up to DISPATCH_LEVEL.

#include "ip_lists.h"

#include <algorithm>
#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/current_obj.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "common/string_buffers.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/system.h"
#include "policy/config/sd87_report.h"
#include "sd87/record_layout.h"

namespace {

constexpr WCHAR kPointerName[] = u"USN-ILBW";

// The current IPBlackWhiteLists: an IPBlackWhiteLists; empty until the first enabled reload.
ContentBaseModule gModule;

// ---- The base object

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(IPBlackWhiteLists), km::pool_tag("tAbw"),
                          kFixedAllocZero};
// The entries are read at DISPATCH_LEVEL with the tables.
const VarAlloc entry_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAbw"), NormalPoolPriority, kVarAllocZero};
// What only the load reads: the list records the walk found and their address arrays.
const VarAlloc load_alloc = {PagedPool, km::pool_tag("tAbw"), NormalPoolPriority, 0};

VOID release_tables(IPRangeTable** tables, ULONG64 count) {
  if (tables == nullptr) return;
  for (ULONG64 i = 0; i < count; ++i) obj_release(tables[i]);
  mem_free_n(&gTbanAlloc, tables);
}

VOID destruct_base(PVOID body) {
  auto* base = static_cast<IPBlackWhiteLists*>(body);
  release_tables(base->black_tables, base->black_count);
  release_tables(base->white_tables, base->white_count);
  if (base->entries != nullptr) {
    for (ULONG64 i = 0; i < base->entry_count; ++i) {
      ustr_free(&base->entries[i].name);
      ustr_free(&base->entries[i].text);
    }
    mem_free_n(&entry_alloc, base->entries);
  }
  ustr_free(&base->name);
}

const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};

// ---- The walk

struct ListRecord {
  const UCHAR* payload;
  ULONG64 size;
};

// The list records of one kind, in blob order.
struct ListRecords {
  ListRecord* items;
  ULONG count;
  ULONG capacity;
};

struct WalkState {
  ListRecords black;
  ListRecords white;
  NTSTATUS failure;  // an allocation that failed during the walk
};

NTSTATUS reserve(ListRecords* records, ULONG capacity) {
  if (capacity <= records->capacity) return STATUS_SUCCESS;
  PVOID block = records->items;
  const NTSTATUS status = mem_realloc_n(&load_alloc, SIZE_T{records->capacity} * sizeof(ListRecord),
                                        SIZE_T{capacity} * sizeof(ListRecord), &block);
  if (!NT_SUCCESS(status)) return status;
  records->items = static_cast<ListRecord*>(block);
  records->capacity = capacity;
  return STATUS_SUCCESS;
}

VOID free_records(ListRecords* records) {
  if (records->items != nullptr) mem_free_n(&load_alloc, records->items);
  *records = {};
}

BOOLEAN failed(WalkState* state, NTSTATUS status) {
  state->failure = status;
  return FALSE;
}

// Type 16 reserves room for the lists it announces; type 17 joins the black or the white lists,
// whose arrays otherwise grow one entry at a time.
BOOLEAN read_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto* state = static_cast<WalkState*>(context);
  NTSTATUS status = STATUS_SUCCESS;
  switch (type) {
    case IP_LISTS_INFORMATION:
      if (!RecordLayout_Validate(payload, size, &kLayoutIPListsInformation)) return FALSE;
      status = reserve(&state->black, read_le16(payload + kIPListsExpectedBlackOffset));
      if (NT_SUCCESS(status)) status = reserve(&state->white, read_le16(payload + kIPListsExpectedWhiteOffset));
      return NT_SUCCESS(status) ? TRUE : failed(state, status);
    case IP_LISTS_LIST: {
      if (!RecordLayout_Validate(payload, size, &kLayoutIPList)) return FALSE;
      ListRecords* records =
          (read_le32(payload + kIPListFlagsOffset) & kIPListFlagBlack) != 0 ? &state->black : &state->white;
      if (records->count == records->capacity) status = reserve(records, records->capacity + 1);
      if (!NT_SUCCESS(status)) return failed(state, status);
      records->items[records->count++] = {payload, size};
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// ---- The base's contents

// A new string holding the UTF-16 text of the reference at `ref_offset` of a list record, without
// a final zero unit and cut to what a UNICODE_STRING holds.
NTSTATUS copy_text(const ListRecord& record, ULONG ref_offset, UNICODE_STRING* copy) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  if (!RecordLayout_GetBlob(record.payload, record.size, &kLayoutIPList, ref_offset, &data, &length)) {
    return STATUS_UNSUCCESSFUL;
  }
  length &= ~1u;
  if (length >= 2 && read_le16(data + length - 2) == 0) length -= 2;
  length = static_cast<ULONG>(std::min<SIZE_T>(length, kUnicodeStringMaxBytes));
  if (length == 0) return STATUS_SUCCESS;
  const NTSTATUS status = ustr_init_alloc_n(copy, length);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(copy->Buffer, data, length);
  copy->Length = static_cast<USHORT>(length);
  return STATUS_SUCCESS;
}

NTSTATUS build_entries(const WalkState& state, IPBlackWhiteLists* base) {
  const ULONG64 count = ULONG64{state.black.count} + state.white.count;
  if (count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&entry_alloc, count * sizeof(IPBlackWhiteListEntry), &block);
  if (!NT_SUCCESS(status)) return status;
  base->entries = static_cast<IPBlackWhiteListEntry*>(block);
  base->entry_count = count;
  for (ULONG64 i = 0; NT_SUCCESS(status) && i < count; ++i) {
    const ListRecord& record = i < state.black.count ? state.black.items[i] : state.white.items[i - state.black.count];
    status = copy_text(record, kIPListNameRef, &base->entries[i].name);
    if (NT_SUCCESS(status)) status = copy_text(record, kIPListTextRef, &base->entries[i].text);
  }
  return status;
}

// One table over the lists of one kind, whose entries start at `first_entry`; kept (as the only
// element of *tables) when it holds any address.
NTSTATUS build_tables(const ListRecords& records, const IPBlackWhiteListEntry* first_entry, IPRangeTable*** tables,
                      ULONG64* count) {
  if (records.count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&load_alloc, SIZE_T{records.count} * sizeof(IPRangeListArrays), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* lists = static_cast<IPRangeListArrays*>(block);
  for (ULONG i = 0; NT_SUCCESS(status) && i < records.count; ++i) {
    const auto tag = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(first_entry + i));
    if (!IPRangeListArrays_Read(records.items[i].payload, records.items[i].size, &kLayoutIPList,
                                kIPListAddressArraysRef, tag, &lists[i])) {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  IPRangeTable* table = nullptr;
  if (NT_SUCCESS(status)) status = IPRangeTable_BuildFromLists(lists, records.count, &table);
  mem_free_n(&load_alloc, lists);
  if (!NT_SUCCESS(status) || table->non_empty == 0) {
    obj_release(table);
    return status;
  }
  status = mem_alloc_n(&gTbanAlloc, sizeof(IPRangeTable*), &block);
  if (!NT_SUCCESS(status)) {
    obj_release(table);
    return status;
  }
  *tables = static_cast<IPRangeTable**>(block);
  (*tables)[0] = table;
  *count = 1;
  return STATUS_SUCCESS;
}

// Steps 3 to 5 of the load: the blob's lists into `base`.
NTSTATUS load_lists(PVOID blob, ULONG64 blob_size, IPBlackWhiteLists* base) {
  WalkState state = {{}, {}, STATUS_SUCCESS};
  NTSTATUS status = SD87_DeserializeAndReport(SD87_CONTAINER_IP_LISTS, blob, blob_size, read_record, &state, nullptr);
  if (!NT_SUCCESS(status) && !NT_SUCCESS(state.failure)) status = state.failure;
  if (NT_SUCCESS(status)) status = build_entries(state, base);
  if (NT_SUCCESS(status)) status = build_tables(state.black, base->entries, &base->black_tables, &base->black_count);
  if (NT_SUCCESS(status)) {
    status = build_tables(state.white, base->entries + state.black.count, &base->white_tables, &base->white_count);
  }
  free_records(&state.black);
  free_records(&state.white);
  return status;
}

// ---- The reload

IPBlackWhiteLists* take_current() {
  return static_cast<IPBlackWhiteLists*>(current_obj_get_referenced(&gModule.current));
}

// Steps 2 to 6 of the load over `current` (referenced by the caller, or null).
NTSTATUS load_over(const IPBlackWhiteLists* current, BOOLEAN enabled) {
  // Disabled: only a base loaded from a blob is replaced (by an empty one); no base stays none.
  if (!enabled && (current == nullptr || current->name.Length == 0)) return STATUS_SUCCESS;
  PVOID blob = nullptr;
  ULONG64 blob_size = 0;
  UNICODE_STRING name = {};
  BOOLEAN changed = FALSE;
  NTSTATUS status = Config_ReadBaseBlob(TRUE, kPointerName, current != nullptr ? &current->name : nullptr, enabled,
                                        &blob, &blob_size, &name, &changed);
  if (!NT_SUCCESS(status) || !changed) return status;

  PVOID body = nullptr;
  status = obj_create(&base_class, &body);
  if (NT_SUCCESS(status)) {
    auto* base = static_cast<IPBlackWhiteLists*>(body);
    base->name = name;
    name = {};
    if (blob != nullptr) status = load_lists(blob, blob_size, base);
    if (NT_SUCCESS(status)) {
      obj_addref(base);
      obj_release(current_obj_exchange(&gModule.current, base));
    }
    obj_release(base);
  }
  ustr_free(&name);
  // The base keeps copies of what it needs: the blob goes whatever happened.
  obj_release(blob);
  return status;
}

// ---- The snapshot's piece

const VarAlloc piece_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAbw"), NormalPoolPriority, 0};

// The piece: the snapshot's reference to the base current when it was loaded.
struct IPListsPiece {
  IPBlackWhiteLists* base;
};

NTSTATUS create_piece(AuthModCfg*, PVOID* piece) { return Config_CreateReferencePiece(&piece_alloc, piece); }

VOID destroy_piece(AuthModCfg*, PVOID piece) { Config_DestroyReferencePiece(&piece_alloc, piece); }

// The IP lists' share of the external objects step: a failed reload keeps the current base (the
// reload logs it) and never fails the load.
NTSTATUS load_finished(AuthModCfg* cfg, PVOID piece) {
  IPBlackWhiteLists_Reload(nullptr, IPBlackWhiteLists_Enabled(cfg));
  Config_ContentBaseHoldCurrent(&gModule, piece);
  return STATUS_SUCCESS;
}

// ---- Module entries

NTSTATUS EarlyInitialize_IPBlackWhiteLists() {
  Config_ContentBaseEarlyInit(&gModule);
  return STATUS_SUCCESS;
}

VOID LateCleanup_IPBlackWhiteLists() { Config_ContentBaseLateCleanup(&gModule); }

NTSTATUS Initialize_IPBlackWhiteLists() {
  if (Config_ContentBaseHasCurrent(&gModule)) return STATUS_SUCCESS;
  return IPBlackWhiteLists_Reload(nullptr, FALSE);
}

// Nothing to undo: the base lives until the late clean-up.
VOID Cleanup_IPBlackWhiteLists() {}

}  // namespace

GVI_FIXED_ALLOC("tAbw", base_blocks);
GVI_MODULE("EarlyInitialize_IPBlackWhiteLists", nullptr, EarlyInitialize_IPBlackWhiteLists,
           "LateCleanup_IPBlackWhiteLists", LateCleanup_IPBlackWhiteLists);
GVI_MODULE("Initialize_IPBlackWhiteLists", nullptr, Initialize_IPBlackWhiteLists, "Cleanup_IPBlackWhiteLists",
           Cleanup_IPBlackWhiteLists);

const ConfigPartHooks kIPBlackWhiteListsPart = {0,       create_piece, destroy_piece, nullptr, load_finished,
                                                nullptr, nullptr};

GVI_CONFIG_PART("IPBlackWhiteLists", kIPBlackWhiteListsPart);

NTSTATUS IPBlackWhiteLists_Reload(PVOID, BOOLEAN enabled) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&gModule.reload_lock);
  IPBlackWhiteLists* current = take_current();
  const NTSTATUS status = load_over(current, enabled);
  // The reference to the base the load started from goes on every path.
  obj_release(current);
  recursive_waitlock_release(&gModule.reload_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("IPBlackWhiteLists_Reload", status);
  return status;
}

IPBlackWhiteLists* IPBlackWhiteLists_GetCurrent() { return take_current(); }

BOOLEAN IPBlackWhiteLists_Enabled(const AuthModCfg* cfg) {
  // The IDSConfig bytes carry the bits of a check's flags byte.
  const auto on = [](UCHAR flags) {
    return (flags & kIPListCheckOn) != 0 && (flags & (kIPListCheckBlack | kIPListCheckWhite)) != 0;
  };
  return on(Config_IDSConfigByte(cfg, 134)) || on(Config_IDSConfigByte(cfg, 14)) ? TRUE : FALSE;
}

extern "C" IPBlackWhiteLists* IPBlackWhiteLists_OfConfig(const AuthModCfg* cfg) {
  const auto* piece = static_cast<const IPListsPiece*>(Config_GetPart(cfg, &kIPBlackWhiteListsPart));
  return piece == nullptr ? nullptr : piece->base;
}

// ---- The checks

extern "C" ULONG IPBlackWhiteLists_CheckAddrEx(const IPBlackWhiteLists* base, USHORT family, const NetAddr* address,
                                               const UCHAR* flags, const IPBlackWhiteListEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  const UCHAR bits = flags != nullptr ? *flags : (kIPListCheckOn | kIPListCheckBlack | kIPListCheckWhite);
  if (base == nullptr || address == nullptr || (base->black_count == 0 && base->white_count == 0) ||
      (bits & kIPListCheckOn) == 0 || (bits & (kIPListCheckBlack | kIPListCheckWhite)) == 0) {
    return kIPListNotListed;
  }
  ULONG result = kIPListNotListed;
  if ((bits & kIPListCheckBlack) != 0) {
    for (ULONG64 i = 0; i < base->black_count; ++i) {
      ULONG64 tag = 0;
      if (IPRangeTable_Lookup(base->black_tables[i], family, address->address, &tag)) {
        if (entry != nullptr) *entry = reinterpret_cast<const IPBlackWhiteListEntry*>(static_cast<ULONG_PTR>(tag));
        result = kIPListBlackListed;
        break;
      }
    }
  }
  if ((bits & kIPListCheckWhite) != 0) {
    for (ULONG64 i = 0; i < base->white_count; ++i) {
      if (IPRangeTable_Lookup(base->white_tables[i], family, address->address, nullptr)) return kIPListWhiteListed;
    }
  }
  return result;
}

extern "C" BOOLEAN IPBlackWhiteLists_CheckAddr(const IPBlackWhiteLists* base, USHORT family, const NetAddr* address) {
  return IPBlackWhiteLists_CheckAddrEx(base, family, address, nullptr, nullptr) != kIPListBlackListed ? TRUE : FALSE;
}
