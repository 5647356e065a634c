// URLBlackWhiteLists: the module state (the current base and its two locks), the reload of each
// half with its record handler and list builder, and the snapshot's piece that runs the reload.
//
// Kernel mode. The reload at PASSIVE_LEVEL under the reload lock; the current pointer under its
// holder's spin lock; destructors and releases up to DISPATCH_LEVEL.

#include "url_lists.h"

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
#include "policy/config/content_base.h"
#include "policy/config/sd87_report.h"
#include "sd87/record_layout.h"

namespace {

constexpr WCHAR kBlackPointerName[] = u"USN-ULB";
constexpr WCHAR kWhitePointerName[] = u"USN-ULW";

// The current URLBlackWhiteLists: a URLBlackWhiteLists; empty until the first reload that installs one.
ContentBaseModule gModule;

// ---- The objects

FixedAlloc list_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(URLListObject), km::pool_tag("tAUl"),
                          kFixedAllocZero};
FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(URLBlackWhiteLists), km::pool_tag("tAbU"),
                          kFixedAllocZero};
const VarAlloc array_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAUl"), NormalPoolPriority, kVarAllocZero};

VOID destruct_list(PVOID body) {
  auto* list = static_cast<URLListObject*>(body);
  if (list->suffixes != nullptr) mem_free_n(&array_alloc, list->suffixes);
  if (list->rule_info != nullptr) mem_free_n(&array_alloc, list->rule_info);
  obj_release(list->blob);
}

VOID clear_half(URLListHalf* half) {
  for (ULONG i = 0; i < half->count; ++i) obj_release(half->lists[i]);
  if (half->lists != nullptr) mem_free_n(&array_alloc, half->lists);
  ustr_free(&half->name);
  *half = {};
}

VOID destruct_base(PVOID body) {
  auto* base = static_cast<URLBlackWhiteLists*>(body);
  clear_half(&base->black);
  clear_half(&base->white);
}

const ObjClass list_class = {kObjClassSignature, nullptr, destruct_list, obj_free_fixed, &list_blocks, nullptr};
const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};

// Appends a list (its reference passes to the half), growing the array by one entry.
NTSTATUS append_list(URLListHalf* half, URLListObject* list) {
  PVOID block = half->lists;
  NTSTATUS status = mem_realloc_n(&array_alloc, ULONG64{half->count} * sizeof(URLListObject*),
                                  (ULONG64{half->count} + 1) * sizeof(URLListObject*), &block);
  if (!NT_SUCCESS(status)) {
    obj_release(list);
    return status;
  }
  half->lists = static_cast<URLListObject**>(block);
  half->lists[half->count++] = list;
  if (list->suffix_count != 0) half->has_lists = 1;
  return STATUS_SUCCESS;
}

// A copy of `source` sharing its lists.
NTSTATUS copy_half(const URLListHalf* source, URLListHalf* target) {
  NTSTATUS status = source->name.Length != 0 ? ustr_dup(&source->name, &target->name) : STATUS_SUCCESS;
  for (ULONG i = 0; NT_SUCCESS(status) && i < source->count; ++i) {
    obj_addref(source->lists[i]);
    status = append_list(target, source->lists[i]);
  }
  target->has_lists = source->has_lists;
  return status;
}

// ---- A list record (type 33)

USHORT capped(ULONG64 length) { return static_cast<USHORT>(std::min<ULONG64>(length, 0xFFFF)); }

// The variable part's length of a record that passed its layout.
ULONG variable_length(const UCHAR* payload) { return read_le32(payload + kURLListVariableLengthOffset); }

NTSTATUS read_rule_information(const UCHAR* payload, ULONG64 size, URLListObject* list) {
  const UCHAR* items = nullptr;
  ULONG length = 0;
  RecordLayout_GetBlob(payload, size, &kLayoutURLList, kURLListRuleInfoRef, &items, &length);
  const UCHAR* name = nullptr;
  ULONG name_length = 0;
  RecordLayout_GetBlob(payload, size, &kLayoutURLList, kURLListNameRef, &name, &name_length);
  name_length &= ~1u;
  if (name_length >= 2 && read_le16(name + name_length - 2) == 0) name_length -= 2;
  const ULONG count = length / kURLRuleInfoSize;
  if (count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&array_alloc, ULONG64{count} * sizeof(URLRuleInformation), &block);
  if (!NT_SUCCESS(status)) return status;
  list->rule_info = static_cast<URLRuleInformation*>(block);
  list->rule_info_count = count;
  const UCHAR* variable = payload + kURLListVariablePartOffset;
  const ULONG64 variable_size = variable_length(payload);
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* item = items + ULONG64{i} * kURLRuleInfoSize;
    const BlobRef texts[2] = {ReadBlobRef(item), ReadBlobRef(item + BLOB_REF_SIZE)};
    const UCHAR* data[2] = {};
    USHORT lengths[2] = {};
    for (int t = 0; t < 2; ++t) {
      if (ULONG64{texts[t].offset} + texts[t].length > variable_size) return STATUS_INVALID_PARAMETER;
      ULONG text_length = texts[t].length;
      data[t] = variable + texts[t].offset;
      if (text_length != 0 && data[t][text_length - 1] == 0) --text_length;
      lengths[t] = capped(text_length);
    }
    list->rule_info[i] = {name, capped(name_length), data[0], lengths[0], data[1], lengths[1]};
  }
  return STATUS_SUCCESS;
}

// Logs the corruption the code names and gives the status that refuses the blob.
NTSTATUS corrupted(ULONG code) {
  LOG_DBG("Corrupted URL BWL configuration (%u)", code);
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS read_suffix_entries(const UCHAR* payload, ULONG64 size, URLListObject* list) {
  BlobArrayRef entries = {};
  RecordLayout_GetArray(payload, size, &kLayoutURLList, kURLListSuffixEntriesRef, &entries);
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&array_alloc, ULONG64{list->suffix_count} * sizeof(URLSuffixEntry), &block);
  if (!NT_SUCCESS(status)) return status;
  list->suffixes = static_cast<URLSuffixEntry*>(block);
  const UCHAR* variable = payload + kURLListVariablePartOffset;
  for (ULONG i = 0; i < list->suffix_count; ++i) {
    const UCHAR* item = nullptr;
    ULONG length = 0;
    RecordLayout_GetArrayItem(payload, size, &kLayoutURLList, kURLListSuffixEntriesRef, i, &item, &length);
    const ULONG64 start = static_cast<ULONG64>(item - variable);
    if (start < entries.offset || start + length > ULONG64{entries.offset} + entries.length || length < 2 ||
        2 + ULONG64{read_le16(item)} > length) {
      return corrupted(1);
    }
    URLSuffixEntry& entry = list->suffixes[i];
    entry.length = read_le16(item);
    entry.text = item + 2;
    entry.ranges = item + 2 + entry.length;
    entry.range_count = (length - 2 - entry.length) / kURLSuffixRangeSize;
    for (ULONG r = 0; r < entry.range_count; ++r) {
      const UCHAR* range = entry.ranges + ULONG64{r} * kURLSuffixRangeSize;
      const ULONG64 first = read_le32(range + 8);
      if (first >= list->label_key_count || first + read_le32(range + 12) > list->label_key_count ||
          read_le32(range + 16) >= list->block_count) {
        return corrupted(2);
      }
    }
  }
  return STATUS_SUCCESS;
}

// The list object of a record that passed its layout, or null (with success) when it has no
// suffix entries.
NTSTATUS build_list(const UCHAR* payload, ULONG64 size, PVOID blob, URLListObject** made) {
  BlobArrayRef entries = {};
  BlobArrayRef blocks = {};
  const UCHAR* suffix_keys = nullptr;
  ULONG suffix_keys_length = 0;
  const UCHAR* label_keys = nullptr;
  ULONG label_keys_length = 0;
  RecordLayout_GetArray(payload, size, &kLayoutURLList, kURLListSuffixEntriesRef, &entries);
  RecordLayout_GetArray(payload, size, &kLayoutURLList, kURLListRuleBlocksRef, &blocks);
  RecordLayout_GetBlob(payload, size, &kLayoutURLList, kURLListSuffixKeysRef, &suffix_keys, &suffix_keys_length);
  RecordLayout_GetBlob(payload, size, &kLayoutURLList, kURLListLabelKeysRef, &label_keys, &label_keys_length);
  *made = nullptr;
  if (entries.count == 0) return STATUS_SUCCESS;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&list_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* list = static_cast<URLListObject*>(body);
  obj_addref(blob);
  list->blob = blob;
  list->record = payload;
  list->variable_part = payload + kURLListVariablePartOffset;
  list->suffix_keys = suffix_keys;
  list->suffix_count = std::min(suffix_keys_length / 4, entries.count);
  list->label_keys = label_keys;
  list->label_key_count = label_keys_length / 4;
  list->block_count = blocks.count;
  list->block_table = list->variable_part + blocks.offset;
  status = read_rule_information(payload, size, list);
  if (NT_SUCCESS(status) && list->suffix_count != 0) status = read_suffix_entries(payload, size, list);
  if (!NT_SUCCESS(status)) {
    obj_release(list);
    return status;
  }
  *made = list;
  return STATUS_SUCCESS;
}

// What one walk collects: the list records, in blob order.
struct RecordCollection {
  const UCHAR** records;
  ULONG64* sizes;
  ULONG count;
  NTSTATUS failure;  // an allocation that failed during the walk
};

BOOLEAN collect_record(RecordCollection* collection, const UCHAR* payload, ULONG64 size) {
  PVOID records = collection->records;
  PVOID sizes = collection->sizes;
  const ULONG64 count = collection->count;
  NTSTATUS status = mem_realloc_n(&array_alloc, count * sizeof(UCHAR*), (count + 1) * sizeof(UCHAR*), &records);
  if (NT_SUCCESS(status)) collection->records = static_cast<const UCHAR**>(records);
  if (NT_SUCCESS(status)) status = mem_realloc_n(&array_alloc, count * 8, (count + 1) * 8, &sizes);
  if (NT_SUCCESS(status)) collection->sizes = static_cast<ULONG64*>(sizes);
  if (!NT_SUCCESS(status)) {
    collection->failure = status;
    return FALSE;
  }
  collection->records[count] = payload;
  collection->sizes[count] = size;
  ++collection->count;
  return TRUE;
}

BOOLEAN read_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  switch (type) {
    case URL_LISTS_INFORMATION:
      return RecordLayout_Validate(payload, size, &kLayoutURLListInformation);
    case URL_LISTS_LIST:
      return RecordLayout_Validate(payload, size, &kLayoutURLList) &&
             collect_record(static_cast<RecordCollection*>(context), payload, size);
    default:
      return FALSE;
  }
}

// Fills the half with the lists of the blob.
NTSTATUS load_lists(PVOID blob, ULONG64 blob_size, URLListHalf* half) {
  RecordCollection collection = {nullptr, nullptr, 0, STATUS_SUCCESS};
  NTSTATUS status =
      SD87_DeserializeAndReport(SD87_CONTAINER_URL_LISTS, blob, blob_size, read_record, &collection, nullptr);
  if (!NT_SUCCESS(status) && !NT_SUCCESS(collection.failure)) status = collection.failure;
  for (ULONG i = 0; NT_SUCCESS(status) && i < collection.count; ++i) {
    URLListObject* list = nullptr;
    status = build_list(collection.records[i], collection.sizes[i], blob, &list);
    if (NT_SUCCESS(status) && list != nullptr) status = append_list(half, list);
  }
  if (collection.records != nullptr) mem_free_n(&array_alloc, collection.records);
  if (collection.sizes != nullptr) mem_free_n(&array_alloc, collection.sizes);
  return status;
}

// ---- The reload

URLBlackWhiteLists* take_current() {
  return static_cast<URLBlackWhiteLists*>(current_obj_get_referenced(&gModule.current));
}

VOID make_current(URLBlackWhiteLists* base) {
  obj_addref(base);
  obj_release(current_obj_exchange(&gModule.current, base));
}

// Loads one half over `current` (referenced by the caller, or null).
NTSTATUS load_half(const URLBlackWhiteLists* current, bool white, BOOLEAN enabled) {
  const URLListHalf* previous = current == nullptr ? nullptr : white ? &current->white : &current->black;
  PVOID blob = nullptr;
  ULONG64 blob_size = 0;
  UNICODE_STRING name = {};
  BOOLEAN changed = FALSE;
  NTSTATUS status =
      Config_ReadBaseBlob(TRUE, white ? kWhitePointerName : kBlackPointerName,
                          previous != nullptr ? &previous->name : nullptr, enabled, &blob, &blob_size, &name, &changed);
  if (!NT_SUCCESS(status) || !changed) return status;

  PVOID body = nullptr;
  status = obj_create(&base_class, &body);
  auto* base = static_cast<URLBlackWhiteLists*>(body);
  if (NT_SUCCESS(status)) {
    URLListHalf* loaded = white ? &base->white : &base->black;
    loaded->name = name;
    name = {};
    if (current != nullptr)
      status = copy_half(white ? &current->black : &current->white, white ? &base->black : &base->white);
    if (NT_SUCCESS(status) && enabled) status = load_lists(blob, blob_size, loaded);
    if (NT_SUCCESS(status)) make_current(base);
    obj_release(base);
  }
  ustr_free(&name);
  obj_release(blob);
  return status;
}

// ---- The snapshot's piece

const VarAlloc piece_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAbU"), NormalPoolPriority, 0};

// The piece: the snapshot's reference to the base current when it was loaded.
struct URLListsPiece {
  URLBlackWhiteLists* base;
};

NTSTATUS create_piece(AuthModCfg*, PVOID* piece) { return Config_CreateReferencePiece(&piece_alloc, piece); }

VOID destroy_piece(AuthModCfg*, PVOID piece) { Config_DestroyReferencePiece(&piece_alloc, piece); }

// The URL lists' share of the external objects step: a failed reload keeps the current base (the
// reload logs it) and never fails the load.
NTSTATUS load_finished(AuthModCfg* cfg, PVOID piece) {
  const UCHAR flags = Config_IDSConfigByte(cfg, 155);
  const bool on = URLBlackWhiteLists_Enabled(cfg);
  URLBlackWhiteLists_Reload(nullptr, on && (flags & 0x04) != 0, on && (flags & 0x02) != 0);
  Config_ContentBaseHoldCurrent(&gModule, piece);
  return STATUS_SUCCESS;
}

// ---- Module entries

NTSTATUS EarlyInitialize_URLBlackWhiteLists(void*) {
  Config_ContentBaseEarlyInit(&gModule);
  return STATUS_SUCCESS;
}

VOID LateCleanup_URLBlackWhiteLists() { Config_ContentBaseLateCleanup(&gModule); }

NTSTATUS Initialize_URLBlackWhiteLists() {
  if (Config_ContentBaseHasCurrent(&gModule)) return STATUS_SUCCESS;
  return URLBlackWhiteLists_Reload(nullptr, FALSE, FALSE);
}

// Nothing to undo: the base lives until the late clean-up.
VOID Cleanup_URLBlackWhiteLists() {}

}  // namespace

GVI_FIXED_ALLOC("tAUl", list_blocks);
GVI_FIXED_ALLOC("tAbU", base_blocks);

GVI_MODULE("EarlyInitialize_URLBlackWhiteLists", EarlyInitialize_URLBlackWhiteLists, nullptr,
           "LateCleanup_URLBlackWhiteLists", LateCleanup_URLBlackWhiteLists);
GVI_MODULE("Initialize_URLBlackWhiteLists", nullptr, Initialize_URLBlackWhiteLists, "Cleanup_URLBlackWhiteLists",
           Cleanup_URLBlackWhiteLists);

const ConfigPartHooks kURLBlackWhiteListsPart = {0,       create_piece, destroy_piece, nullptr, load_finished,
                                                 nullptr, nullptr};

GVI_CONFIG_PART("URLBlackWhiteLists", kURLBlackWhiteListsPart);

NTSTATUS URLBlackWhiteLists_Reload(PVOID, BOOLEAN black_enabled, BOOLEAN white_enabled) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&gModule.reload_lock);
  URLBlackWhiteLists* current = take_current();
  NTSTATUS status = load_half(current, false, black_enabled);
  obj_release(current);
  if (NT_SUCCESS(status)) {
    // The white half starts from what the black half's load made current.
    current = take_current();
    status = load_half(current, true, white_enabled);
    obj_release(current);
  }
  recursive_waitlock_release(&gModule.reload_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("URLBlackWhiteLists_Reload", status);
  return status;
}

URLBlackWhiteLists* URLBlackWhiteLists_GetCurrent() { return take_current(); }

URLBlackWhiteLists* URLBlackWhiteLists_OfConfig(const AuthModCfg* cfg) {
  const auto* piece = static_cast<const URLListsPiece*>(Config_GetPart(cfg, &kURLBlackWhiteListsPart));
  return piece == nullptr ? nullptr : piece->base;
}

BOOLEAN URLBlackWhiteLists_Enabled(const AuthModCfg* cfg) {
  return (Config_IDSConfigByte(cfg, 155) & 0x01) != 0 && (Config_IDSConfigByte(cfg, 176) & 0x11) == 0x11;
}
