// A reader of process records (corbel/process_notify_record.h) for tests and the doubles that
// print what Corbel sends: it holds the bytes to the layout readers rely on and hands the pieces
// out as values.
//
// Checked: the header's size and type, the variable-size field (max(V, 1), V the eight lengths
// summed), every present piece inside the variable part, the pieces back to back from offset 0 in
// the builder's order (image path, user SID, group SIDs, logon user name, command line, user image
// path, DOS image name, normalized path), absent pieces as length 0 and offset 0, strings of whole
// UTF-16 units, SIDs whose length is that of their sub-authorities, and the group list: its index
// first, then each entry's SID inside the list, back to back in index order, filling it.
//
// Ordinary C++: values and std::vector; the first broken rule comes back as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corbel/session_identity.h"

namespace process_record_reading {

using Bytes = std::vector<uint8_t>;

struct ProcessRecordView {
  uint32_t size = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint8_t running = 0;
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  uint64_t unique_pid = 0;
  uint64_t parent_unique_pid = 0;
  int32_t exit_status = 0;
  SessionIdentity session{};
  uint32_t variable_size = 0;
  std::u16string image_path;
  std::u16string dos_image_name;
  std::u16string user_image_path;
  std::u16string command_line;
  std::u16string normalized_path;
  Bytes user_sid;
  std::vector<Bytes> group_sids;  // in index order
  std::u16string logon_user_name;
};

// The record, or in `error` the first rule the bytes break (empty when they keep every rule).
struct ProcessRecordReading {
  std::string error;
  ProcessRecordView record;

  bool ok() const { return error.empty(); }
};

ProcessRecordReading read_process_record(const void* bytes, size_t size);

// The text of a binary SID ("S-1-5-18"), for messages and prints.
std::string sid_text(const Bytes& sid);

}  // namespace process_record_reading
