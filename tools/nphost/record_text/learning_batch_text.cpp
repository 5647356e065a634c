// nphost: a learning-mode batch as text. See learning_batch_text.h.

#include "record_text/learning_batch_text.h"

#include <cstdio>
#include <cstring>

#include "corbel/kmtoum.h"
#include "corbel/learning_mode.h"
#include "record_text/endpoint_text.h"

namespace nphost {
namespace {

// The batch's count follows the message head; the records follow the count.
constexpr size_t kCountOffset = sizeof(KmToUmMessageHeader);
// With the head and the count taken off, the bytes left divide into 93-byte records.
constexpr size_t kFirstRecord = kCountOffset + sizeof(ULONG);

std::string process_text(const LearningModeProcess& process) {
  // A slot without its present flag prints "none" even when its IDs are not zero.
  if ((process.flags & kLearningModeProcessPresent) == 0) return "none";
  char text[64];
  std::snprintf(text, sizeof text, "PID %lu (unique %llu)", static_cast<unsigned long>(process.process_id),
                static_cast<unsigned long long>(process.unique_process_id));
  return text;
}

std::string record_text(size_t index, const LearningModeMessage& record) {
  char head[64];
  std::snprintf(head, sizeof head, "#%zu: version %lu, direction %lu, ", index,
                static_cast<unsigned long>(record.version), static_cast<unsigned long>(record.direction));
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%02X", record.flags);
  return head + std::string("remote ") + endpoint_text(record.remote) + ", local " + endpoint_text(record.local) +
         ", source " + process_text(record.source) + ", destination " + process_text(record.destination) + ", flags " +
         flags;
}

}  // namespace

std::vector<std::string> learning_batch_lines(const UCHAR* bytes, size_t size) {
  // A null or too-short buffer gives a single line, so the count is never read out of range.
  if (bytes == nullptr || size < kFirstRecord) {
    return {std::to_string(size) + " byte(s), shorter than a batch's head (" + std::to_string(kFirstRecord) + ")"};
  }
  ULONG count = 0;
  // Copied rather than cast, since the count sits at an offset with no alignment guarantee.
  std::memcpy(&count, bytes + kCountOffset, sizeof count);
  // Only whole records count: 210 bytes hold (210 - 24) / 93 = 2, and 209 bytes hold 1.
  const size_t held = (size - kFirstRecord) / sizeof(LearningModeMessage);
  std::vector<std::string> lines;
  std::string first = std::to_string(count) + " message(s) in " + std::to_string(size) + " byte(s)";
  // The note is added when the count disagrees with the records held or stray bytes trail the last
  // one.
  if (held != count || (size - kFirstRecord) % sizeof(LearningModeMessage) != 0) {
    first += ", which hold " + std::to_string(held) + " whole record(s)";
  }
  lines.push_back(first);
  // Lines go to the smaller of count and held, numbered from 1, so a count of 0xFFFFFFFF over 117
  // bytes yields just one record line.
  for (size_t n = 0; n < held && n < count; ++n) {
    LearningModeMessage record;
    std::memcpy(&record, bytes + kFirstRecord + n * sizeof record, sizeof record);
    lines.push_back(record_text(n + 1, record));
  }
  return lines;
}

}  // namespace nphost
