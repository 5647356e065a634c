// The HTTP block page base (module HTTPBlockedPageData): the page template that the outside
// service writes as an SD87 blob ("USN-HTTPBP"), kept as a reference-counted object that every
// configuration snapshot references, and its rendering (corbel/block_page.h).
//
// Kernel mode. Reloads at PASSIVE_LEVEL, one at a time; the current base is read and replaced under
// the module's spin lock, so a reference to it may be taken at up to DISPATCH_LEVEL. A base is
// immutable once made.
#pragma once

#include "corbel/block_page.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "policy/config/content_base.h"
#include "sd87/record_layout.h"

// One fragment of a page list: its flags byte and the data after it, inside the base's blob.
struct BlockPageFragment {
  ULONG flags;
  const UCHAR* data;
  ULONG64 length;
};

struct BlockPageFragments {
  BlockPageFragment* items;  // "tAhb", non-paged; null when the list is empty
  ULONG64 count;
};

// A loaded base: a reference-counted object of the fixed-size class "tAhb". An empty base has no
// blob, no record and no fragments.
struct HTTPBlockedPageData {
  UNICODE_STRING name;                            // the registry value read; empty for an empty base
  BlockPageFragments lists[kHTTPBlockPageLists];  // the page first; the other two are carried
  const UCHAR* record;                            // the type-48 record used, inside the blob
  PVOID blob;                                     // referenced, non-paged
};

// Reloads the base. Enabled: reads the blob the pointer value "USN-HTTPBP" names, unless it still
// names the current base's value; a blob that is refused leaves the current base in place and
// gives STATUS_UNSUCCESSFUL. Disabled: replaces the current base with an empty one unless it is
// empty already. STATUS_INVALID_LEVEL above PASSIVE_LEVEL; STATUS_SUCCESS with nothing done in
// safe mode; a registry or allocation status otherwise. The first argument is not used.
NTSTATUS HTTPBlockedPageData_Reload(PVOID, BOOLEAN enabled);

// The current base with a new reference (obj_release it), or null when there is none.
HTTPBlockedPageData* HTTPBlockedPageData_GetCurrent();

// The block-page share of every snapshot's external objects: reloads the base as the snapshot's
// IDSConfig enables the URL lists and keeps a reference to the current base.
extern const ConfigPartHooks kHTTPBlockedPagePart;

// The base's descriptor: its module steps, reload and piece are the content-base module's.
extern const ContentBaseDescriptor kHTTPBlockedPageDataBase;
