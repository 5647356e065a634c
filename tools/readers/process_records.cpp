/*
 * Checks a process record's bytes against its layout and copies the fields out as a
 * ProcessRecordView. read_process_record wraps the bytes in a Reader, whose check_and_fill reads
 * the fixed part first. It then checks the variable-size field and the total size against the
 * summed piece lengths, and walks the pieces in placement order to prove they lie back to back
 * from offset 0. Only after that does it decode the strings, the user SID and the group list from
 * the variable part. The first failed check comes back as text, and the view is then reset, so a
 * caller never sees a half-filled record.
 */
#include "readers/process_records.h"

#include <array>
#include <utility>

#include "corbel/kmtoum.h"
#include "corbel/process_notify_record.h"

namespace process_record_reading {
namespace {

// Little-endian whatever the host's order; the caller must make sure four bytes are there.
uint32_t le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

uint64_t le64(const uint8_t* at) { return le32(at) | static_cast<uint64_t>(le32(at + 4)) << 32; }

// `name` only feeds the error texts.
struct PieceField {
  const char* name;
  size_t at;  // of its {length, offset}; the group list's {total size, index offset} likewise
};

// The eight pieces in the order the builder places them.
constexpr std::array<PieceField, 8> kPlacementOrder = {{
    {"image path", offsetof(ProcessNotifyRecord, image_path)},
    {"user SID", offsetof(ProcessNotifyRecord, user_sid)},
    {"group list", offsetof(ProcessNotifyRecord, groups)},
    {"logon user name", offsetof(ProcessNotifyRecord, logon_user_name)},
    {"command line", offsetof(ProcessNotifyRecord, command_line)},
    {"user image path", offsetof(ProcessNotifyRecord, user_image_path)},
    {"DOS image name", offsetof(ProcessNotifyRecord, dos_image_name)},
    {"normalized path", offsetof(ProcessNotifyRecord, normalized_path)},
}};
// group_list reads the list's total size and index offset, and the placement walk reads them as a
// piece's {length, offset}, so both must sit at 0 and 4.
static_assert(offsetof(ProcessNotifyGroupList, total_size) == 0 && offsetof(ProcessNotifyGroupList, index_offset) == 4);

class Reader {
 public:
  Reader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  ProcessRecordReading read() {
    ProcessRecordReading reading;
    reading.error = check_and_fill(&reading.record);
    // A failed reading hands back a default view rather than the fields filled before the broken
    // rule.
    if (!reading.ok()) reading.record = ProcessRecordView{};
    return reading;
  }

 private:
  std::string check_and_fill(ProcessRecordView* view) {
    // Checked before any read, so the header and fixed-field reads below stay inside the bytes.
    if (size_ < kProcessNotifyRecordMinSize) {
      return "record of " + std::to_string(size_) + " bytes, under " + std::to_string(kProcessNotifyRecordMinSize);
    }
    view->size = le32(bytes_ + offsetof(KmToUmMessageHeader, size));
    view->type = le32(bytes_ + offsetof(KmToUmMessageHeader, type));
    if (view->size != size_) {
      return "size field " + std::to_string(view->size) + " for " + std::to_string(size_) + " bytes";
    }
    if (view->type != KMTOUM_MSG_PROCESS_RECORD) return "message type " + std::to_string(view->type);
    for (size_t i = 0; i < sizeof(KmToUmMessageHeader::zero); ++i) {
      if (bytes_[offsetof(KmToUmMessageHeader, zero) + i] != 0) return "header byte " + std::to_string(8 + i) + " set";
    }
    view->flags = le32(bytes_ + offsetof(ProcessNotifyRecord, flags));
    view->running = bytes_[offsetof(ProcessNotifyRecord, running)];
    view->pid = le32(bytes_ + offsetof(ProcessNotifyRecord, pid));
    view->parent_pid = le32(bytes_ + offsetof(ProcessNotifyRecord, parent_pid));
    view->unique_pid = le64(bytes_ + offsetof(ProcessNotifyRecord, unique_pid));
    view->parent_unique_pid = le64(bytes_ + offsetof(ProcessNotifyRecord, parent_unique_pid));
    view->exit_status = static_cast<int32_t>(le32(bytes_ + offsetof(ProcessNotifyRecord, exit_status)));
    const uint8_t* session = bytes_ + offsetof(ProcessNotifyRecord, session);
    view->session = SessionIdentity{le32(session), le32(session + 4), le32(session + 8)};
    view->variable_size = le32(bytes_ + offsetof(ProcessNotifyRecord, variable_size));

    // Summed in 64 bits so that eight 32-bit lengths cannot wrap.
    uint64_t lengths = 0;
    for (const PieceField& piece : kPlacementOrder) lengths += le32(bytes_ + piece.at);
    // An all-absent record still counts a variable part of 1: every length 0 gives an expected
    // size of 1, and a record of sizeof(ProcessNotifyRecord) + 1 bytes.
    const uint64_t expected_variable_size = lengths > 1 ? lengths : 1;
    if (view->variable_size != expected_variable_size) {
      return "variable-size field " + std::to_string(view->variable_size) + ", the lengths sum to " +
             std::to_string(lengths);
    }
    // Together with the placement walk this keeps every present piece inside the variable part.
    // For example, an image path of 10 bytes at 0 and a user SID of 16 at 10 need a variable size
    // of 26.
    if (size_ != sizeof(ProcessNotifyRecord) + expected_variable_size) {
      return "record of " + std::to_string(size_) + " bytes for a variable part of " +
             std::to_string(expected_variable_size);
    }

    // Set only after the checks above; string_piece, sid and group_list index it with no bounds
    // checks of their own and rely on them.
    variable_ = bytes_ + sizeof(ProcessNotifyRecord);
    uint64_t next = 0;
    for (const PieceField& piece : kPlacementOrder) {
      const uint32_t length = le32(bytes_ + piece.at);
      const uint32_t offset = le32(bytes_ + piece.at + 4);
      if (length == 0) {
        if (offset != 0) return std::string(piece.name) + ": absent with offset " + std::to_string(offset);
        continue;
      }
      if (offset != next) {
        return std::string(piece.name) + ": at " + std::to_string(offset) + ", expected " + std::to_string(next);
      }
      next += length;
    }

    // Decoding runs in this order rather than placement order, and the first error in this order
    // is the one reported.
    std::string error = string_piece("image path", offsetof(ProcessNotifyRecord, image_path), &view->image_path);
    if (error.empty()) {
      error = string_piece("DOS image name", offsetof(ProcessNotifyRecord, dos_image_name), &view->dos_image_name);
    }
    if (error.empty()) {
      error = string_piece("user image path", offsetof(ProcessNotifyRecord, user_image_path), &view->user_image_path);
    }
    if (error.empty()) {
      error = string_piece("command line", offsetof(ProcessNotifyRecord, command_line), &view->command_line);
    }
    if (error.empty()) {
      error = string_piece("normalized path", offsetof(ProcessNotifyRecord, normalized_path), &view->normalized_path);
    }
    if (error.empty()) {
      error = string_piece("logon user name", offsetof(ProcessNotifyRecord, logon_user_name), &view->logon_user_name);
    }
    if (error.empty()) {
      const uint32_t length = le32(bytes_ + offsetof(ProcessNotifyRecord, user_sid));
      const uint32_t offset = le32(bytes_ + offsetof(ProcessNotifyRecord, user_sid) + 4);
      if (length != 0) error = sid("user SID", offset, length, &view->user_sid);
    }
    if (error.empty()) error = group_list(&view->group_sids);
    return error;
  }

  std::string string_piece(const char* name, size_t at, std::u16string* out) {
    const uint32_t length = le32(bytes_ + at);
    const uint32_t offset = le32(bytes_ + at + 4);
    // UTF-16 units are two bytes each, so an odd length cannot hold whole units; each unit is read
    // little-endian.
    if (length % 2 != 0) return std::string(name) + ": odd length " + std::to_string(length);
    out->resize(length / 2);
    for (uint32_t i = 0; i < length / 2; ++i) {
      (*out)[i] = static_cast<char16_t>(variable_[offset + 2 * i] | variable_[offset + 2 * i + 1] << 8);
    }
    return {};
  }

  // A binary SID at `offset` of the variable part (already known to lie inside it).
  std::string sid(const std::string& name, uint64_t offset, uint32_t length, Bytes* out) {
    // The head is 8 bytes (revision, sub-authority count, 6-byte authority), then 4 bytes per
    // sub-authority: a count of 2 needs exactly 16 bytes.
    if (length < 8) return name + ": " + std::to_string(length) + " bytes, under a SID's head";
    const uint8_t* at = variable_ + offset;
    if (at[0] != 1) return name + ": revision " + std::to_string(at[0]);
    if (length != 8 + 4u * at[1]) {
      return name + ": " + std::to_string(length) + " bytes for " + std::to_string(at[1]) + " sub-authorities";
    }
    out->assign(at, at + length);
    return {};
  }

  std::string group_list(std::vector<Bytes>* out) {
    const uint8_t* list = bytes_ + offsetof(ProcessNotifyRecord, groups);
    const uint32_t total = le32(list + offsetof(ProcessNotifyGroupList, total_size));
    const uint32_t index = le32(list + offsetof(ProcessNotifyGroupList, index_offset));
    const uint32_t count = le32(list + offsetof(ProcessNotifyGroupList, count));
    // A total of 0 means the process has no group list, which is only consistent with a count of
    // 0.
    if (total == 0) {
      if (count != 0) return "group list: empty with count " + std::to_string(count);
      return {};
    }
    // Each index entry takes 8 bytes, so a count of 2 needs a 16-byte index and puts the first SID
    // at index + 16.
    const uint64_t index_size = uint64_t{8} * count;
    if (index_size > total) return "group list: an index of " + std::to_string(count) + " entries past its end";
    uint64_t next = index + index_size;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = variable_ + index + 8 * i;
      const uint32_t offset = le32(entry + offsetof(ProcessNotifyGroupIndexEntry, offset));
      const uint32_t length = le32(entry + offsetof(ProcessNotifyGroupIndexEntry, length));
      const std::string name = "group SID " + std::to_string(i);
      if (offset != next) return name + ": at " + std::to_string(offset) + ", expected " + std::to_string(next);
      // Summed in 64 bits so that a large offset and length cannot wrap past the check.
      if (uint64_t{offset} + length > uint64_t{index} + total) return name + ": past the group list";
      Bytes group;
      std::string error = sid(name, offset, length, &group);
      if (!error.empty()) return error;
      out->push_back(std::move(group));
      next += length;
    }
    // The SIDs must fill the list exactly; any bytes left after the last one are reported.
    if (next != uint64_t{index} + total) return "group list: " + std::to_string(index + total - next) + " bytes unused";
    return {};
  }

  const uint8_t* bytes_;
  size_t size_;
  const uint8_t* variable_ = nullptr;
};

}  // namespace

ProcessRecordReading read_process_record(const void* bytes, size_t size) {
  return Reader(static_cast<const uint8_t*>(bytes), size).read();
}

std::string sid_text(const Bytes& sid) {
  // Anything shorter than a SID's 8-byte head cannot be formatted.
  if (sid.size() < 8) return "(not a SID)";
  uint64_t authority = 0;
  // The authority is 6 bytes big-endian, while the sub-authorities after it are little-endian
  // u32s. For example, 01 01 00 00 00 00 00 05 12 00 00 00 prints as S-1-5-18.
  for (size_t i = 2; i < 8; ++i) authority = authority << 8 | sid[i];
  std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(authority);
  // The count byte sid[1] is not consulted: every whole 4-byte group is printed, and a trailing
  // partial group is dropped.
  for (size_t at = 8; at + 4 <= sid.size(); at += 4) text += "-" + std::to_string(le32(sid.data() + at));
  return text;
}

}  // namespace process_record_reading
