// What the HTTP parsing's fuzz targets hold of every record and normalised text they get.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/case_tables.h"
#include "fuzz_kernel.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "trafficflt/http/http_message.h"

namespace http_fuzz {

using fuzz_kernel::require;

inline std::string_view view(PCCH text, SIZE_T length) { return {text, length}; }

// A normalised path: it starts with '/', and before its query holds no "//" and no "." or ".."
// segment.
inline void check_normalized_path(std::string_view path) {
  require(!path.empty() && path[0] == '/', "a normalised path that does not start with '/'");
  const std::string_view before_query = path.substr(0, path.find('?'));
  require(before_query.find("//") == std::string_view::npos, "a normalised path holding \"//\"");
  for (size_t start = 1; start <= before_query.size();) {
    size_t end = before_query.find('/', start);
    if (end == std::string_view::npos) end = before_query.size();
    const std::string_view segment = before_query.substr(start, end - start);
    require(segment != "." && segment != "..", "a normalised path holding a dot segment");
    start = end + 1;
  }
}

// A normalised host: lower-case all through, no user information left.
inline void check_normalized_host(std::string_view host) {
  for (char c : host) {
    require(case_table_lower_a(&g_CaseTable1251, c) == c, "a normalised host with a capital");
    require(c != '@', "a normalised host with user information");
  }
}

// A server's host: lower-case all through, ending at its first ':' (a bracketed one at its ']').
inline void check_server_host(std::string_view host) {
  for (char c : host) require(case_table_lower_a(&g_CaseTable1251, c) == c, "a server's host with a capital");
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  require(bracketed || host.find(':') == std::string_view::npos, "a server's host with a port");
}

// The record is a block of exactly its size, its slots lie inside its variable area, and the
// header text is the input's first bytes.
inline void check_slot(VarFieldRef slot, ULONG var_size) {
  require(slot.offset <= var_size && slot.length <= var_size - slot.offset, "a slot outside its record");
}

inline void check_block_size(const void* record, size_t size) {
  const auto block = km::control::pool_block_info(record);
  require(block.has_value() && block->size == size, "a record that is not a block of its exact size");
}

inline const ULONG kHeaderTag = km::pool_tag("trHH");

inline void require_nothing_held() {
  require(km::control::pool_stats(kHeaderTag).live_blocks == 0, "a 'trHH' block left behind");
}

}  // namespace http_fuzz
