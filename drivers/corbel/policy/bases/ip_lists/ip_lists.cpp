// IPBlackWhiteLists: the base object, its loader (the record handler, entries and tables), its
// content-base descriptor and the checks. The module steps, the reload and the snapshot's piece are
// the content-base module's (policy/config/content_base.h).
//
// Kernel mode. The loader at PASSIVE_LEVEL under the reload lock; the base's destructor and the
// checks up to DISPATCH_LEVEL.

#include "policy/bases/ip_lists/ip_lists.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/bytes.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "policy/config/sd87_report.h"
#include "sd87/record_layout.h"

namespace {

// ---- The base object

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(IPBlackWhiteLists), km::pool_tag("tAbw"),
                          kFixedAllocZero};
// The entries are read at DISPATCH_LEVEL with the tables.
const VarAlloc entry_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAbw"), NormalPoolPriority, kVarAllocZero};
// What only the load reads: the list records the walk found and their address arrays.
const VarAlloc load_alloc = {PagedPool, km::pool_tag("tAbw"), NormalPoolPriority, 0};

// Each table reference is dropped before the array itself goes back to gTbanAlloc, the allocator
// build_tables takes it from. A null array is skipped; build_tables leaves one when a kind has no
// lists or no address.
VOID release_tables(IPRangeTable** tables, ULONG64 count) {
  if (tables == nullptr) return;
  for (ULONG64 i = 0; i < count; ++i) obj_release(tables[i]);
  mem_free_n(&gTbanAlloc, tables);
}

// Runs on the base's body when its reference count drops. Each part is checked on its own, so a
// base that lacks tables of a kind, or has no entries, is freed the same way.
VOID destruct_base(PVOID body) {
  auto* base = static_cast<IPBlackWhiteLists*>(body);
  release_tables(base->black_tables, base->black_count);
  release_tables(base->white_tables, base->white_count);
  if (base->entries != nullptr) {
    // The entries are zero-filled when allocated. An entry whose text was empty, or was never
    // reached after a failed copy, still holds a zero string here.
    for (ULONG64 i = 0; i < base->entry_count; ++i) {
      ustr_free(&base->entries[i].name);
      ustr_free(&base->entries[i].text);
    }
    mem_free_n(&entry_alloc, base->entries);
  }
  ustr_free(&base->name);
}

// The body lives in a block from base_blocks, sized for the ObjHeader and the IPBlackWhiteLists
// together; destruct_base runs before the block is freed.
const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};

// ---- The walk

struct ListRecord {
  // Points into the blob and is not copied, so a ListRecord is only used while the load still has
  // the blob.
  const UCHAR* payload;
  ULONG64 size;
};

// The list records of one kind, in blob order.
struct ListRecords {
  ListRecord* items;
  // count never exceeds capacity; reserve raises capacity and read_record appends at count.
  ULONG count;
  ULONG capacity;
};

struct WalkState {
  ListRecords black;
  ListRecords white;
  // read_record returns FALSE both for a refused record and for a failed allocation; this field is
  // what tells the two apart.
  NTSTATUS failure;  // an allocation that failed during the walk
};

// Only grows the array, keeping its items. The sizes are computed in SIZE_T, so capacity times the
// element size cannot wrap a ULONG.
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

// Stores the status and returns FALSE, which stops the walk; load_lists then reports this status
// instead of the walk's own.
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
      // A record that fails its layout check stops the walk with failure left at success, so the
      // blob counts as refused rather than out of memory.
      if (!RecordLayout_Validate(payload, size, &kLayoutIPListsInformation)) return FALSE;
      // The announced counts are 16-bit, so at most 65535 are reserved per kind. Announcing fewer
      // lists than the blob holds still works, because type 17 grows the array.
      status = reserve(&state->black, read_le16(payload + kIPListsExpectedBlackOffset));
      if (NT_SUCCESS(status)) status = reserve(&state->white, read_le16(payload + kIPListsExpectedWhiteOffset));
      return NT_SUCCESS(status) ? TRUE : failed(state, status);
    case IP_LISTS_LIST: {
      if (!RecordLayout_Validate(payload, size, &kLayoutIPList)) return FALSE;
      ListRecords* records =
          (read_le32(payload + kIPListFlagsOffset) & kIPListFlagBlack) != 0 ? &state->black : &state->white;
      // The array grows by one only when it is full. For example, with 2 black lists announced,
      // the third black list reallocates the array to capacity 3.
      if (records->count == records->capacity) status = reserve(records, records->capacity + 1);
      if (!NT_SUCCESS(status)) return failed(state, status);
      records->items[records->count++] = {payload, size};
      return TRUE;
    }
    default:
      // Any other record type refuses the blob; for example, a container holding a type-18 record
      // reloads as STATUS_UNSUCCESSFUL.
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
  // An odd trailing byte is dropped, since UTF-16 units are two bytes wide.
  length &= ~1u;
  // A trailing zero unit is stripped. For example, 10 bytes holding "abcd" and a zero unit become
  // 8 bytes.
  if (length >= 2 && read_le16(data + length - 2) == 0) length -= 2;
  // The cap is needed because UNICODE_STRING lengths are USHORT.
  length = static_cast<ULONG>(std::min<SIZE_T>(length, kUnicodeStringMaxBytes));
  // An empty text succeeds and leaves *copy untouched, which is the zeroed entry.
  if (length == 0) return STATUS_SUCCESS;
  const NTSTATUS status = ustr_init_alloc_n(copy, length);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(copy->Buffer, data, length);
  copy->Length = static_cast<USHORT>(length);
  return STATUS_SUCCESS;
}

NTSTATUS build_entries(const WalkState& state, IPBlackWhiteLists* base) {
  // The two ULONG counts are summed in 64 bits so the total cannot wrap.
  const ULONG64 count = ULONG64{state.black.count} + state.white.count;
  // When there are no lists, entries stays null and entry_count stays 0.
  if (count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&entry_alloc, count * sizeof(IPBlackWhiteListEntry), &block);
  if (!NT_SUCCESS(status)) return status;
  base->entries = static_cast<IPBlackWhiteListEntry*>(block);
  // entry_count is set before any copy, so the destructor frees strings that were copied before a
  // later failure.
  base->entry_count = count;
  for (ULONG64 i = 0; NT_SUCCESS(status) && i < count; ++i) {
    // Black lists come first, then white, each in blob order. load_lists relies on this when it
    // starts the white tags at entries + black.count.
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
  // A kind with no lists keeps a null table array and a count of 0, so the checks skip it.
  if (records.count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&load_alloc, SIZE_T{records.count} * sizeof(IPRangeListArrays), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* lists = static_cast<IPRangeListArrays*>(block);
  for (ULONG i = 0; NT_SUCCESS(status) && i < records.count; ++i) {
    // Each range's tag is the address of its list's entry. CheckAddrEx casts the tag back, so it
    // is valid only while the base lives.
    const auto tag = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(first_entry + i));
    // One list whose address arrays cannot be read refuses the whole blob and ends the loop.
    if (!IPRangeListArrays_Read(records.items[i].payload, records.items[i].size, &kLayoutIPList,
                                kIPListAddressArraysRef, tag, &lists[i])) {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  IPRangeTable* table = nullptr;
  if (NT_SUCCESS(status)) status = IPRangeTable_BuildFromLists(lists, records.count, &table);
  mem_free_n(&load_alloc, lists);
  // On failure, or when the built table holds no address, the table is released and no array is
  // made. An empty table still returns STATUS_SUCCESS.
  if (!NT_SUCCESS(status) || table->non_empty == 0) {
    obj_release(table);
    return status;
  }
  // A one-element array, matching what release_tables frees.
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

// The loader: the blob's lists into `base`.
NTSTATUS load_lists(PVOID body, ULONG, PVOID blob, ULONG64 blob_size) {
  auto* base = static_cast<IPBlackWhiteLists*>(body);
  WalkState state = {{}, {}, STATUS_SUCCESS};
  // The walk only records where the list records sit in the blob; nothing is built until it
  // finishes.
  NTSTATUS status = SD87_DeserializeAndReport(SD87_CONTAINER_IP_LISTS, blob, blob_size, read_record, &state, nullptr);
  // An allocation failure takes precedence over the walk's status. For a refused record,
  // state.failure stays at success, so the walk's status is kept.
  if (!NT_SUCCESS(status) && !NT_SUCCESS(state.failure)) status = state.failure;
  // Entries must exist before the tables, because each table's tags are entry addresses.
  if (NT_SUCCESS(status)) status = build_entries(state, base);
  if (NT_SUCCESS(status)) status = build_tables(state.black, base->entries, &base->black_tables, &base->black_count);
  if (NT_SUCCESS(status)) {
    status = build_tables(state.white, base->entries + state.black.count, &base->white_tables, &base->white_count);
  }
  // The record arrays are load-only and are freed on every path.
  free_records(&state.black);
  free_records(&state.white);
  return status;
}

// The base has one enable flag, matching value_count 1.
VOID snapshot_enables(const AuthModCfg* cfg, BOOLEAN* enabled) { enabled[0] = IPBlackWhiteLists_Enabled(cfg); }

// The current IPBlackWhiteLists: an IPBlackWhiteLists; empty until the first enabled reload.
ContentBaseModule gModule;

}  // namespace

// name_offsets lets the content-base module compare the current base's value name with the pointer
// value. The blob is non-paged because checks run at up to DISPATCH_LEVEL.
constexpr ContentBaseDescriptor kIPBlackWhiteListsBase = {
    .early_initialize_name = "EarlyInitialize_IPBlackWhiteLists",
    .late_cleanup_name = "LateCleanup_IPBlackWhiteLists",
    .initialize_name = "Initialize_IPBlackWhiteLists",
    .cleanup_name = "Cleanup_IPBlackWhiteLists",
    .reload_name = "IPBlackWhiteLists_Reload",
    .part_name = "IPBlackWhiteLists",
    .value_count = 1,
    .pointer_names = {u"USN-ILBW"},
    .name_offsets = {offsetof(IPBlackWhiteLists, name)},
    .non_paged_blob = TRUE,
    .empty_base_when_none = FALSE,
    .base_class = &base_class,
    .piece_tag = km::pool_tag("tAbw"),
    .module = &gModule,
    .load = load_lists,
    .carry_over = nullptr,
    .enabled = snapshot_enables,
    .hand_over = nullptr,
};

const ConfigPartHooks kIPBlackWhiteListsPart = ContentBaseEntries<kIPBlackWhiteListsBase>::kPart;

GVI_FIXED_ALLOC("tAbw", base_blocks);
GVI_CONTENT_BASE(kIPBlackWhiteListsBase, kIPBlackWhiteListsPart);

NTSTATUS IPBlackWhiteLists_Reload(PVOID, BOOLEAN enabled) {
  // The flag is passed by address, as the descriptor's array of enable flags.
  return ContentBase_Reload(&kIPBlackWhiteListsBase, &enabled);
}

IPBlackWhiteLists* IPBlackWhiteLists_GetCurrent() {
  return static_cast<IPBlackWhiteLists*>(ContentBase_GetCurrent(&kIPBlackWhiteListsBase));
}

BOOLEAN IPBlackWhiteLists_Enabled(const AuthModCfg* cfg) {
  // The IDSConfig bytes carry the bits of a check's flags byte.
  const auto on = [](UCHAR flags) {
    return (flags & kIPListCheckOn) != 0 && (flags & (kIPListCheckBlack | kIPListCheckWhite)) != 0;
  };
  // kIDSConfigStreamIPListOffset is the streams' byte; byte 14 is the other check's. Either one
  // enables the lists.
  const bool streams = on(Config_IDSConfigByte(cfg, kIDSConfigStreamIPListOffset));
  return streams || on(Config_IDSConfigByte(cfg, 14)) ? TRUE : FALSE;
}

extern "C" IPBlackWhiteLists* IPBlackWhiteLists_OfConfig(const AuthModCfg* cfg) {
  return static_cast<IPBlackWhiteLists*>(ContentBase_OfConfig(cfg, &kIPBlackWhiteListsPart));
}

// ---- The checks

extern "C" ULONG IPBlackWhiteLists_CheckAddrEx(const IPBlackWhiteLists* base, USHORT family, const NetAddr* address,
                                               const UCHAR* flags, const IPBlackWhiteListEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  // With no flags given, both kinds are checked.
  const UCHAR bits = flags != nullptr ? *flags : (kIPListCheckOn | kIPListCheckBlack | kIPListCheckWhite);
  // With nothing to check, the result is kIPListNotListed and *entry stays null.
  if (base == nullptr || address == nullptr || (base->black_count == 0 && base->white_count == 0) ||
      (bits & kIPListCheckOn) == 0 || (bits & (kIPListCheckBlack | kIPListCheckWhite)) == 0) {
    return kIPListNotListed;
  }
  ULONG result = kIPListNotListed;
  if ((bits & kIPListCheckBlack) != 0) {
    // Stops at the first black table that holds the address and reports that range's entry.
    for (ULONG64 i = 0; i < base->black_count; ++i) {
      ULONG64 tag = 0;
      if (IPRangeTable_Lookup(base->black_tables[i], family, address->address, &tag)) {
        if (entry != nullptr) *entry = reinterpret_cast<const IPBlackWhiteListEntry*>(static_cast<ULONG_PTR>(tag));
        result = kIPListBlackListed;
        break;
      }
    }
  }
  // White is looked up after black and wins. An address on both kinds returns kIPListWhiteListed,
  // but *entry still names the black list's entry.
  if ((bits & kIPListCheckWhite) != 0) {
    for (ULONG64 i = 0; i < base->white_count; ++i) {
      if (IPRangeTable_Lookup(base->white_tables[i], family, address->address, nullptr)) return kIPListWhiteListed;
    }
  }
  return result;
}

extern "C" BOOLEAN IPBlackWhiteLists_CheckAddr(const IPBlackWhiteLists* base, USHORT family, const NetAddr* address) {
  // Only a black-listed address is refused. A white-listed address, one on neither list, or a null
  // base all give TRUE.
  return IPBlackWhiteLists_CheckAddrEx(base, family, address, nullptr, nullptr) != kIPListBlackListed ? TRUE : FALSE;
}
