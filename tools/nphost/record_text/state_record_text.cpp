// nphost: the state and statistics record as text. See state_record_text.h.

#include "record_text/state_record_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "corbel/state_stats.h"
#include "record_text/utf16_text.h"

namespace nphost {
namespace {

// The server policy's flags byte keeps learning mode's on bit here (docs/sd87c.md).
constexpr UCHAR kLearningModeOnBit = 0x02;

// Fills a 256-character buffer, so longer text is cut short instead of overflowing.
std::string format(const char* pattern, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, values...);
  return text;
}

// Two lowercase hex digits per byte with no separators: {0x0A, 0xFF} gives "0aff".
std::string hex(const UCHAR* bytes, size_t length) {
  std::string text;
  for (size_t n = 0; n < length; ++n) text += format("%02x", bytes[n]);
  return text;
}

// The variable part as far as both the record's length field and the bytes given reach.
class VariablePart {
 public:
  // Needs size to be at least the fixed part, which state_record_lines checks first; the length is
  // the smaller of the announced length and the bytes really given, so a record claiming more than
  // it holds is cut to what is there.
  VariablePart(const UCHAR* bytes, size_t size, ULONG announced)
      : base_(bytes + sizeof(StateStatsRecord)),
        length_(std::min<size_t>(size - sizeof(StateStatsRecord), announced)) {}

  // The referenced bytes, or none when the reference leaves the part.
  std::optional<std::basic_string_view<UCHAR>> at(const StateStatsRef& ref) const {
    // The offset is checked before the length is compared with what remains, so offset + length
    // never overflows: with 40 bytes, offset 30 length 10 fits and length 11 does not.
    if (ref.offset > length_ || ref.length > length_ - ref.offset) return std::nullopt;
    return std::basic_string_view<UCHAR>(base_ + ref.offset, ref.length);
  }

 private:
  const UCHAR* base_;
  size_t length_;
};

// The text that stands in for a reference the variable part cannot hold.
std::string outside(const StateStatsRef& ref) {
  return format("%lu byte(s) at %lu, outside the variable part", static_cast<unsigned long>(ref.length),
                static_cast<unsigned long>(ref.offset));
}

// Lists the numbers of the nonzero component bytes, with the alive byte left out and reported
// apart; a byte of 1 shows the number alone and any other value is shown too, so bytes 3 = 1 and 5
// = 2 give "3 5(byte 0x02)".
std::string components_line(const StateStatsRecord& record) {
  std::string numbers;
  for (ULONG n = 0; n < sizeof record.components; ++n) {
    if (n == kStateStatsAliveByte || record.components[n] == 0) continue;
    numbers += (numbers.empty() ? "" : " ") + std::to_string(n);
    if (record.components[n] != 1) numbers += format("(byte 0x%02X)", record.components[n]);
  }
  return "components: " + (numbers.empty() ? std::string("none") : numbers) +
         format("; user-mode service alive: %u", record.components[kStateStatsAliveByte]);
}

// The counters of the items, each 12 bytes; a trailing part of an item is shown as such.
void add_item_counters(const VariablePart& variable, const StateStatsRef& ref, std::vector<std::string>* lines) {
  // An empty reference counts as none before its range is checked.
  if (ref.length == 0) {
    lines->push_back("per-item counters: none");
    return;
  }
  const auto bytes = variable.at(ref);
  if (!bytes) {
    lines->push_back("per-item counters: " + outside(ref));
    return;
  }
  // Items are whole 12-byte counter records: 30 bytes give two item lines and a line for the 6
  // bytes left over.
  const size_t count = bytes->size() / sizeof(StateStatsItemCounters);
  for (size_t n = 0; n < count; ++n) {
    StateStatsItemCounters item;
    // Copied out because the item may not be aligned within the buffer.
    std::memcpy(&item, bytes->data() + n * sizeof item, sizeof item);
    lines->push_back(format("item %lu: %lu access rule(s), %lu auth rule(s)", static_cast<unsigned long>(item.id),
                            static_cast<unsigned long>(item.access_rules),
                            static_cast<unsigned long>(item.auth_rules)));
  }
  if (bytes->size() % sizeof(StateStatsItemCounters) != 0) {
    lines->push_back(
        format("per-item counters: %zu byte(s) left over", bytes->size() % sizeof(StateStatsItemCounters)));
  }
}

std::string learning_mode_line(const StateStatsRecord& record) {
  const ULONG64 value127 = record.learning_mode_value127;
  const ULONG64 end_time = record.learning_mode_end_time;
  // On or off comes from bit 0x02 of the flags alone; the other fields are printed as raw numbers
  // and hex.
  return format("learning mode: flags 0x%X (%s), end time %llu, u64 at 127 0x%llX, bytes 110-125 %s",
                record.learning_mode_flags, (record.learning_mode_flags & kLearningModeOnBit) != 0 ? "on" : "off",
                static_cast<unsigned long long>(end_time), static_cast<unsigned long long>(value127),
                hex(record.learning_mode_head, sizeof record.learning_mode_head).c_str());
}

std::string status_block_line(const char* who, const UCHAR (&block)[kStateStatsStatusBlockSize]) {
  return std::string(who) + " status: " + status_block_text(block, sizeof block);
}

// Names the known bits in table order and gives any bits left over as one hex value; flags of 0
// give an empty string, so the slot line gets no parentheses.
std::string slot_flags_text(ULONG flags) {
  static constexpr struct {
    ULONG bit;
    const char* text;
  } kNames[] = {
      {STATE_STATS_SLOT_OPTION_STATUS, "option status"},
      {STATE_STATS_SLOT_SERVICE_NOT_ALIVE, "user-mode service not alive"},
      {STATE_STATS_SLOT_NO_VCONN_HELPER, "no answer of component 6"},
      {STATE_STATS_SLOT_NO_NETPKT_CONTROL, "no answer of component 15"},
      {STATE_STATS_SLOT_NO_FILE_SYSTEM_FILTER, "component 8 not registered"},
  };
  std::string text;
  ULONG rest = flags;
  for (const auto& name : kNames) {
    if ((flags & name.bit) == 0) continue;
    text += (text.empty() ? "" : ", ") + std::string(name.text);
    rest &= ~name.bit;
  }
  if (rest != 0) text += (text.empty() ? "" : ", ") + format("0x%lX", static_cast<unsigned long>(rest));
  return text.empty() ? std::string() : " (" + text + ")";
}

// A slot with a zero-length text says "no text"; otherwise its UTF-16 text is printed in quotes,
// or as outside when its reference leaves the variable part.
std::string slot_line(const VariablePart& variable, ULONG number, const StateStatsSlot& slot) {
  std::string line = format("slot %lu: status 0x%08lX, flags 0x%lX", static_cast<unsigned long>(number),
                            static_cast<unsigned long>(slot.status), static_cast<unsigned long>(slot.flags)) +
                     slot_flags_text(slot.flags);
  if (slot.text.length == 0) return line + ", no text";
  const auto text = variable.at(slot.text);
  return line + ", text " + (text ? "\"" + utf16_text(text->data(), text->size()) + "\"" : outside(slot.text));
}

}  // namespace

std::string status_block_text(const UCHAR* block, size_t size) {
  // A block of all zeros, or of no bytes at all, reads as unanswered.
  const bool answered = std::any_of(block, block + size, [](UCHAR byte) { return byte != 0; });
  return answered ? hex(block, size) : "none (zeros)";
}

std::vector<std::string> state_record_lines(const UCHAR* bytes, size_t size) {
  // Too short for the fixed part gives one line, and the VariablePart below relies on this check.
  if (bytes == nullptr || size < sizeof(StateStatsRecord)) {
    return {format("%zu byte(s), shorter than the record's fixed part (%zu)", size, sizeof(StateStatsRecord))};
  }
  StateStatsRecord record;
  // The fixed part is copied so its fields can be read whatever the buffer's alignment.
  std::memcpy(&record, bytes, sizeof record);
  // Every reference below is resolved through this bounded view.
  const VariablePart variable(bytes, size, record.variable_length);

  std::vector<std::string> lines;
  lines.push_back(format("variable part: %lu byte(s)", static_cast<unsigned long>(record.variable_length)));
  lines.push_back(components_line(record));
  lines.push_back(format("access tokens %lu, associations %lu, option 13 bit %u, configuration read %u",
                         static_cast<unsigned long>(record.access_token_count),
                         static_cast<unsigned long>(record.association_count), record.option13, record.config_read));
  // A zero-length reference inside the part resolves and prints "0 byte(s)" rather than none.
  const auto information = variable.at(record.config_information);
  lines.push_back("ConfigInformation: " +
                  (information ? format("%zu byte(s)", information->size()) : outside(record.config_information)));
  lines.push_back(
      format("rules: %lu access (without packet-signature ones), %lu auth; packet-signature base word "
             "%lu, %lu rule(s)",
             static_cast<unsigned long>(record.access_rule_count), static_cast<unsigned long>(record.auth_rule_count),
             static_cast<unsigned long>(record.pkt_signature_base_word),
             static_cast<unsigned long>(record.pkt_signature_rule_count)));
  add_item_counters(variable, record.item_counters, &lines);
  lines.push_back(learning_mode_line(record));
  lines.push_back(status_block_line("component 6", record.vconn_helper_status));
  lines.push_back(status_block_line("component 15", record.netpkt_control_status));
  // The three slots are numbered from 0.
  for (ULONG n = 0; n < 3; ++n) lines.push_back(slot_line(variable, n, record.slots[n]));
  // Option 11 is widened to unsigned so it matches %u.
  lines.push_back(format("option 10 bit %u, option 11 %u", record.option10, static_cast<unsigned>(record.option11)));
  return lines;
}

}  // namespace nphost
