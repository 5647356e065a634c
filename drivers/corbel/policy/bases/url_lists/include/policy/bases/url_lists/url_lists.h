// The URL black and white lists (module URLBlackWhiteLists): two content bases that the user-mode
// service writes next to the configuration, under the pointer values "USN-ULB" (black) and
// "USN-ULW" (white) of Corbel's Parameters key. Each is an SD87 container of list records, every
// list a pre-built index: suffix entries by label key, ranges of label keys, and blocks of rules
// that may be stored deflate-compressed. Both lists live in one reference-counted base object;
// every configuration snapshot takes a reference to the object current when it was loaded, and
// the HTTP stream handler checks each request's host and path against it.
//
// Kernel mode. Reloads at PASSIVE_LEVEL, one at a time; the current pointer is read and swapped
// under a spin lock; a published base is never changed, so checks share it by reference at up to
// DISPATCH_LEVEL (everything in it is non-paged).
#pragma once

#include "corbel/config.h"
#include "corbel/url_lists.h"
#include "km/types.h"
#include "policy/config/config_store.h"
#include "policy/config/content_base.h"
#include "sd87/record_layout.h"

// One suffix entry of a list: its text and its ranges (kURLSuffixRangeSize bytes each).
struct URLSuffixEntry {
  const UCHAR* text;
  USHORT length;
  const UCHAR* ranges;
  ULONG range_count;
};

// One usable list record: a reference-counted object (pool tag "tAUl"). Everything it points to
// lies in the blob it holds.
struct URLListObject {
  ULONG suffix_count;
  const UCHAR* suffix_keys;  // suffix_count ascending u32 keys
  URLSuffixEntry* suffixes;  // suffix_count entries
  const UCHAR* label_keys;   // u32 keys
  ULONG label_key_count;
  ULONG block_count;
  const UCHAR* block_table;    // the rule blocks' {offset, length} elements
  const UCHAR* variable_part;  // of the record; the elements' offsets count from here
  URLRuleInformation* rule_info;
  ULONG rule_info_count;
  const UCHAR* record;
  PVOID blob;  // referenced
};

// The lists of one kind and where they came from.
struct URLListHalf {
  UNICODE_STRING name;    // the registry value read; empty while the list is disabled
  URLListObject** lists;  // each referenced
  ULONG count;
  UCHAR has_lists;  // at least one list with suffix entries
};

// The base object: a reference-counted object (pool tag "tAbU").
struct URLBlackWhiteLists {
  URLListHalf black;
  URLListHalf white;
};

// Loads the black half, then (when that succeeded) the white half, each from its pointer value
// when enabled or emptied when disabled; a pointer value that still names the half's blob leaves
// it. `context` is not read. STATUS_INVALID_LEVEL above PASSIVE_LEVEL; success without a change
// in safe mode. A refused blob (STATUS_UNSUCCESSFUL, or STATUS_INVALID_PARAMETER for rule
// information outside its record) or a failed read leaves the current base whole.
NTSTATUS URLBlackWhiteLists_Reload(PVOID context, BOOLEAN black_enabled, BOOLEAN white_enabled);

// Whether a snapshot's IDSConfig turns the URL lists (and with them the block page) on: offset 155
// bit 0 with bits 0 and 4 of offset 176.
BOOLEAN URLBlackWhiteLists_Enabled(const AuthModCfg* cfg);

// The current base with a new reference (obj_release it), or null before the first reload.
URLBlackWhiteLists* URLBlackWhiteLists_GetCurrent();

// The check and the snapshot's base are exported: corbel/url_lists.h.

// The snapshot's piece: its load-finished step reloads both lists with the enable flags of the
// snapshot's IDSConfig (bytes 155 and 176) and takes a reference to the current base; the piece's
// release drops it.
extern const ConfigPartHooks kURLBlackWhiteListsPart;

// The base's descriptor: its module steps, reload and piece are the content-base module's.
extern const ContentBaseDescriptor kURLBlackWhiteListsBase;
