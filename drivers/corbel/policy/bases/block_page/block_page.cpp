// HTTPBlockedPageData: the block page base, its loader and its content-base descriptor. The module
// steps, the reload and the snapshot's piece are the content-base module's
// (policy/config/content_base.h).
//
// Kernel mode. The loader at PASSIVE_LEVEL under the reload lock. A base and its blob live in
// non-paged memory, so the last reference may go at up to DISPATCH_LEVEL (a snapshot destroyed
// there).

#include "policy/bases/block_page/block_page.h"

#include <cstddef>

#include "common/memory.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "km/status.h"
#include "policy/bases/url_lists/url_lists.h"
#include "policy/config/sd87_report.h"

namespace {

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(HTTPBlockedPageData), km::pool_tag("tAhb"),
                          kFixedAllocZero};
const VarAlloc fragment_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAhb"), NormalPoolPriority, 0};

// The current HTTPBlockedPageData: an HTTPBlockedPageData; empty until the first reload that installs one.
ContentBaseModule gModule;

VOID destruct_base(PVOID body) {
  auto* base = static_cast<HTTPBlockedPageData*>(body);
  for (BlockPageFragments& list : base->lists) {
    if (list.items != nullptr) mem_free_n(&fragment_alloc, list.items);
  }
  ustr_free(&base->name);
  obj_release(base->blob);
}

const ObjClass base_class = {kObjClassSignature, nullptr, destruct_base, obj_free_fixed, &base_blocks, nullptr};

// The page record a walk found: the last one of the blob.
struct FoundRecord {
  const UCHAR* payload;
  ULONG64 size;
};

// The walk's handler: only page records, each validated.
BOOLEAN read_record(UCHAR type, const UCHAR* payload, ULONG64 size, PVOID context) {
  if (type != HTTP_BLOCK_PAGE_RECORD || !RecordLayout_Validate(payload, size, &kLayoutHTTPBlockPage)) return FALSE;
  *static_cast<FoundRecord*>(context) = {payload, size};
  return TRUE;
}

// One fragment list of a validated record: every element with at least its flags byte, in order.
NTSTATUS read_list(const UCHAR* record, ULONG64 size, ULONG ref_offset, BlockPageFragments* list) {
  BlobArrayRef array = {};
  if (!RecordLayout_GetArray(record, size, &kLayoutHTTPBlockPage, ref_offset, &array)) return STATUS_UNSUCCESSFUL;
  if (array.count == 0) return STATUS_SUCCESS;
  PVOID block = nullptr;
  NTSTATUS status = mem_alloc_n(&fragment_alloc, SIZE_T{array.count} * sizeof(BlockPageFragment), &block);
  if (!NT_SUCCESS(status)) return status;
  list->items = static_cast<BlockPageFragment*>(block);
  for (ULONG n = 0; n < array.count; ++n) {
    const UCHAR* item = nullptr;
    ULONG length = 0;
    if (!RecordLayout_GetArrayItem(record, size, &kLayoutHTTPBlockPage, ref_offset, n, &item, &length)) {
      return STATUS_UNSUCCESSFUL;
    }
    if (length == 0) continue;
    list->items[list->count++] = {item[0], item + 1, ULONG64{length} - 1};
  }
  return STATUS_SUCCESS;
}

// The loader: the base keeps the blob and the fragment lists of its last page record.
NTSTATUS load_page(PVOID body, ULONG, PVOID blob, ULONG64 blob_size) {
  auto* base = static_cast<HTTPBlockedPageData*>(body);
  obj_addref(blob);
  base->blob = blob;
  FoundRecord found = {};
  NTSTATUS status =
      SD87_DeserializeAndReport(SD87_CONTAINER_HTTP_BLOCK_PAGE, blob, blob_size, read_record, &found, nullptr);
  base->record = found.payload;
  for (ULONG n = 0; NT_SUCCESS(status) && found.payload != nullptr && n < kHTTPBlockPageLists; ++n) {
    status = read_list(found.payload, found.size, kHTTPBlockPageListRefs[n], &base->lists[n]);
  }
  return status;
}

// The page serves the URL lists: it loads as they are turned on.
VOID snapshot_enables(const AuthModCfg* cfg, BOOLEAN* enabled) { enabled[0] = URLBlackWhiteLists_Enabled(cfg); }

}  // namespace

constexpr ContentBaseDescriptor kHTTPBlockedPageDataBase = {
    .early_initialize_name = "EarlyInitialize_HTTPBlockedPageData",
    .late_cleanup_name = "LateCleanup_HTTPBlockedPageData",
    .initialize_name = "Initialize_HTTPBlockedPageData",
    .cleanup_name = "Cleanup_HTTPBlockedPageData",
    .reload_name = "HTTPBlockedPageData_Reload",
    .part_name = "HTTPBlockedPageData",
    .value_count = 1,
    .pointer_names = {u"USN-HTTPBP"},
    .name_offsets = {offsetof(HTTPBlockedPageData, name)},
    .non_paged_blob = TRUE,
    .empty_base_when_none = TRUE,
    .base_class = &base_class,
    .piece_tag = km::pool_tag("tAhb"),
    .module = &gModule,
    .load = load_page,
    .carry_over = nullptr,
    .enabled = snapshot_enables,
    .hand_over = nullptr,
};

const ConfigPartHooks kHTTPBlockedPagePart = ContentBaseEntries<kHTTPBlockedPageDataBase>::kPart;

GVI_FIXED_ALLOC("tAhb", base_blocks);
GVI_CONTENT_BASE(kHTTPBlockedPageDataBase, kHTTPBlockedPagePart);

NTSTATUS HTTPBlockedPageData_Reload(PVOID, BOOLEAN enabled) {
  return ContentBase_Reload(&kHTTPBlockedPageDataBase, &enabled);
}

HTTPBlockedPageData* HTTPBlockedPageData_GetCurrent() {
  return static_cast<HTTPBlockedPageData*>(ContentBase_GetCurrent(&kHTTPBlockedPageDataBase));
}

extern "C" HTTPBlockedPageData* HTTPBlockedPageData_OfConfig(const AuthModCfg* cfg) {
  return static_cast<HTTPBlockedPageData*>(ContentBase_OfConfig(cfg, &kHTTPBlockedPagePart));
}
