// The state record read back into nphost's lines, on records built by hand: each part of the fixed
// part, the variable part's references (inside, cut, outside the bytes given), the slots' flags and
// texts.

#include "record_text/state_record_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corbel/state_stats.h"

namespace {

// A record with a variable part of `variable` bytes, the record's length field saying so.
struct RecordBuffer {
  explicit RecordBuffer(size_t variable) : bytes(sizeof(StateStatsRecord) + variable) {
    record.variable_length = static_cast<ULONG>(variable);
  }

  // Puts `data` at `offset` of the variable part and returns the reference to it.
  StateStatsRef put(size_t offset, const void* data, size_t length) {
    std::memcpy(bytes.data() + sizeof(StateStatsRecord) + offset, data, length);
    return {static_cast<ULONG>(length), static_cast<ULONG>(offset)};
  }

  std::vector<std::string> lines() {
    std::memcpy(bytes.data(), &record, sizeof record);
    return nphost::state_record_lines(bytes.data(), bytes.size());
  }

  StateStatsRecord record = {};
  std::vector<UCHAR> bytes;
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& candidate : lines) {
    if (candidate == line) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(StateRecordTextTest, AShortBufferIsSaidToBeShort) {
  const std::vector<UCHAR> bytes(sizeof(StateStatsRecord) - 1);
  EXPECT_EQ(nphost::state_record_lines(bytes.data(), bytes.size()),
            std::vector<std::string>{"193 byte(s), shorter than the record's fixed part (194)"});
  EXPECT_EQ(nphost::state_record_lines(nullptr, 0),
            std::vector<std::string>{"0 byte(s), shorter than the record's fixed part (194)"});
}

// Corbel alone: only its own components, the alive byte apart from them, the emergency slots.
TEST(StateRecordTextTest, TheFixedPartOfAnEmergencyRecord) {
  RecordBuffer buffer(1);
  StateStatsRecord& record = buffer.record;
  record.components[1] = 1;
  record.components[2] = 2;  // not a plain flag: shown as it is
  record.components[kStateStatsAliveByte] = 1;
  record.access_token_count = 3;
  record.association_count = 0xFFFFFFFF;
  record.config_read = 1;
  record.access_rule_count = 5;
  record.auth_rule_count = 2;
  record.pkt_signature_base_word = 7;
  record.pkt_signature_rule_count = 4;
  record.learning_mode_flags = 0x02;
  record.learning_mode_end_time = 20991231235959ULL;
  record.learning_mode_value127 = 0x1122;
  record.learning_mode_head[0] = 0xAB;
  record.netpkt_control_status[21] = 0x01;
  const ULONG flags = STATE_STATS_SLOT_NO_VCONN_HELPER | STATE_STATS_SLOT_NO_FILE_SYSTEM_FILTER | 0x100;
  for (StateStatsSlot& slot : record.slots) slot = {kStateStatsEmergencyStatus, flags, {}};
  record.option10 = 1;
  record.option11 = 513;
  const std::vector<std::string> lines = buffer.lines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "variable part: 1 byte(s)",
                       "components: 1 2(byte 0x02); user-mode service alive: 1",
                       "access tokens 3, associations 4294967295, option 13 bit 0, configuration read 1",
                       "ConfigInformation: 0 byte(s)",
                       "rules: 5 access (without packet-signature ones), 2 auth; packet-signature base word 7, "
                       "4 rule(s)",
                       "per-item counters: none",
                       "learning mode: flags 0x2 (on), end time 20991231235959, u64 at 127 0x1122, bytes 110-125 "
                       "ab000000000000000000000000000000",
                       "component 6 status: none (zeros)",
                       "component 15 status: 00000000000000000000000000000000000000000001",
                       "slot 0: status 0x887A002D, flags 0x150 (no answer of component 6, component 8 not "
                       "registered, 0x100), no text",
                       "slot 1: status 0x887A002D, flags 0x150 (no answer of component 6, component 8 not "
                       "registered, 0x100), no text",
                       "slot 2: status 0x887A002D, flags 0x150 (no answer of component 6, component 8 not "
                       "registered, 0x100), no text",
                       "option 10 bit 1, option 11 513",
                   }))
      << joined(lines);
}

TEST(StateRecordTextTest, NoComponentAndLearningModeOff) {
  RecordBuffer buffer(1);
  buffer.record.learning_mode_flags = 0x05;
  const std::vector<std::string> lines = buffer.lines();
  EXPECT_TRUE(has_line(lines, "components: none; user-mode service alive: 0")) << joined(lines);
  EXPECT_TRUE(has_line(lines,
                       "learning mode: flags 0x5 (off), end time 0, u64 at 127 0x0, bytes 110-125 "
                       "00000000000000000000000000000000"))
      << joined(lines);
}

// The variable part's pieces: the information copy, the counters (a stray tail shown as such) and
// the slots' texts, ASCII as it is and other units escaped.
TEST(StateRecordTextTest, VariablePartReferences) {
  RecordBuffer buffer(200);
  StateStatsRecord& record = buffer.record;
  const UCHAR information[40] = {1};
  record.config_information = buffer.put(0, information, sizeof information);
  const StateStatsItemCounters items[2] = {{0, 6, 2}, {3, 1, 0}};
  UCHAR counters[sizeof items + 5] = {};
  std::memcpy(counters, items, sizeof items);
  record.item_counters = buffer.put(40, counters, sizeof counters);
  const char16_t text[] = u"Need \"reboot\"\u00e9";
  record.slots[0] = {0x1234, STATE_STATS_SLOT_OPTION_STATUS, buffer.put(80, text, sizeof text - sizeof(char16_t))};
  const UCHAR odd[3] = {'o', 0, 'k'};
  record.slots[1] = {0x1235, STATE_STATS_SLOT_OPTION_STATUS, buffer.put(120, odd, sizeof odd)};
  const std::vector<std::string> lines = buffer.lines();
  for (const char* line : {
           "ConfigInformation: 40 byte(s)",
           "item 0: 6 access rule(s), 2 auth rule(s)",
           "item 3: 1 access rule(s), 0 auth rule(s)",
           "per-item counters: 5 byte(s) left over",
           "slot 0: status 0x00001234, flags 0x2 (option status), text \"Need \\u0022reboot\\u0022\\u00E9\"",
           "slot 1: status 0x00001235, flags 0x2 (option status), text \"o\\x6B\"",
           "slot 2: status 0x00000000, flags 0x0, no text",
       }) {
    EXPECT_TRUE(has_line(lines, line)) << line << "\n" << joined(lines);
  }
}

// A reference past the variable part, past the bytes given (the length field claiming more than
// there is), or whose end wraps, is named rather than read.
TEST(StateRecordTextTest, ReferencesOutsideTheVariablePartAreNotRead) {
  const struct {
    size_t variable;    // bytes given after the fixed part
    ULONG announced;    // the record's length field
    StateStatsRef ref;  // the first slot's text
    const char* line;
  } cases[] = {
      {16, 16, {4, 12}, "text \"\\u0000\\u0000\""},
      {16, 16, {4, 13}, "text 4 byte(s) at 13, outside the variable part"},
      {16, 16, {1, 17}, "text 1 byte(s) at 17, outside the variable part"},
      {16, 0xFFFFFFFF, {8, 12}, "text 8 byte(s) at 12, outside the variable part"},
      {16, 8, {4, 6}, "text 4 byte(s) at 6, outside the variable part"},
      {16, 16, {0xFFFFFFFF, 2}, "text 4294967295 byte(s) at 2, outside the variable part"},
  };
  for (const auto& c : cases) {
    RecordBuffer buffer(c.variable);
    buffer.record.variable_length = c.announced;
    buffer.record.slots[0].text = c.ref;
    const std::vector<std::string> lines = buffer.lines();
    EXPECT_EQ(lines.at(9), std::string("slot 0: status 0x00000000, flags 0x0, ") + c.line) << joined(lines);
  }
}

TEST(StateRecordTextTest, CountersOutsideTheVariablePart) {
  RecordBuffer buffer(12);
  buffer.record.item_counters = {24, 0};
  buffer.record.config_information = {1, 12};
  const std::vector<std::string> lines = buffer.lines();
  EXPECT_TRUE(has_line(lines, "per-item counters: 24 byte(s) at 0, outside the variable part")) << joined(lines);
  EXPECT_TRUE(has_line(lines, "ConfigInformation: 1 byte(s) at 12, outside the variable part")) << joined(lines);
}

}  // namespace
