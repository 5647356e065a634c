// URLBlackWhiteLists: the base object, the loader of each half with its record handler and list
// builder, and the content-base descriptor. The module steps, the reload (black half, then white)
// and the snapshot's piece are the content-base module's (policy/config/content_base.h).
//
// Kernel mode. The loader at PASSIVE_LEVEL under the reload lock; destructors and releases up to
// DISPATCH_LEVEL.

#include "policy/bases/url_lists/url_lists.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "policy/config/sd87_report.h"
#include "sd87/record_layout.h"

namespace {

// ---- The objects

FixedAlloc list_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(URLListObject), km::pool_tag("tAUl"),
                          kFixedAllocZero};
// The zero flag makes every new object start with null pointers and zero counts, which lets
// destruct_list and clear_half run on a list or base that was only partly filled when a load
// failed.
FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(URLBlackWhiteLists), km::pool_tag("tAbU"),
                          kFixedAllocZero};
const VarAlloc array_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAUl"), NormalPoolPriority, kVarAllocZero};

// Frees the two arrays the loader built, then drops the blob reference taken in build_list; the
// suffix text, ranges and rule texts all point into that blob.
VOID destruct_list(PVOID body) {
  auto* list = static_cast<URLListObject*>(body);
  if (list->suffixes != nullptr) mem_free_n(&array_alloc, list->suffixes);
  if (list->rule_info != nullptr) mem_free_n(&array_alloc, list->rule_info);
  obj_release(list->blob);
}

// Releases each list, frees the array and the name, and zeroes the half, so a cleared half reads
// as empty and can be cleared again without harm.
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

// After the destructor runs, each object's block goes back to its fixed pool.
const ObjClass list_class = {kObjClassSignature, nullptr, destruct_list, obj_free_fixed, &list_blocks, nullptr};
const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};

// Appends a list (its reference passes to the half), growing the array by one entry.
NTSTATUS append_list(URLListHalf* half, URLListObject* list) {
  // The array is resized from count to count + 1 pointers; with count 3, 24 bytes become 32.
  PVOID block = half->lists;
  NTSTATUS status = mem_realloc_n(&array_alloc, ULONG64{half->count} * sizeof(URLListObject*),
                                  (ULONG64{half->count} + 1) * sizeof(URLListObject*), &block);
  // On failure the list's reference is dropped here, so the half owns the reference after any
  // call, whether it succeeds or fails.
  if (!NT_SUCCESS(status)) {
    obj_release(list);
    return status;
  }
  half->lists = static_cast<URLListObject**>(block);
  half->lists[half->count++] = list;
  // has_lists stays set once any appended list has suffix entries; the check answers "not listed"
  // for a base whose black half has none.
  if (list->suffix_count != 0) half->has_lists = 1;
  return STATUS_SUCCESS;
}

// A copy of `source` sharing its lists.
NTSTATUS copy_half(const URLListHalf* source, URLListHalf* target) {
  // An empty name is not copied, which keeps a disabled half's name empty in the copy.
  NTSTATUS status = source->name.Length != 0 ? ustr_dup(&source->name, &target->name) : STATUS_SUCCESS;
  for (ULONG i = 0; NT_SUCCESS(status) && i < source->count; ++i) {
    // A new reference goes to the copy; append_list takes it over, or releases it if it fails.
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
  // The name is UTF-16, so an odd length is rounded down and one trailing NUL unit is dropped; 11
  // bytes become 10, or 8 if the last two bytes are zero.
  name_length &= ~1u;
  if (name_length >= 2 && read_le16(name + name_length - 2) == 0) name_length -= 2;
  // Bytes left over after whole items are ignored, and no items means no array.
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
      // Each text must lie inside the variable part: offset 100 with length 20 against a 110-byte
      // part is refused. The array allocated so far stays on the list and is freed by its
      // destructor.
      if (ULONG64{texts[t].offset} + texts[t].length > variable_size) return STATUS_INVALID_PARAMETER;
      ULONG text_length = texts[t].length;
      data[t] = variable + texts[t].offset;
      // A trailing NUL is not part of the text, and lengths are capped to fit a USHORT.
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
    // The item must lie inside the suffix-entries area, hold the 2-byte length, and have room for
    // the text that follows it.
    const ULONG64 start = static_cast<ULONG64>(item - variable);
    if (start < entries.offset || start + length > ULONG64{entries.offset} + entries.length || length < 2 ||
        2 + ULONG64{read_le16(item)} > length) {
      return corrupted(1);
    }
    URLSuffixEntry& entry = list->suffixes[i];
    entry.length = read_le16(item);
    entry.text = item + 2;
    entry.ranges = item + 2 + entry.length;
    // The division drops any partial range after the text.
    entry.range_count = (length - 2 - entry.length) / kURLSuffixRangeSize;
    for (ULONG r = 0; r < entry.range_count; ++r) {
      const UCHAR* range = entry.ranges + ULONG64{r} * kURLSuffixRangeSize;
      // Every range's label-key slice must lie within label_keys, and its block index must be
      // below block_count, because the check reads both without testing bounds again.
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
  // A record with no suffix entries gives no object; load_lists then appends nothing.
  if (entries.count == 0) return STATUS_SUCCESS;
  PVOID body = nullptr;
  NTSTATUS status = obj_create(&list_class, &body);
  if (!NT_SUCCESS(status)) return status;
  auto* list = static_cast<URLListObject*>(body);
  // The list holds its own blob reference because every pointer it keeps points into the blob.
  obj_addref(blob);
  list->blob = blob;
  list->record = payload;
  list->variable_part = payload + kURLListVariablePartOffset;
  list->suffix_keys = suffix_keys;
  // Keys and entries pair by index, so only the shorter set counts: 10 keys (40 bytes) against 12
  // entries gives 10.
  list->suffix_count = std::min(suffix_keys_length / 4, entries.count);
  list->label_keys = label_keys;
  list->label_key_count = label_keys_length / 4;
  list->block_count = blocks.count;
  list->block_table = list->variable_part + blocks.offset;
  status = read_rule_information(payload, size, list);
  // With no keys there is no entry array to read, and suffixes stays null.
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

// Each record grows both arrays by one. The records block is stored before the sizes grow, so if
// the second grow fails the collection still owns the first block and load_lists frees it.
BOOLEAN collect_record(RecordCollection* collection, const UCHAR* payload, ULONG64 size) {
  PVOID records = collection->records;
  PVOID sizes = collection->sizes;
  const ULONG64 count = collection->count;
  NTSTATUS status = mem_realloc_n(&array_alloc, count * sizeof(UCHAR*), (count + 1) * sizeof(UCHAR*), &records);
  if (NT_SUCCESS(status)) collection->records = static_cast<const UCHAR**>(records);
  if (NT_SUCCESS(status)) status = mem_realloc_n(&array_alloc, count * 8, (count + 1) * 8, &sizes);
  if (NT_SUCCESS(status)) collection->sizes = static_cast<ULONG64*>(sizes);
  if (!NT_SUCCESS(status)) {
    // FALSE ends the walk; the status is kept so the loader can report the allocation failure
    // instead.
    collection->failure = status;
    return FALSE;
  }
  collection->records[count] = payload;
  collection->sizes[count] = size;
  ++collection->count;
  return TRUE;
}

// Information records are only validated, list records are validated and then collected, and any
// other record type answers FALSE.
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

// The half of the base a value fills: 0 the black lists, 1 the white.
URLListHalf* half_of(URLBlackWhiteLists* base, ULONG value) { return value == 0 ? &base->black : &base->white; }

// The loader: fills the value's half with the lists of the blob.
NTSTATUS load_lists(PVOID body, ULONG value, PVOID blob, ULONG64 blob_size) {
  URLListHalf* half = half_of(static_cast<URLBlackWhiteLists*>(body), value);
  RecordCollection collection = {nullptr, nullptr, 0, STATUS_SUCCESS};
  NTSTATUS status =
      SD87_DeserializeAndReport(SD87_CONTAINER_URL_LISTS, blob, blob_size, read_record, &collection, nullptr);
  // When the walk failed because of an allocation in collect_record, that allocation's status is
  // returned instead of the walk's.
  if (!NT_SUCCESS(status) && !NT_SUCCESS(collection.failure)) status = collection.failure;
  // Lists are built in blob order after the walk, and building stops at the first failure; the
  // arrays are freed in every case.
  for (ULONG i = 0; NT_SUCCESS(status) && i < collection.count; ++i) {
    URLListObject* list = nullptr;
    status = build_list(collection.records[i], collection.sizes[i], blob, &list);
    if (NT_SUCCESS(status) && list != nullptr) status = append_list(half, list);
  }
  if (collection.records != nullptr) mem_free_n(&array_alloc, collection.records);
  if (collection.sizes != nullptr) mem_free_n(&array_alloc, collection.sizes);
  return status;
}

// A new base loading one half shares the other half's lists with the current base.
NTSTATUS carry_other_half(const VOID* current, PVOID base, ULONG value) {
  // Loading black (value 0) copies the current white half into the new base's white half, and
  // loading white copies the current black half.
  const auto* from = static_cast<const URLBlackWhiteLists*>(current);
  return copy_half(value == 0 ? &from->white : &from->black,
                   half_of(static_cast<URLBlackWhiteLists*>(base), 1 - value));
}

// The URL-list byte: bit 2 the black lists, bit 1 the white, both under URLBlackWhiteLists_Enabled.
VOID snapshot_enables(const AuthModCfg* cfg, BOOLEAN* enabled) {
  const UCHAR flags = Config_IDSConfigByte(cfg, kIDSConfigURLListOffset);
  const bool on = URLBlackWhiteLists_Enabled(cfg);
  // Both bits still need the main switch: with Enabled true, 0x06 turns on both halves and 0x04
  // only the black.
  enabled[0] = on && (flags & 0x04) != 0;
  enabled[1] = on && (flags & 0x02) != 0;
}

// The current URLBlackWhiteLists: a URLBlackWhiteLists; empty until the first reload that installs one.
ContentBaseModule gModule;

}  // namespace

// The pointer names and name offsets are indexed by value, 0 black and 1 white, matching half_of
// and the enabled array.
constexpr ContentBaseDescriptor kURLBlackWhiteListsBase = {
    .early_initialize_name = "EarlyInitialize_URLBlackWhiteLists",
    .late_cleanup_name = "LateCleanup_URLBlackWhiteLists",
    .initialize_name = "Initialize_URLBlackWhiteLists",
    .cleanup_name = "Cleanup_URLBlackWhiteLists",
    .reload_name = "URLBlackWhiteLists_Reload",
    .part_name = "URLBlackWhiteLists",
    .value_count = 2,
    .pointer_names = {u"USN-ULB", u"USN-ULW"},
    .name_offsets = {offsetof(URLBlackWhiteLists, black.name), offsetof(URLBlackWhiteLists, white.name)},
    .non_paged_blob = TRUE,
    .empty_base_when_none = TRUE,
    .base_class = &base_class,
    .piece_tag = km::pool_tag("tAbU"),
    .module = &gModule,
    .load = load_lists,
    .carry_over = carry_other_half,
    .enabled = snapshot_enables,
    .hand_over = nullptr,
};

const ConfigPartHooks kURLBlackWhiteListsPart = ContentBaseEntries<kURLBlackWhiteListsBase>::kPart;

GVI_FIXED_ALLOC("tAUl", list_blocks);
GVI_FIXED_ALLOC("tAbU", base_blocks);
GVI_CONTENT_BASE(kURLBlackWhiteListsBase, kURLBlackWhiteListsPart);

// The array's order (black, then white) is the value order that load_lists and half_of use.
NTSTATUS URLBlackWhiteLists_Reload(PVOID, BOOLEAN black_enabled, BOOLEAN white_enabled) {
  const BOOLEAN enabled[] = {black_enabled, white_enabled};
  return ContentBase_Reload(&kURLBlackWhiteListsBase, enabled);
}

URLBlackWhiteLists* URLBlackWhiteLists_GetCurrent() {
  return static_cast<URLBlackWhiteLists*>(ContentBase_GetCurrent(&kURLBlackWhiteListsBase));
}

URLBlackWhiteLists* URLBlackWhiteLists_OfConfig(const AuthModCfg* cfg) {
  return static_cast<URLBlackWhiteLists*>(ContentBase_OfConfig(cfg, &kURLBlackWhiteListsPart));
}

BOOLEAN URLBlackWhiteLists_Enabled(const AuthModCfg* cfg) {
  // Byte 176 needs both bits: 0x11 turns the lists on, while 0x10 or 0x01 alone leaves them off
  // even with bit 0 of byte 155 set.
  return (Config_IDSConfigByte(cfg, kIDSConfigURLListOffset) & 0x01) != 0 &&
         (Config_IDSConfigByte(cfg, kIDSConfigHttpInspectionOffset) & 0x11) == 0x11;
}
