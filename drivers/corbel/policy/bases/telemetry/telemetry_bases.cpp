// WinTMBases: the base object, its loader (the record handler and the steps that build a base from
// the records it kept) and its content-base descriptor. The module steps, the reload and the
// snapshot's piece are the content-base module's (policy/config/content_base.h).
//
// Kernel mode. The loader at PASSIVE_LEVEL under the reload lock (its scratch arrays are paged);
// destructors and releases up to DISPATCH_LEVEL.

#include "policy/bases/telemetry/telemetry_bases.h"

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

// A list name is kept as a counted string: at most this many of its bytes.
constexpr ULONG kEntryNameMaxLength = 0xFFFF;

// ---- The objects

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(WinTMBases), km::pool_tag("tWtm"), kFixedAllocZero};
// The base's arrays and its entries' texts.
const VarAlloc array_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tWtm"), NormalPoolPriority, kVarAllocZero};
const VarAlloc dns_list_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tMdn"), NormalPoolPriority, 0};
// What only the load uses: the records it keeps and the trie check's frames.
const VarAlloc scratch_alloc = {PagedPool, km::pool_tag("tWtm"), NormalPoolPriority, 0};

VOID destruct_base(PVOID body) {
  auto* base = static_cast<WinTMBases*>(body);
  for (ULONG64 i = 0; i < base->address_table_count; ++i) obj_release(base->address_tables[i]);
  if (base->address_tables != nullptr) mem_free_n(&array_alloc, base->address_tables);
  for (ULONG64 i = 0; i < base->dns_list_count; ++i) obj_release(base->dns_lists[i]);
  if (base->dns_lists != nullptr) mem_free_n(&array_alloc, base->dns_lists);
  for (ULONG64 i = 0; i < base->entry_count; ++i) {
    if (base->entries[i].Buffer != nullptr) mem_free_n(&array_alloc, base->entries[i].Buffer);
  }
  if (base->entries != nullptr) mem_free_n(&array_alloc, base->entries);
  ustr_free(&base->name);
}

const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};
const ObjClass dns_list_class = {kObjClassSignature, nullptr, nullptr, obj_free_variable, nullptr, &dns_list_alloc};

// ---- The record handler

// The records a walk keeps, in blob order; the blob outlives them.
struct KeptRecords {
  const UCHAR** records;
  ULONG64* sizes;
  ULONG64 count;
};

struct LoadWork {
  KeptRecords address_lists;
  KeptRecords dns_lists;
  NameTrieScratch* scratch;
  NTSTATUS failure;  // an allocation that failed during the walk
};

// Appends a record, growing the arrays by one entry.
BOOLEAN keep_record(LoadWork* work, KeptRecords* kept, const UCHAR* payload, ULONG64 size) {
  PVOID records = kept->records;
  PVOID sizes = kept->sizes;
  const ULONG64 count = kept->count;
  NTSTATUS status = mem_realloc_n(&scratch_alloc, count * sizeof(UCHAR*), (count + 1) * sizeof(UCHAR*), &records);
  if (NT_SUCCESS(status)) kept->records = static_cast<const UCHAR**>(records);
  if (NT_SUCCESS(status)) status = mem_realloc_n(&scratch_alloc, count * 8, (count + 1) * 8, &sizes);
  if (NT_SUCCESS(status)) kept->sizes = static_cast<ULONG64*>(sizes);
  if (!NT_SUCCESS(status)) {
    work->failure = status;
    return FALSE;
  }
  kept->records[count] = payload;
  kept->sizes[count] = size;
  ++kept->count;
  return TRUE;
}

VOID free_kept(KeptRecords* kept) {
  if (kept->records != nullptr) mem_free_n(&scratch_alloc, kept->records);
  if (kept->sizes != nullptr) mem_free_n(&scratch_alloc, kept->sizes);
  *kept = {};
}

// A DNS list whose layout passed: a name of at least one byte, and a sound trie holding as many
// names as the record counts. The trie is checked within the bytes the base will copy.
bool dns_list_sound(const UCHAR* payload, ULONG64 size, NameTrieScratch* scratch) {
  const UCHAR* name = nullptr;
  ULONG name_length = 0;
  if (!RecordLayout_GetBlob(payload, size, &kLayoutTelemetryDNSList, kTelemetryDNSListNameRef, &name, &name_length) ||
      name_length == 0) {
    return false;
  }
  const NameTrie trie = WinTMDNSList_Trie(payload);
  ULONG names = 0;
  return NameTrie_Check(&trie, scratch, &names) == NAME_TRIE_SOUND &&
         names == read_le32(payload + kTelemetryDNSListCountOffset);
}

BOOLEAN read_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  auto* work = static_cast<LoadWork*>(context);
  switch (type) {
    case TELEMETRY_INFORMATION:
      return RecordLayout_Validate(payload, size, &kLayoutTelemetryInformation);
    case TELEMETRY_ADDRESS_LIST:
      return RecordLayout_Validate(payload, size, &kLayoutTelemetryAddressList) &&
             keep_record(work, &work->address_lists, payload, size);
    case TELEMETRY_DNS_LIST:
      return RecordLayout_Validate(payload, size, &kLayoutTelemetryDNSList) &&
             dns_list_sound(payload, size, work->scratch) && keep_record(work, &work->dns_lists, payload, size);
    default:
      return FALSE;
  }
}

// ---- Building the base from the kept records

// A list's name as a new counted string: a final zero byte dropped, at most kEntryNameMaxLength
// bytes kept; an empty name has no buffer.
NTSTATUS copy_name(const UCHAR* payload, ULONG64 size, const RecordLayout* layout, ULONG ref_offset,
                   ANSI_STRING* entry) {
  const UCHAR* text = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(payload, size, layout, ref_offset, &text, &length);
  if (length != 0 && text[length - 1] == 0) --length;
  if (length > kEntryNameMaxLength) length = kEntryNameMaxLength;
  if (length == 0) return STATUS_SUCCESS;
  PVOID buffer = nullptr;
  const NTSTATUS status = mem_alloc_n(&array_alloc, length, &buffer);
  if (!NT_SUCCESS(status)) return status;
  std::memcpy(buffer, text, length);
  *entry = {static_cast<USHORT>(length), static_cast<USHORT>(length), static_cast<PCHAR>(buffer)};
  return STATUS_SUCCESS;
}

// Step 4: the address lists' names, then the DNS lists'.
NTSTATUS build_entries(const LoadWork& work, WinTMBases* base) {
  const ULONG64 count = work.address_lists.count + work.dns_lists.count;
  if (count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&array_alloc, count * sizeof(ANSI_STRING), &block);
  if (!NT_SUCCESS(status)) return status;
  base->entries = static_cast<ANSI_STRING*>(block);
  base->entry_count = count;
  base->address_list_count = work.address_lists.count;
  for (ULONG64 i = 0; NT_SUCCESS(status) && i < work.address_lists.count; ++i) {
    status = copy_name(work.address_lists.records[i], work.address_lists.sizes[i], &kLayoutTelemetryAddressList,
                       kTelemetryAddressListNameRef, &base->entries[i]);
  }
  for (ULONG64 i = 0; NT_SUCCESS(status) && i < work.dns_lists.count; ++i) {
    status = copy_name(work.dns_lists.records[i], work.dns_lists.sizes[i], &kLayoutTelemetryDNSList,
                       kTelemetryDNSListNameRef, &base->entries[work.address_lists.count + i]);
  }
  return status;
}

// Step 5: one table over every address list, each range tagged with its list's entry; kept when it
// has entries.
NTSTATUS build_address_table(const LoadWork& work, WinTMBases* base) {
  const KeptRecords& kept = work.address_lists;
  if (kept.count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&scratch_alloc, kept.count * sizeof(IPRangeListArrays), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* lists = static_cast<IPRangeListArrays*>(block);
  for (ULONG64 i = 0; i < kept.count; ++i) {
    // The layout check passed, so every array lies inside its record.
    IPRangeListArrays_Read(kept.records[i], kept.sizes[i], &kLayoutTelemetryAddressList, kTelemetryIPv4AddressesRef,
                           reinterpret_cast<ULONG64>(&base->entries[i]), &lists[i]);
  }
  IPRangeTable* table = nullptr;
  status = IPRangeTable_BuildFromLists(lists, kept.count, &table);
  mem_free_n(&scratch_alloc, lists);
  if (!NT_SUCCESS(status)) return status;
  if (table->non_empty == 0) {
    obj_release(table);
    return STATUS_SUCCESS;
  }
  status = mem_alloc_n(&array_alloc, sizeof(IPRangeTable*), &block);
  if (!NT_SUCCESS(status)) {
    obj_release(table);
    return status;
  }
  base->address_tables = static_cast<IPRangeTable**>(block);
  base->address_tables[0] = table;
  base->address_table_count = 1;
  return STATUS_SUCCESS;
}

// Step 6: a private copy of every DNS list, so that the blob can go.
NTSTATUS copy_dns_lists(const LoadWork& work, WinTMBases* base) {
  const KeptRecords& kept = work.dns_lists;
  if (kept.count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&array_alloc, kept.count * sizeof(UCHAR*), &block);
  if (!NT_SUCCESS(status)) return status;
  base->dns_lists = static_cast<UCHAR**>(block);
  for (ULONG64 i = 0; NT_SUCCESS(status) && i < kept.count; ++i) {
    const ULONG64 size = WinTMDNSList_CopySize(kept.records[i]);
    PVOID copy = nullptr;
    status = obj_create_n(&dns_list_class, size, &copy);
    if (!NT_SUCCESS(status)) break;
    std::memcpy(copy, kept.records[i], size);
    base->dns_lists[i] = static_cast<UCHAR*>(copy);
    base->dns_list_count = i + 1;
  }
  return status;
}

// The loader: the walk, then the base's entries, table and copies.
NTSTATUS load_blob(PVOID body, ULONG, PVOID blob, ULONG64 blob_size) {
  auto* base = static_cast<WinTMBases*>(body);
  LoadWork work = {};
  PVOID scratch = nullptr;
  NTSTATUS status = mem_alloc_n(&scratch_alloc, sizeof(NameTrieScratch), &scratch);
  if (!NT_SUCCESS(status)) return status;
  work.scratch = static_cast<NameTrieScratch*>(scratch);
  status = SD87_DeserializeAndReport(SD87_CONTAINER_TELEMETRY_BASES, blob, blob_size, read_record, &work, nullptr);
  if (!NT_SUCCESS(status) && !NT_SUCCESS(work.failure)) status = work.failure;
  if (NT_SUCCESS(status)) status = build_entries(work, base);
  if (NT_SUCCESS(status)) status = build_address_table(work, base);
  if (NT_SUCCESS(status)) status = copy_dns_lists(work, base);
  free_kept(&work.address_lists);
  free_kept(&work.dns_lists);
  mem_free_n(&scratch_alloc, scratch);
  return status;
}

// Bit 0 of the snapshot's IDSConfig byte 207.
VOID snapshot_enables(const AuthModCfg* cfg, BOOLEAN* enabled) {
  enabled[0] = (Config_IDSConfigByte(cfg, kWinTMFlagsOffset) & kWinTMOn) != 0;
}

// The current WinTMBases: a WinTMBases; empty until the first enabled reload.
ContentBaseModule gModule;

}  // namespace

constexpr ContentBaseDescriptor kWinTMBasesBase = {
    .early_initialize_name = "EarlyInitialize_WinTMBases",
    .late_cleanup_name = "LateCleanup_WinTMBases",
    .initialize_name = "Initialize_WinTMBases",
    .cleanup_name = "Cleanup_WinTMBases",
    .reload_name = "WinTMBases_Reload",
    .part_name = "WinTMBases",
    .value_count = 1,
    .pointer_names = {u"USN-WINTM"},
    .name_offsets = {offsetof(WinTMBases, name)},
    .non_paged_blob = TRUE,
    .empty_base_when_none = FALSE,
    .base_class = &base_class,
    .piece_tag = km::pool_tag("tWtm"),
    .module = &gModule,
    .load = load_blob,
    .carry_over = nullptr,
    .enabled = snapshot_enables,
    .hand_over = nullptr,
};

const ConfigPartHooks kWinTMBasesPart = ContentBaseEntries<kWinTMBasesBase>::kPart;

GVI_FIXED_ALLOC("tWtm", base_blocks);
GVI_CONTENT_BASE(kWinTMBasesBase, kWinTMBasesPart);

NTSTATUS WinTMBases_Reload(PVOID, BOOLEAN enabled) { return ContentBase_Reload(&kWinTMBasesBase, &enabled); }

WinTMBases* WinTMBases_GetCurrent() { return static_cast<WinTMBases*>(ContentBase_GetCurrent(&kWinTMBasesBase)); }

WinTMBases* WinTMBases_OfConfig(const AuthModCfg* cfg) {
  return static_cast<WinTMBases*>(ContentBase_OfConfig(cfg, &kWinTMBasesPart));
}
