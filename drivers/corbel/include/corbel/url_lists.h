// Corbel's exports of the URL black and white lists: the check of a host and path against the base
// a configuration snapshot holds (the HTTP stream handler's question), and that base.
//
// Kernel mode. The check at up to DISPATCH_LEVEL, on the caller's reference to the snapshot.
#pragma once

#include "common/export.h"
#include "km/types.h"

struct AuthModCfg;
struct URLBlackWhiteLists;

// What a rule's result index names: the list's name and two texts, each counted (at most 65535).
struct URLRuleInformation {
  const UCHAR* list_name;  // UTF-16, unaligned, without a trailing zero unit
  USHORT list_name_bytes;
  const UCHAR* text1;
  USHORT text1_length;
  const UCHAR* text2;
  USHORT text2_length;
};

// The answers of a check; the caller blocks on bit 0.
constexpr ULONG kURLNotListed = 0;
constexpr ULONG kURLBlackListed = 3;
constexpr ULONG kURLBlackAndWhiteListed = 6;

extern "C" {

// Whether host and path are black-listed (kURLBlackListed), black-listed and let through by a
// white list (kURLBlackAndWhiteListed), or neither (kURLNotListed). *information gets the black
// match's rule information (null when its index is out of range, or without a match). `unused` is
// not read. Up to DISPATCH_LEVEL; never fails: what cannot be checked is not listed.
DRIVER_EXPORT ULONG URLBlackWhiteLists_CheckURL(const URLBlackWhiteLists* base, const STRING* host, const STRING* path,
                                                PVOID unused, const URLRuleInformation** information);

// The base a snapshot took, or null.
DRIVER_EXPORT URLBlackWhiteLists* URLBlackWhiteLists_OfConfig(const AuthModCfg* cfg);

}  // extern "C"
