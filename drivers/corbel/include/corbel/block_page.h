// The HTTP block page: what the HTTP stream handler answers a blocked request with, rendered from
// the block-page base of the configuration (or the built-in page without one) through a writer of
// the caller's.
//
// Kernel mode, up to DISPATCH_LEVEL. The caller holds its own reference to the base (through its
// configuration snapshot) for as long as the rendering runs.
#pragma once

#include "common/export.h"
#include "km/types.h"

// The base object; its fields are Corbel's own.
struct HTTPBlockedPageData;

// A counted 8-bit string; empty when `length` is 0.
struct BlockedUrlPart {
  const CHAR* data;
  ULONG64 length;
};

// The blocked URL, in three parts. An empty scheme renders as "http", an empty host as "n/a".
struct BlockedUrl {
  BlockedUrlPart scheme;
  BlockedUrlPart host;
  BlockedUrlPart path;
};

// Receives the next `length` bytes of the page; a failing status ends the rendering of literals.
using BlockPageWriter = NTSTATUS (*)(PVOID context, const VOID* data, ULONG64 length);

struct AuthModCfg;

extern "C" {

// The base a configuration snapshot holds (no new reference: it lives as long as the caller's
// reference to the snapshot), or null.
DRIVER_EXPORT HTTPBlockedPageData* HTTPBlockedPageData_OfConfig(const AuthModCfg* cfg);

// TRUE for a null base or one without page fragments.
DRIVER_EXPORT BOOLEAN HTTPBlockedPageData_IsEmpty(const HTTPBlockedPageData* base);

// Writes the page for `url` through `writer`, in page order. Without a base or page fragments, the
// built-in page in one call. Returns the status of the last writer call (STATUS_SUCCESS when none
// was made); STATUS_INSUFFICIENT_RESOURCES without a work block; STATUS_INVALID_PARAMETER for a
// null URL or writer, or a URL part with a length but no data.
DRIVER_EXPORT NTSTATUS HTTPBlockedPageData_RenderPage(const HTTPBlockedPageData* base, const BlockedUrl* url,
                                                      PVOID context, BlockPageWriter writer);

}  // extern "C"
