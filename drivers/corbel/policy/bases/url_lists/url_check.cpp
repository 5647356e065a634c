// URLBlackWhiteLists_CheckURL: the search of a host's suffix entries, label keys
// and rule blocks, inflating compressed blocks into the work block's window.
//
// Kernel mode, up to DISPATCH_LEVEL. Reads only the published base the caller holds and the
// caller's private work block.

#include <algorithm>
#include <cstring>

#include "common/auto_init.h"
#include "common/bytes.h"
#include "common/memory.h"
#include "corbel/decompress.h"
#include "km/pool.h"
#include "km/status.h"
#include "sd87/record_layout.h"
#include "policy/bases/url_lists/url_lists.h"

namespace {

constexpr ULONG kInflateWindow = 4096;
// The longest rule: n = 255.
constexpr ULONG kLongestRule = 255 * 2 + 6;
// Returned by the rule scanner to end an inflation: a rule matched, or the block is malformed.
constexpr NTSTATUS kScanEnded = STATUS_UNSUCCESSFUL;

struct Text {
  const UCHAR* data;
  ULONG64 length;
};

bool ends_with(Text text, Text tail) {
  return text.length >= tail.length &&
         (tail.length == 0 || std::memcmp(text.data + text.length - tail.length, tail.data, tail.length) == 0);
}

// The text after the last ".", or the whole text without one.
Text last_label(Text text) {
  for (ULONG64 i = text.length; i > 0; --i) {
    if (text.data[i - 1] == '.') return {text.data + i, text.length - i};
  }
  return text;
}

bool has_dot(Text text) { return text.length != 0 && std::memchr(text.data, '.', text.length) != nullptr; }

// One check of one list's rule block: what a rule is tested against, the partial rule the window
// cut, and the result of the first match.
struct RuleScan {
  Text prefix;
  Text path;
  bool partial;
  bool matched;
  UCHAR result;
  ULONG held;  // bytes of the cut rule in `side`
  UCHAR side[kLongestRule];
};

// The work block of one check: the scan, the inflate window and the inflater's state.
struct CheckWork {
  RuleScan scan;
  UCHAR window[kInflateWindow];
  DecompressCtx inflater;
};

FixedAlloc work_blocks = {NonPagedPool, sizeof(CheckWork), km::pool_tag("tucc"), 0};

bool domain_matches(const RuleScan& scan, Text domain, UCHAR mode) {
  if (scan.partial && mode != 3) return false;
  if (!ends_with(scan.prefix, domain)) return false;
  const bool same = scan.prefix.length == domain.length;
  const bool below = !same && scan.prefix.data[scan.prefix.length - domain.length - 1] == '.';
  switch (mode) {
    case 0:
      return same;
    case 1:
      return same || below;
    case 2:
      return below;
    default:
      return true;
  }
}

bool path_matches(Text path, Text rule, UCHAR flags) {
  if (path.length < rule.length || (rule.length != 0 && std::memcmp(path.data, rule.data, rule.length) != 0)) {
    return false;
  }
  if ((flags & kURLRulePathAnyUnder) != 0) return true;
  const bool same = path.length == rule.length;
  if ((flags & kURLRulePathToSlash) != 0) return same || path.data[rule.length] == '/';
  return same || (rule.length == 0 && path.length == 1 && path.data[0] == '/');
}

// Tests one whole rule of `length` bytes; false ends the scan (a match, or patterns that run past
// the rule).
bool test_rule(RuleScan* scan, const UCHAR* rule, ULONG length) {
  const auto* domain_end = static_cast<const UCHAR*>(std::memchr(rule + 1, 0, length - 1));
  if (domain_end == nullptr || domain_end + 3 > rule + length) return false;
  const Text domain = {rule + 1, static_cast<ULONG64>(domain_end - rule - 1)};
  const UCHAR flags = domain_end[1];
  const UCHAR result = domain_end[2];
  const UCHAR* path_start = domain_end + 3;
  const auto* path_end =
      static_cast<const UCHAR*>(std::memchr(path_start, 0, static_cast<size_t>(rule + length - path_start)));
  if (path_end == nullptr) return false;
  if (domain_matches(*scan, domain, flags & kURLRuleDomainModeMask) &&
      path_matches(scan->path, {path_start, static_cast<ULONG64>(path_end - path_start)}, flags)) {
    scan->matched = true;
    scan->result = result;
    return false;
  }
  return true;
}

// Walks the rules of the next piece of a block's data, joining a rule the previous piece cut.
NTSTATUS scan_rules(PVOID context, PVOID data, ULONG64 length) {
  auto* scan = static_cast<RuleScan*>(context);
  const auto* bytes = static_cast<const UCHAR*>(data);
  ULONG64 at = 0;
  while (at < length) {
    if (scan->held == 0) {
      const ULONG whole = bytes[at] * 2u + 6;
      if (length - at >= whole) {
        if (!test_rule(scan, bytes + at, whole)) return kScanEnded;
        at += whole;
        continue;
      }
      scan->side[scan->held++] = bytes[at++];
    }
    const ULONG whole = scan->side[0] * 2u + 6;
    const ULONG64 take = std::min<ULONG64>(whole - scan->held, length - at);
    std::memcpy(scan->side + scan->held, bytes + at, take);
    scan->held += static_cast<ULONG>(take);
    at += take;
    if (scan->held == whole) {
      scan->held = 0;
      if (!test_rule(scan, scan->side, whole)) return kScanEnded;
    }
  }
  return STATUS_SUCCESS;
}

// Scans block `index` of the list; true on a match (its result in the scan).
bool scan_block(const URLListObject* list, ULONG index, CheckWork* work) {
  const BlobArrayElement element = ReadBlobArrayElement(list->block_table + ULONG64{index} * BLOB_ARRAY_ELEMENT_SIZE);
  if (element.length == 0) return false;
  const UCHAR* block = list->variable_part + element.offset;
  RuleScan* scan = &work->scan;
  scan->held = 0;
  scan->matched = false;
  if ((block[0] & kURLRuleBlockCompressed) == 0) {
    scan_rules(scan, const_cast<UCHAR*>(block + 1), element.length - 1);
    return scan->matched;
  }
  Decompress_InitContext(kDecompressRawDeflate, work->window, kInflateWindow, &work->inflater);
  Decompress_ProcessChunk(&work->inflater, block + 1, element.length - 1, kDecompressFinish, scan_rules, scan);
  Decompress_ClearContext(&work->inflater);
  return scan->matched;
}

// The first index in [first, first + count) of the ascending u32 keys that equals `key`, or -1.
LONG64 find_key(const UCHAR* keys, ULONG64 first, ULONG64 count, ULONG key) {
  ULONG64 low = first;
  ULONG64 high = first + count;
  while (low < high) {
    const ULONG64 middle = low + (high - low) / 2;
    if (read_le32(keys + middle * 4) < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < first + count && read_le32(keys + low * 4) == key ? static_cast<LONG64>(low) : -1;
}

// The range of the entry holding `key`, or null.
const UCHAR* find_range(const URLSuffixEntry& entry, ULONG key) {
  if (entry.range_count == 0) return nullptr;
  const UCHAR* last = entry.ranges + ULONG64{entry.range_count - 1} * kURLSuffixRangeSize;
  if (key < read_le32(entry.ranges) || key > read_le32(last + 4)) return nullptr;
  ULONG low = 0;
  ULONG high = entry.range_count;
  while (low < high) {
    const ULONG middle = low + (high - low) / 2;
    const UCHAR* range = entry.ranges + ULONG64{middle} * kURLSuffixRangeSize;
    if (key < read_le32(range)) {
      high = middle;
    } else if (key > read_le32(range + 4)) {
      low = middle + 1;
    } else {
      return range;
    }
  }
  return nullptr;
}

// The rules under one suffix entry that apply to the host; true on a match.
bool match_entry(const URLListObject* list, const URLSuffixEntry& entry, Text host, CheckWork* work) {
  const Text suffix = {entry.text, entry.length};
  // Only a whole-label suffix applies: the character in front of it must be the dot.
  if (host.length <= suffix.length || !ends_with(host, suffix) || host.data[host.length - suffix.length - 1] != '.') {
    return false;
  }
  const Text prefix = {host.data, host.length - suffix.length - 1};
  const Text label = last_label(prefix);
  work->scan.prefix = prefix;
  for (ULONG64 k = 0; k < 6 && label.length > k; ++k) {
    work->scan.partial = k != 0;
    const ULONG key = URLLabelKey(label.data + k, label.length - k);
    const UCHAR* range = find_range(entry, key);
    if (range == nullptr || find_key(list->label_keys, read_le32(range + 8), read_le32(range + 12), key) < 0) continue;
    if (scan_block(list, read_le32(range + 16), work)) return true;
  }
  return false;
}

// One pass over the lists of a half; the first match's list, or null.
const URLListObject* match_half(const URLListHalf& half, Text host, ULONG key, CheckWork* work) {
  for (ULONG l = 0; l < half.count; ++l) {
    const URLListObject* list = half.lists[l];
    LONG64 index = find_key(list->suffix_keys, 0, list->suffix_count, key);
    for (; index >= 0 && static_cast<ULONG64>(index) < list->suffix_count &&
           read_le32(list->suffix_keys + index * 4) == key;
         ++index) {
      if (match_entry(list, list->suffixes[index], host, work)) return list;
    }
  }
  return nullptr;
}

}  // namespace

GVI_FIXED_ALLOC("tucc", work_blocks);

ULONG URLBlackWhiteLists_CheckURL(const URLBlackWhiteLists* base, const STRING* host, const STRING* path, PVOID,
                                  const URLRuleInformation** information) {
  if (information != nullptr) *information = nullptr;
  if (base == nullptr || base->black.has_lists == 0 || host == nullptr) return kURLNotListed;
  const Text host_text = {reinterpret_cast<const UCHAR*>(host->Buffer), host->Length};
  if (!has_dot(host_text)) return kURLNotListed;
  const ULONG key = URLLabelKey(last_label(host_text).data, last_label(host_text).length);
  auto* work = static_cast<CheckWork*>(fixed_alloc(&work_blocks));
  // Without its work block a check answers "not listed".
  if (work == nullptr) return kURLNotListed;
  work->scan.path = path != nullptr ? Text{reinterpret_cast<const UCHAR*>(path->Buffer), path->Length} : Text{};
  ULONG answer = kURLNotListed;
  const URLListObject* black = match_half(base->black, host_text, key, work);
  if (black != nullptr) {
    if (information != nullptr && work->scan.result < black->rule_info_count) {
      *information = &black->rule_info[work->scan.result];
    }
    answer = base->white.has_lists != 0 && match_half(base->white, host_text, key, work) != nullptr
                 ? kURLBlackAndWhiteListed
                 : kURLBlackListed;
  }
  fixed_free(&work_blocks, work);
  return answer;
}
