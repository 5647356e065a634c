// Builders of access-rule records (configuration record type 2) and of the RuleActions block
// nested in them, with the items their arrays hold: SID items, payload pattern items, schedule
// windows, sorted 16-byte identifier sets and application pattern lists.
//
// A record goes into a configuration blob as every record does:
//
//   ContainerBuilder().add(AccessRuleRecord().service(u"TDI&WFP").directions({1})).build();
//
// A new AccessRuleRecord is zeroed except for the connection-list and application modes, which
// are 1 (empty lists: every connection and every application), so a rule carries no condition
// until a setter gives it one.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "corbel/net_addr.h"
#include "sd87/writer.h"

namespace sd87::writer {

using Identifier = std::array<uint8_t, 16>;

// The 45 bytes a record stores.
Bytes stored_bytes(const NetAddrCondition& condition);

// The units of a UTF-16 text as little-endian bytes, with a zero unit after them when `terminated`.
Bytes utf16(std::u16string_view text, bool terminated = true);

// A SID item: u8 kind, u32 length, u32 offset, u32 unread, then `gap` bytes and the SID, which
// starts at item + 13 + offset (offset = gap).
Bytes sid_item(uint8_t kind, const Bytes& sid, uint32_t gap = 0);
constexpr uint8_t kUserSidItem = 1;
constexpr uint8_t kProcessSidItem = 2;

// Payload pattern items: u8 kind (0 = 8-bit text, anything else UTF-16), 3 unread bytes, u32
// length in characters, the characters.
Bytes text_pattern_item(std::string_view text);
Bytes utf16_pattern_item(std::u16string_view text);

// One schedule window: day 0 Monday to 6 Sunday; start and end inclusive, to the minute.
struct ScheduleWindow {
  uint16_t day;
  uint8_t start_hour;
  uint8_t start_minute;
  uint8_t end_hour;
  uint8_t end_minute;
};
constexpr uint32_t kScheduleWindowSize = 6;

// 16-byte identifiers in ascending byte order, whatever order they come in.
Bytes identifier_set(std::vector<Identifier> identifiers);

// Where the fields lie in the fixed part, for the builders and for readers of the records they build.
namespace access_rule {
constexpr uint32_t kLocal = 0;
constexpr uint32_t kRemote = 45;
constexpr uint32_t kEtherType = 90;
constexpr uint32_t kService = 92;
constexpr uint32_t kServiceUnits = 16;
constexpr uint32_t kClass = 124;
constexpr uint32_t kPolicyModes = 128;
constexpr uint32_t kDirections = 132;  // one enable byte per direction code
constexpr uint32_t kDirectionCodes = 8;
constexpr uint32_t kSubjectCondition = 140;
constexpr uint32_t kObjectNames = 144;
constexpr uint32_t kUserNames = 152;
constexpr uint32_t kSubjectIdentifiers = 160;
constexpr uint32_t kUserSids = 168;
constexpr uint32_t kProcessSids = 180;
constexpr uint32_t kLevelMode = 192;
constexpr uint32_t kLevel = 196;
constexpr uint32_t kSchedule = 200;
constexpr uint32_t kPayloadPatterns = 208;
constexpr uint32_t kExpression = 220;
constexpr uint32_t kConnectionMode = 228;
constexpr uint32_t kConnectionInclude = 232;
constexpr uint32_t kConnectionExclude = 240;
constexpr uint32_t kApplicationMode = 248;
constexpr uint32_t kApplicationInclude = 252;
constexpr uint32_t kApplicationExclude = 264;
constexpr uint32_t kAction = 276;
constexpr uint32_t kResult = 280;
constexpr uint32_t kRuleId = 284;
constexpr uint32_t kGroup = 300;
}  // namespace access_rule

namespace rule_actions {
constexpr uint32_t kRuleId = 0;
constexpr uint32_t kFlags = 16;
constexpr uint32_t kCommandLine = 32;
constexpr uint8_t kReport = 0x01;
constexpr uint8_t kPipeline = 0x04;
constexpr uint8_t kBeep = 0x08;
}  // namespace rule_actions

// The RuleActions block: the rule identifier at 0, the flag byte at 16, references at 24, 32 (the
// command line) and 40.
class RuleActionsRecord : public NamedRecord<RuleActionsRecord> {
 public:
  RuleActionsRecord();

  RuleActionsRecord& rule_id(const Identifier& id);
  // Bit 0 report the decision, bit 2 for the packet pipeline, bit 3 beep.
  RuleActionsRecord& flags(uint8_t value) { return with_u8(rule_actions::kFlags, value); }
  RuleActionsRecord& command_line(std::u16string_view text) {
    return with_blob(rule_actions::kCommandLine, utf16(text));
  }
};

class AccessRuleRecord : public NamedRecord<AccessRuleRecord> {
 public:
  static constexpr uint8_t kType = AUTHMODCFG_ACCESS_RULE;

  AccessRuleRecord();

  AccessRuleRecord& local(const NetAddrCondition& condition);
  AccessRuleRecord& remote(const NetAddrCondition& condition);
  // 0 any; 0x05FF every value up to 0x05FF; else that value.
  AccessRuleRecord& ether_type(uint16_t value);
  // The name's units in the 16-unit field: a name of 16 units fills it with no terminator; a
  // longer one throws std::length_error.
  AccessRuleRecord& service(std::u16string_view name);
  // 1: the rule applies whatever the policy mode; 0: rules from packet signatures go before it.
  AccessRuleRecord& rule_class(uint32_t value) { return with_u32(access_rule::kClass, value); }
  AccessRuleRecord& policy_modes(uint32_t mask) { return with_u32(access_rule::kPolicyModes, mask); }
  // The direction codes (0 to 7) the rule applies to; the others are cleared.
  AccessRuleRecord& directions(std::initializer_list<unsigned> codes);
  // 1: the rule names users.
  AccessRuleRecord& subject_condition(uint32_t value) { return with_u32(access_rule::kSubjectCondition, value); }
  // Alternatives separated by "|".
  AccessRuleRecord& object_names(std::u16string_view text, bool terminated = true) {
    return with_blob(access_rule::kObjectNames, utf16(text, terminated));
  }
  // Alternatives separated by ";"; user_name_bytes takes the bytes as they are (any length).
  AccessRuleRecord& user_names(std::u16string_view text, bool terminated = true) {
    return with_blob(access_rule::kUserNames, utf16(text, terminated));
  }
  AccessRuleRecord& user_name_bytes(const Bytes& bytes) { return with_blob(access_rule::kUserNames, bytes); }
  AccessRuleRecord& subject_identifiers(std::vector<Identifier> identifiers) {
    return with_blob(access_rule::kSubjectIdentifiers, identifier_set(std::move(identifiers)));
  }
  // SID items of kind 1 and 2.
  AccessRuleRecord& user_sids(const std::vector<Bytes>& sids);
  AccessRuleRecord& process_sids(const std::vector<Bytes>& sids);
  // Bit 0 level test on; bit 1 equal passes; bit 2 lower; bit 3 higher; bit 4 anonymous takes the
  // peer level.
  AccessRuleRecord& level_mode(uint32_t bits) { return with_u32(access_rule::kLevelMode, bits); }
  AccessRuleRecord& level(uint32_t value) { return with_u32(access_rule::kLevel, value); }
  AccessRuleRecord& schedule(const std::vector<ScheduleWindow>& windows);
  // Raw schedule bytes (fewer than 6: no schedule).
  AccessRuleRecord& schedule_bytes(const Bytes& bytes) { return with_blob(access_rule::kSchedule, bytes); }
  // Pattern items (text_pattern_item, utf16_pattern_item).
  AccessRuleRecord& payload_patterns(const std::vector<Bytes>& items);
  // A filter expression written from its S-expression (sd87/expression_writer.h), or its stored
  // bytes as they are.
  AccessRuleRecord& expression(std::string_view s_expression);
  AccessRuleRecord& expression_bytes(const Bytes& stored) { return with_blob(access_rule::kExpression, stored); }
  // Bit 0 an empty include list holds every identifier; bit 1 an empty exclude list; bit 2
  // include over exclude.
  AccessRuleRecord& connection_mode(uint32_t bits) { return with_u32(access_rule::kConnectionMode, bits); }
  AccessRuleRecord& connection_include(std::vector<Identifier> identifiers) {
    return with_blob(access_rule::kConnectionInclude, identifier_set(std::move(identifiers)));
  }
  AccessRuleRecord& connection_exclude(std::vector<Identifier> identifiers) {
    return with_blob(access_rule::kConnectionExclude, identifier_set(std::move(identifiers)));
  }
  // Bit 0 an empty include list holds every application; bit 1 an empty exclude list.
  AccessRuleRecord& application_mode(uint32_t bits) { return with_u32(access_rule::kApplicationMode, bits); }
  // Image-path wildcard patterns, each a zero-terminated UTF-16 item.
  AccessRuleRecord& application_include(const std::vector<std::u16string>& patterns);
  AccessRuleRecord& application_exclude(const std::vector<std::u16string>& patterns);
  // 1 allow; anything else deny.
  AccessRuleRecord& action(uint32_t value) { return with_u32(access_rule::kAction, value); }
  AccessRuleRecord& result(uint32_t value) { return with_u32(access_rule::kResult, value); }
  // The rule's identifier, the 16 bytes at 284.
  AccessRuleRecord& rule_id(const Identifier& id);
  AccessRuleRecord& group_id(uint32_t value) { return with_u32(access_rule::kGroup, value); }
  // The RuleActions block.
  AccessRuleRecord& actions(const RuleActionsRecord& block) { return with_nested(ACCESS_RULE_RULE_ACTIONS_REF, block); }
};

}  // namespace sd87::writer
