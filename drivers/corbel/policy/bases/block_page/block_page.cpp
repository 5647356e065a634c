// HTTPBlockedPageData: the block page base, its reload from the registry, its module steps and
// the snapshot's piece.
//
// Kernel mode. The reload at PASSIVE_LEVEL under the reload lock; the current pointer under its
// holder's spin lock. A base and its blob live in non-paged memory, so the last reference may go
// at up to DISPATCH_LEVEL (a snapshot destroyed there).

#include "block_page.h"

#include "common/auto_init.h"
#include "common/current_obj.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "common/string_buffers.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/system.h"
#include "policy/bases/url_lists/url_lists.h"
#include "policy/config/content_base.h"
#include "policy/config/sd87_report.h"

namespace {

constexpr WCHAR kPointerName[] = u"USN-HTTPBP";

FixedAlloc base_blocks = {NonPagedPool, sizeof(ObjHeader) + sizeof(HTTPBlockedPageData), km::pool_tag("tAhb"),
                          kFixedAllocZero};
const VarAlloc fragment_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAhb"), NormalPoolPriority, 0};
const VarAlloc piece_alloc = {kVarAllocDefaultNonPaged, km::pool_tag("tAhb"), NormalPoolPriority, 0};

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

// Steps 2 to 5 of the load, with `current` referenced by the caller.
NTSTATUS load_over(const HTTPBlockedPageData* current, BOOLEAN enabled) {
  PVOID blob = nullptr;
  ULONG64 blob_size = 0;
  UNICODE_STRING name = {};
  BOOLEAN changed = FALSE;
  NTSTATUS status = Config_ReadBaseBlob(TRUE, kPointerName, current != nullptr ? &current->name : nullptr, enabled,
                                        &blob, &blob_size, &name, &changed);
  if (!NT_SUCCESS(status) || !changed) return status;

  PVOID body = nullptr;
  status = obj_create(&base_class, &body);
  if (!NT_SUCCESS(status)) {
    obj_release(blob);
    ustr_free(&name);
    return status;
  }
  auto* base = static_cast<HTTPBlockedPageData*>(body);
  base->blob = blob;
  base->name = name;
  FoundRecord found = {};
  if (blob != nullptr) {
    status = SD87_DeserializeAndReport(SD87_CONTAINER_HTTP_BLOCK_PAGE, blob, blob_size, read_record, &found, nullptr);
  }
  base->record = found.payload;
  for (ULONG n = 0; NT_SUCCESS(status) && found.payload != nullptr && n < kHTTPBlockPageLists; ++n) {
    status = read_list(found.payload, found.size, kHTTPBlockPageListRefs[n], &base->lists[n]);
  }
  if (!NT_SUCCESS(status)) {
    obj_release(base);
    return status;
  }
  obj_release(current_obj_exchange(&gModule.current, base));
  return STATUS_SUCCESS;
}

// ---- The snapshot's piece

struct BlockPagePiece {
  HTTPBlockedPageData* base;
};

NTSTATUS create_piece(AuthModCfg*, PVOID* piece) { return Config_CreateReferencePiece(&piece_alloc, piece); }

VOID destroy_piece(AuthModCfg*, PVOID piece) { Config_DestroyReferencePiece(&piece_alloc, piece); }

// A failed reload keeps whatever base is current (the reload logs it) and never fails the load.
NTSTATUS load_finished(AuthModCfg* cfg, PVOID piece) {
  HTTPBlockedPageData_Reload(nullptr, URLBlackWhiteLists_Enabled(cfg));
  Config_ContentBaseHoldCurrent(&gModule, piece);
  return STATUS_SUCCESS;
}

// ---- Module entries

NTSTATUS EarlyInitialize_HTTPBlockedPageData() {
  Config_ContentBaseEarlyInit(&gModule);
  return STATUS_SUCCESS;
}

VOID LateCleanup_HTTPBlockedPageData() { Config_ContentBaseLateCleanup(&gModule); }

NTSTATUS Initialize_HTTPBlockedPageData() {
  if (Config_ContentBaseHasCurrent(&gModule)) return STATUS_SUCCESS;
  return HTTPBlockedPageData_Reload(nullptr, FALSE);
}

// Nothing to undo: the base lives until the late clean-up.
VOID Cleanup_HTTPBlockedPageData() {}

}  // namespace

GVI_FIXED_ALLOC("tAhb", base_blocks);
GVI_MODULE("EarlyInitialize_HTTPBlockedPageData", nullptr, EarlyInitialize_HTTPBlockedPageData,
           "LateCleanup_HTTPBlockedPageData", LateCleanup_HTTPBlockedPageData);
GVI_MODULE("Initialize_HTTPBlockedPageData", nullptr, Initialize_HTTPBlockedPageData, "Cleanup_HTTPBlockedPageData",
           Cleanup_HTTPBlockedPageData);

const ConfigPartHooks kHTTPBlockedPagePart = {0, create_piece, destroy_piece, nullptr, load_finished, nullptr, nullptr};

GVI_CONFIG_PART("HTTPBlockedPageData", kHTTPBlockedPagePart);

NTSTATUS HTTPBlockedPageData_Reload(PVOID, BOOLEAN enabled) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
  if (*InitSafeBootMode != 0) {
    LOG_INFO("We are in safe mode => all rules are turned off");
    return STATUS_SUCCESS;
  }
  recursive_waitlock_acquire(&gModule.reload_lock);
  HTTPBlockedPageData* current = HTTPBlockedPageData_GetCurrent();
  NTSTATUS status = load_over(current, enabled);
  // The reference to the base the load started from goes on every path.
  obj_release(current);
  recursive_waitlock_release(&gModule.reload_lock);
  if (!NT_SUCCESS(status)) LOG_FAILED("HTTPBlockedPageData_Reload", status);
  return status;
}

HTTPBlockedPageData* HTTPBlockedPageData_GetCurrent() {
  return static_cast<HTTPBlockedPageData*>(current_obj_get_referenced(&gModule.current));
}

extern "C" HTTPBlockedPageData* HTTPBlockedPageData_OfConfig(const AuthModCfg* cfg) {
  const auto* piece = static_cast<const BlockPagePiece*>(Config_GetPart(cfg, &kHTTPBlockedPagePart));
  return piece == nullptr ? nullptr : piece->base;
}
