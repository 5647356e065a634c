/*
 * Draws every handle value from one counter, and builds um::control's listing and closing of what
 * is still open from each table's part, in a fixed order.
 */
#include "um/control/handles.h"

#include <atomic>

#include "handle_table.h"

namespace um {

ULONG_PTR next_handle_value() {
  // Atomic and starting at 0x100 with steps of 4, so 0x100, 0x104, 0x108 go to different callers
  // and the value stays off zero until wraparound.
  static std::atomic<ULONG_PTR> next{0x100};
  return next.fetch_add(4);
}

}  // namespace um

namespace um::control {

std::vector<std::string> describe_open_handles() {
  std::vector<std::string> lines = describe_open_keys();
  for (std::string& line : describe_open_files()) lines.push_back(std::move(line));
  for (std::string& line : describe_message_resources()) lines.push_back(std::move(line));
  return lines;
}

void close_all_handles() {
  close_open_keys();
  close_open_files();
  free_message_resources();
}

}  // namespace um::control
