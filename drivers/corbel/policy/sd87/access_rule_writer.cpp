// The access-rule record builders. See sd87/access_rule_writer.h.

#include "sd87/access_rule_writer.h"

#include <algorithm>
#include <stdexcept>

#include "sd87/expression_writer.h"

namespace sd87::writer {

namespace {

// Little-endian: 0x01020304 appends 04 03 02 01.
void append_u32(Bytes& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Wraps each SID with the same kind byte, in the given order.
std::vector<Bytes> sid_items(uint8_t kind, const std::vector<Bytes>& sids) {
  std::vector<Bytes> items;
  for (const Bytes& sid : sids) items.push_back(sid_item(kind, sid));
  return items;
}

std::vector<Bytes> utf16_items(const std::vector<std::u16string>& texts) {
  std::vector<Bytes> items;
  for (const std::u16string& text : texts) items.push_back(utf16(text));
  return items;
}

}  // namespace

// Copies the condition's in-memory bytes exactly as the struct holds them, sizeof bytes in all.
Bytes stored_bytes(const NetAddrCondition& condition) {
  const auto* first = reinterpret_cast<const uint8_t*>(&condition);
  return Bytes(first, first + sizeof condition);
}

// Little-endian code units. For example, u"ab" gives 61 00 62 00, and terminated adds 00 00.
Bytes utf16(std::u16string_view text, bool terminated) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (terminated) bytes.insert(bytes.end(), 2, 0);
  return bytes;
}

// Layout: kind byte, SID size, gap, a zero word (each 32-bit little-endian), gap zero bytes, then
// the SID. A 12-byte SID with gap 0 gives 1 + 12 + 12 = 25 bytes.
Bytes sid_item(uint8_t kind, const Bytes& sid, uint32_t gap) {
  Bytes item{kind};
  append_u32(item, static_cast<uint32_t>(sid.size()));
  append_u32(item, gap);
  append_u32(item, 0);
  item.insert(item.end(), gap, 0);
  item.insert(item.end(), sid.begin(), sid.end());
  return item;
}

// Leading word 0, then the length in bytes, then the raw characters with no terminator.
Bytes text_pattern_item(std::string_view text) {
  Bytes item{0, 0, 0, 0};
  append_u32(item, static_cast<uint32_t>(text.size()));
  item.insert(item.end(), text.begin(), text.end());
  return item;
}

// Leading word 1, then the length in code units, not bytes. u"ab" gives length 2 followed by 4
// bytes.
Bytes utf16_pattern_item(std::u16string_view text) {
  Bytes item{1, 0, 0, 0};
  append_u32(item, static_cast<uint32_t>(text.size()));
  const Bytes units = utf16(text, false);
  item.insert(item.end(), units.begin(), units.end());
  return item;
}

// Sorts a copy, so the caller's order does not matter. Duplicates are kept, and the identifiers
// are concatenated.
Bytes identifier_set(std::vector<Identifier> identifiers) {
  std::sort(identifiers.begin(), identifiers.end());
  Bytes bytes;
  for (const Identifier& identifier : identifiers) bytes.insert(bytes.end(), identifier.begin(), identifier.end());
  return bytes;
}

RuleActionsRecord::RuleActionsRecord() : NamedRecord(kLayoutRuleActions) {}

RuleActionsRecord& RuleActionsRecord::rule_id(const Identifier& id) {
  set_bytes(rule_actions::kRuleId, id);
  return *this;
}

// Both modes start at 1 unless a setter changes them.
AccessRuleRecord::AccessRuleRecord() : NamedRecord(kLayoutAccessRule) {
  connection_mode(1);
  application_mode(1);
}

AccessRuleRecord& AccessRuleRecord::local(const NetAddrCondition& condition) {
  set_bytes(access_rule::kLocal, stored_bytes(condition));
  return *this;
}

AccessRuleRecord& AccessRuleRecord::remote(const NetAddrCondition& condition) {
  set_bytes(access_rule::kRemote, stored_bytes(condition));
  return *this;
}

AccessRuleRecord& AccessRuleRecord::ether_type(uint16_t value) {
  set_u16(access_rule::kEtherType, value);
  return *this;
}

// Up to 16 units, zero-padded to 32 bytes; exactly 16 units leaves no terminator.
AccessRuleRecord& AccessRuleRecord::service(std::u16string_view name) {
  if (name.size() > access_rule::kServiceUnits)
    throw std::length_error("access rule: a service name has at most 16 units");
  Bytes field = utf16(name, false);
  field.resize(access_rule::kServiceUnits * 2, 0);
  set_bytes(access_rule::kService, field);
  return *this;
}

// Clears all codes first, so a second call replaces the set rather than adding to it. A code of 8
// or more throws after the codes before it were already set.
AccessRuleRecord& AccessRuleRecord::directions(std::initializer_list<unsigned> codes) {
  for (uint32_t code = 0; code < access_rule::kDirectionCodes; ++code) set_u8(access_rule::kDirections + code, 0);
  for (unsigned code : codes) {
    if (code >= access_rule::kDirectionCodes) throw std::out_of_range("access rule: direction codes are 0 to 7");
    set_u8(access_rule::kDirections + code, 1);
  }
  return *this;
}

AccessRuleRecord& AccessRuleRecord::user_sids(const std::vector<Bytes>& sids) {
  array(access_rule::kUserSids, sid_items(kUserSidItem, sids));
  return *this;
}

AccessRuleRecord& AccessRuleRecord::process_sids(const std::vector<Bytes>& sids) {
  array(access_rule::kProcessSids, sid_items(kProcessSidItem, sids));
  return *this;
}

// Six bytes per window: the day as 16-bit little-endian, then start hour, start minute, end hour
// and end minute.
AccessRuleRecord& AccessRuleRecord::schedule(const std::vector<ScheduleWindow>& windows) {
  Bytes bytes;
  for (const ScheduleWindow& w : windows) {
    bytes.insert(bytes.end(), {static_cast<uint8_t>(w.day), static_cast<uint8_t>(w.day >> 8), w.start_hour,
                               w.start_minute, w.end_hour, w.end_minute});
  }
  return schedule_bytes(bytes);
}

AccessRuleRecord& AccessRuleRecord::payload_patterns(const std::vector<Bytes>& items) {
  array(access_rule::kPayloadPatterns, items);
  return *this;
}

// Compiles the text with write_expression and stores the resulting bytes.
AccessRuleRecord& AccessRuleRecord::expression(std::string_view s_expression) {
  return expression_bytes(write_expression(s_expression));
}

AccessRuleRecord& AccessRuleRecord::application_include(const std::vector<std::u16string>& patterns) {
  array(access_rule::kApplicationInclude, utf16_items(patterns));
  return *this;
}

AccessRuleRecord& AccessRuleRecord::application_exclude(const std::vector<std::u16string>& patterns) {
  array(access_rule::kApplicationExclude, utf16_items(patterns));
  return *this;
}

AccessRuleRecord& AccessRuleRecord::rule_id(const Identifier& id) {
  set_bytes(access_rule::kRuleId, id);
  return *this;
}

}  // namespace sd87::writer
