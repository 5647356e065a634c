// Builders of stream filtration rules (configuration record type 6), of IDS signature records and
// of the IDSSigContent records a signature holds (the tests break signatures with
// testing/sd87/faults.h).
//
//   ContainerBuilder().add(StreamRuleRecord().pattern("GET /admin").directions({0, 1})
//                              .side0({any}).side1({any})).build();
//
// A new record is zeroed: a stream rule with no direction, no pattern and empty condition lists (a
// rule the conversion turns into no signature), a signature of parser kind 0 with no contents.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corbel/net_addr.h"
#include "sd87/access_rule_writer.h"
#include "sd87/writer.h"

namespace sd87::writer {

// The 45 bytes of each condition, one after the other.
Bytes condition_list(const std::vector<NetAddrCondition>& conditions);

// Record type 6.
class StreamRuleRecord : public NamedRecord<StreamRuleRecord> {
 public:
  static constexpr uint8_t kType = AUTHMODCFG_STREAM_FILTRATION_RULE;

  StreamRuleRecord();

  StreamRuleRecord& rule_id(const Identifier& id);
  // The direction kinds (0 to 3) the rule applies to, enable byte 1; the others are cleared.
  StreamRuleRecord& directions(const std::vector<unsigned>& kinds);
  // Bit 0 case-insensitive, bit 1 pieces separated by "*", bit 2 "?" matches any byte.
  StreamRuleRecord& options(uint8_t bits) { return with_u8(kStreamRuleOptionsOffset, bits); }
  // The 8-bit text, stored as given (no terminator).
  StreamRuleRecord& pattern(std::string_view text);
  StreamRuleRecord& pattern_bytes(std::span<const uint8_t> bytes) { return with_blob(kStreamRulePatternRef, bytes); }
  StreamRuleRecord& side0(const std::vector<NetAddrCondition>& conditions) {
    return with_blob(kStreamRuleSide0ConditionsRef, condition_list(conditions));
  }
  StreamRuleRecord& side1(const std::vector<NetAddrCondition>& conditions) {
    return with_blob(kStreamRuleSide1ConditionsRef, condition_list(conditions));
  }
  // The list's bytes as they are (a length that is no multiple of 45 included).
  StreamRuleRecord& side0_bytes(std::span<const uint8_t> bytes) {
    return with_blob(kStreamRuleSide0ConditionsRef, bytes);
  }
  StreamRuleRecord& side1_bytes(std::span<const uint8_t> bytes) {
    return with_blob(kStreamRuleSide1ConditionsRef, bytes);
  }
  // kStreamRuleActionBlock blocks; other values report.
  StreamRuleRecord& action(uint32_t value) { return with_u32(kStreamRuleActionOffset, value); }
  StreamRuleRecord& flags(uint8_t value) { return with_u8(kStreamRuleFlagsOffset, value); }
};

// One content of a signature: the pattern lies at the start of the variable part.
class IDSSigContentRecord : public NamedRecord<IDSSigContentRecord> {
 public:
  IDSSigContentRecord();

  // The pattern bytes, followed by a zero byte when `terminated` (as the rule conversion stores
  // them); replaces an earlier pattern.
  IDSSigContentRecord& pattern(std::string_view text, bool terminated = false);
  IDSSigContentRecord& pattern_bytes(std::span<const uint8_t> bytes, bool terminated = false);
  // kIDSSigContentOption* bits.
  IDSSigContentRecord& options(uint8_t bits) { return with_u8(kIDSSigContentOptionsOffset, bits); }
  IDSSigContentRecord& placement(uint8_t bits) { return with_u8(kIDSSigContentPlacementOffset, bits); }
  IDSSigContentRecord& buffer_kind(uint8_t value) { return with_u8(kIDSSigContentBufferKindOffset, value); }
  IDSSigContentRecord& absolute_length(int32_t value) {
    return with_u32(kIDSSigContentAbsoluteLengthOffset, static_cast<uint32_t>(value));
  }
  IDSSigContentRecord& absolute_start(uint32_t value) { return with_u32(kIDSSigContentAbsoluteStartOffset, value); }
  IDSSigContentRecord& distance(int32_t value) {
    return with_u32(kIDSSigContentDistanceOffset, static_cast<uint32_t>(value));
  }
  IDSSigContentRecord& relative_length(int32_t value) {
    return with_u32(kIDSSigContentRelativeLengthOffset, static_cast<uint32_t>(value));
  }
  // The pattern's words as they are, nothing appended: a pattern that lies where it should not.
  IDSSigContentRecord& pattern_location(uint32_t length, uint32_t offset);
};

class IDSSignatureRecord : public NamedRecord<IDSSignatureRecord> {
 public:
  IDSSignatureRecord();

  IDSSignatureRecord& id(const Identifier& value);
  // kIDSSignatureFlag* bits.
  IDSSignatureRecord& flags(uint8_t bits) { return with_u8(kIDSSignatureFlagsOffset, bits); }
  IDSSignatureRecord& parser_kind(uint8_t value) { return with_u8(kIDSSignatureParserKindOffset, value); }
  IDSSignatureRecord& action(uint8_t value) { return with_u8(kIDSSignatureActionOffset, value); }
  // Address mode (0 conditions or unconditional, 1 external, 2 internal, 3 conditions) and the
  // unconditional byte of side 0 and side 1.
  IDSSignatureRecord& side0_mode(uint8_t mode, uint8_t unconditional = 0);
  IDSSignatureRecord& side1_mode(uint8_t mode, uint8_t unconditional = 0);
  IDSSignatureRecord& rule_directions(uint8_t value) { return with_u8(kIDSSignatureRuleDirectionsOffset, value); }
  IDSSignatureRecord& direction_bits(uint16_t bits);
  IDSSignatureRecord& side0(const std::vector<NetAddrCondition>& conditions) {
    return with_blob(kIDSSignatureSide0ConditionsRef, condition_list(conditions));
  }
  IDSSignatureRecord& side1(const std::vector<NetAddrCondition>& conditions) {
    return with_blob(kIDSSignatureSide1ConditionsRef, condition_list(conditions));
  }
  IDSSignatureRecord& side0_bytes(std::span<const uint8_t> bytes) {
    return with_blob(kIDSSignatureSide0ConditionsRef, bytes);
  }
  IDSSignatureRecord& side1_bytes(std::span<const uint8_t> bytes) {
    return with_blob(kIDSSignatureSide1ConditionsRef, bytes);
  }
  // The contents in matching order, as the array at 45; replaces earlier contents.
  IDSSignatureRecord& contents(const std::vector<IDSSigContentRecord>& records);
  // The 8-bit text, with a zero byte after it when `terminated`.
  IDSSignatureRecord& text(std::string_view value, bool terminated = false);
};

}  // namespace sd87::writer
