// WinTMBases: the module state (the current base and its two locks), the reload with its record
// handler and the steps that build a base from the records it kept, and the snapshot's piece that
// runs the reload.
//
// Kernel mode. The reload at PASSIVE_LEVEL under the reload lock (its scratch arrays are paged);
// the current pointer under its holder's spin lock; destructors and releases up to DISPATCH_LEVEL.

#include "telemetry_bases.h"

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
#include "policy/config/content_base.h"
#include "policy/config/sd87_report.h"
#include "sd87/record_layout.h"

namespace {

constexpr WCHAR kPointerName[] = u"USN-WINTM";

// A list name is kept as a counted string: at most this many of its bytes.
constexpr ULONG kEntryNameMaxLength = 0xFFFF;

// The current WinTMBases: a WinTMBases; empty until the first enabled reload.
ContentBaseModule gModule;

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

// Steps 3 to 6 over a blob: the walk, then the base's entries, table and copies.
NTSTATUS load_blob(PVOID blob, ULONG64 blob_size, WinTMBases* base) {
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

// ---- The reload

WinTMBases* take_current() { return static_cast<WinTMBases*>(current_obj_get_referenced(&gModule.current)); }

// Steps 2 to 7 over `current` (referenced by the caller, or null).
NTSTATUS load_over(const WinTMBases* current, BOOLEAN enabled) {
  // Disabled with no base, or with the empty one a disabled load left, there is nothing to replace.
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
    auto* base = static_cast<WinTMBases*>(body);
    base->name = name;
    name = {};
    if (blob != nullptr) status = load_blob(blob, blob_size, base);
    if (NT_SUCCESS(status)) {
      obj_release(current_obj_exchange(&gModule.current, base));
    } else {
      obj_release(base);
    }
  }
  ustr_free(&name);
  obj_release(blob);
  return status;
}

// ---- The snapshot's piece

const VarAlloc piece_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tWtm"), NormalPoolPriority, 0};

// The piece: the snapshot's reference to the base current when it was loaded.
struct WinTMPiece {
  WinTMBases* base;
};

NTSTATUS create_piece(AuthModCfg*, PVOID* piece) { return Config_CreateReferencePiece(&piece_alloc, piece); }

VOID destroy_piece(AuthModCfg*, PVOID piece) { Config_DestroyReferencePiece(&piece_alloc, piece); }

// The telemetry bases' share of the external objects step: a failed reload keeps the current base
// (the reload logs it) and never fails the load.
NTSTATUS load_finished(AuthModCfg* cfg, PVOID piece) {
  WinTMBases_Reload(nullptr, (Config_IDSConfigByte(cfg, kWinTMFlagsOffset) & kWinTMOn) != 0);
  Config_ContentBaseHoldCurrent(&gModule, piece);
  return STATUS_SUCCESS;
}

// ---- Module entries

NTSTATUS EarlyInitialize_WinTMBases() {
  Config_ContentBaseEarlyInit(&gModule);
  return STATUS_SUCCESS;
}

VOID LateCleanup_WinTMBases() { Config_ContentBaseLateCleanup(&gModule); }

NTSTATUS Initialize_WinTMBases() {
  if (Config_ContentBaseHasCurrent(&gModule)) return STATUS_SUCCESS;
  return WinTMBases_Reload(nullptr, FALSE);
}

// Nothing to undo: the base lives until the late clean-up.
VOID Cleanup_WinTMBases() {}

}  // namespace

GVI_FIXED_ALLOC("tWtm", base_blocks);

GVI_MODULE("EarlyInitialize_WinTMBases", nullptr, EarlyInitialize_WinTMBases, "LateCleanup_WinTMBases",
           LateCleanup_WinTMBases);
GVI_MODULE("Initialize_WinTMBases", nullptr, Initialize_WinTMBases, "Cleanup_WinTMBases", Cleanup_WinTMBases);

const ConfigPartHooks kWinTMBasesPart = {0, create_piece, destroy_piece, nullptr, load_finished, nullptr, nullptr};

GVI_CONFIG_PART("WinTMBases", kWinTMBasesPart);

NTSTATUS WinTMBases_Reload(PVOID, BOOLEAN enabled) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&gModule.reload_lock);
  WinTMBases* current = take_current();
  const NTSTATUS status = load_over(current, enabled);
  // The reference to the base the load started from goes on every path.
  obj_release(current);
  recursive_waitlock_release(&gModule.reload_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("WinTMBases_Reload", status);
  return status;
}

WinTMBases* WinTMBases_GetCurrent() { return take_current(); }

WinTMBases* WinTMBases_OfConfig(const AuthModCfg* cfg) {
  const auto* piece = static_cast<const WinTMPiece*>(Config_GetPart(cfg, &kWinTMBasesPart));
  return piece == nullptr ? nullptr : piece->base;
}
