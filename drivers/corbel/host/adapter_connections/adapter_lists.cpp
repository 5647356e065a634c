// The adapter lists of Corbel's Parameters key, which take adapters out of traffic filtration:
// "AdapterListExclude" and "AdapterListInclude" (braced GUIDs separated by ";") and, when both or
// neither are there, "AdapterListPriority" (1: include mode). Read once at start; a value that
// cannot be read counts as absent and leaves exclude mode.
//
// Kernel mode: the module step at PASSIVE_LEVEL; the question at any IRQL up to DISPATCH_LEVEL,
// reading what only the module's start and stop write.

#include "adapter_connections_internal.h"
#include "common/auto_init.h"
#include "common/memory.h"
#include "common/registry_helpers.h"
#include "common/split.h"
#include "common/string_buffers.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

struct AdapterGuidList {
  UCHAR present;  // the value existed and was read
  GUID* guids;    // from "tban"
  ULONG64 count;
};

constexpr ULONG kIncludeMode = 1;

AdapterGuidList gIncludeList;
AdapterGuidList gExcludeList;
ULONG AdapterListMode;  // kIncludeMode, or any other value for exclude mode

VOID clear_list(AdapterGuidList* list) {
  if (list->guids != nullptr) mem_free_n(&gTbanAlloc, list->guids);
  *list = AdapterGuidList{};
}

// The GUIDs of the list's text; pieces that are not braced GUIDs are skipped.
NTSTATUS parse_list(UNICODE_STRING text, AdapterGuidList* list) {
  // A stored terminating zero is no part of the last piece.
  while (text.Length >= sizeof(WCHAR) && text.Buffer[text.Length / sizeof(WCHAR) - 1] == u'\0') {
    text.Length = static_cast<USHORT>(text.Length - sizeof(WCHAR));
  }
  ULONG count = 0;
  PUNICODE_STRING pieces = nullptr;
  NTSTATUS status = ustr_split_by_semicolon(&text, &count, &pieces);
  if (!NT_SUCCESS(status)) return status;
  PVOID guids = nullptr;
  status = mem_alloc_n(&gTbanAlloc, count * sizeof(GUID), &guids);
  if (NT_SUCCESS(status)) {
    list->guids = static_cast<GUID*>(guids);
    for (ULONG i = 0; i < count; ++i) {
      if (NT_SUCCESS(RtlGUIDFromString(&pieces[i], &list->guids[list->count]))) ++list->count;
    }
  }
  mem_free_n(&gTbanAlloc, pieces);
  return status;
}

// A missing value leaves the list absent: success.
NTSTATUS read_list(HANDLE key, PCWSTR value_name, AdapterGuidList* list) {
  UNICODE_STRING text{};
  NTSTATUS status = RegQueryStringValue(key, value_name, &text);
  if (status == STATUS_SUCCESS) {
    status = parse_list(text, list);
    if (NT_SUCCESS(status)) {
      list->present = 1;
    } else {
      clear_list(list);
    }
  }
  ustr_free(&text);
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

VOID read_lists(PUNICODE_STRING registry_path) {
  UNICODE_STRING parameters{};
  if (!NT_SUCCESS(BuildParametersKeyPath(registry_path, &parameters))) return;
  HANDLE key = nullptr;
  const NTSTATUS opened = RegOpenKeyRead(&key, &parameters);
  ustr_free(&parameters);
  if (!NT_SUCCESS(opened)) return;
  if (NT_SUCCESS(read_list(key, u"AdapterListExclude", &gExcludeList)) &&
      NT_SUCCESS(read_list(key, u"AdapterListInclude", &gIncludeList))) {
    if (gIncludeList.present != gExcludeList.present) {
      AdapterListMode = gIncludeList.present ? kIncludeMode : 0;
    } else {
      RegQueryDwordValue(key, u"AdapterListPriority", &AdapterListMode);  // 0 when missing or unusable
    }
  }
  ZwClose(key);
}

bool holds(const AdapterGuidList& list, const GUID& guid) {
  for (ULONG64 i = 0; i < list.count; ++i) {
    if (RtlEqualMemory(&list.guids[i], &guid, sizeof guid)) return true;
  }
  return false;
}

VOID Cleanup_AdapterIncludeExcludeLists() {
  clear_list(&gIncludeList);
  clear_list(&gExcludeList);
  AdapterListMode = 0;
}

// Never fails the start: what cannot be read leaves exclude mode with what was read before it.
NTSTATUS Initialize_AdapterIncludeExcludeLists(PVOID argument) {
  Cleanup_AdapterIncludeExcludeLists();
  auto* arguments = static_cast<AutoInitArgs*>(argument);
  if (arguments != nullptr) read_lists(arguments->registry_path);
  return STATUS_SUCCESS;
}

}  // namespace

GVI_MODULE("Initialize_AdapterIncludeExcludeLists", Initialize_AdapterIncludeExcludeLists, nullptr,
           "Cleanup_AdapterIncludeExcludeLists", Cleanup_AdapterIncludeExcludeLists);

extern "C" BOOLEAN AdapterConnInfo_IsAdapterExcluded(const AdapterConnInfo* info) {
  if (info == nullptr) return FALSE;
  if (AdapterListMode == kIncludeMode) return !holds(gIncludeList, info->connection_guid);
  return holds(gExcludeList, info->connection_guid);
}
