// The stream-rule and IDS-signature record builders. See sd87/stream_rule_writer.h.

#include "sd87/stream_rule_writer.h"

#include <stdexcept>

namespace sd87::writer {

namespace {

// Copies the bytes and appends one zero when `terminated` is set. For example, "ab" becomes three
// bytes when terminated and stays two otherwise.
Bytes with_terminator(std::span<const uint8_t> bytes, bool terminated) {
  Bytes stored(bytes.begin(), bytes.end());
  if (terminated) stored.push_back(0);
  return stored;
}

// Views the text's characters as bytes without copying. The span is valid only while `text` is.
std::span<const uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Concatenates each condition's stored bytes in the given order, with no count or separator
// between them. An empty vector gives empty bytes.
Bytes condition_list(const std::vector<NetAddrCondition>& conditions) {
  Bytes bytes;
  for (const NetAddrCondition& condition : conditions) {
    const Bytes stored = stored_bytes(condition);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
  }
  return bytes;
}

// ---- Stream filtration rule

StreamRuleRecord::StreamRuleRecord() : NamedRecord(kLayoutStreamFiltrationRule) {}

StreamRuleRecord& StreamRuleRecord::rule_id(const Identifier& id) {
  set_bytes(kStreamRuleIdOffset, id);
  return *this;
}

// Clears every enable byte first, so each call replaces the kinds set earlier rather than adding
// to them. Listing a kind twice just sets its byte to 1 again. An out-of-range kind throws after
// the clearing and after any earlier kinds in the list were set.
StreamRuleRecord& StreamRuleRecord::directions(const std::vector<unsigned>& kinds) {
  for (uint32_t kind = 0; kind < kStreamRuleDirectionKinds; ++kind) set_u8(kStreamRuleDirectionEnablesOffset + kind, 0);
  for (unsigned kind : kinds) {
    if (kind >= kStreamRuleDirectionKinds) throw std::out_of_range("stream rule: direction kinds are 0 to 3");
    set_u8(kStreamRuleDirectionEnablesOffset + kind, 1);
  }
  return *this;
}

// Stores the text's bytes with no terminator.
StreamRuleRecord& StreamRuleRecord::pattern(std::string_view text) { return pattern_bytes(text_bytes(text)); }

// ---- IDSSigContent

IDSSigContentRecord::IDSSigContentRecord() : NamedRecord(kLayoutIDSSigContent) {}

IDSSigContentRecord& IDSSigContentRecord::pattern(std::string_view text, bool terminated) {
  return pattern_bytes(text_bytes(text), terminated);
}

// Appends the stored bytes to the variable part and records where they start. The recorded length
// leaves out the terminator: "ab" with `terminated` appends 3 bytes but records length 2.
IDSSigContentRecord& IDSSigContentRecord::pattern_bytes(std::span<const uint8_t> bytes, bool terminated) {
  const uint32_t offset = append(with_terminator(bytes, terminated));
  return pattern_location(to_u32(bytes.size()), offset);
}

// Writes the length and offset words only; nothing is appended. pattern_bytes uses it after
// placing the bytes.
IDSSigContentRecord& IDSSigContentRecord::pattern_location(uint32_t length, uint32_t offset) {
  set_u32(kIDSSigContentPatternLengthOffset, length);
  set_u32(kIDSSigContentPatternOffsetOffset, offset);
  return *this;
}

// ---- IDS signature

IDSSignatureRecord::IDSSignatureRecord() : NamedRecord(kLayoutIDSSignature) {}

IDSSignatureRecord& IDSSignatureRecord::id(const Identifier& value) {
  set_bytes(kIDSSignatureIdOffset, value);
  return *this;
}

// Writes the side-0 mode byte, then the unconditional byte through with_u8.
IDSSignatureRecord& IDSSignatureRecord::side0_mode(uint8_t mode, uint8_t unconditional) {
  set_u8(kIDSSignatureSide0ModeOffset, mode);
  return with_u8(kIDSSignatureSide0UnconditionalOffset, unconditional);
}

// Same pair of bytes as side0_mode, at the side-1 offsets.
IDSSignatureRecord& IDSSignatureRecord::side1_mode(uint8_t mode, uint8_t unconditional) {
  set_u8(kIDSSignatureSide1ModeOffset, mode);
  return with_u8(kIDSSignatureSide1UnconditionalOffset, unconditional);
}

// A 16-bit word, written at kIDSSignatureDirectionBitsOffset.
IDSSignatureRecord& IDSSignatureRecord::direction_bits(uint16_t bits) {
  set_u16(kIDSSignatureDirectionBitsOffset, bits);
  return *this;
}

// Builds each content record at the time of this call and stores the results, in order, as the
// blob array at kIDSSignatureContentsRef. Changes made to a content record afterwards do not reach
// the signature.
IDSSignatureRecord& IDSSignatureRecord::contents(const std::vector<IDSSigContentRecord>& records) {
  std::vector<Bytes> items;
  for (const IDSSigContentRecord& record : records) items.push_back(record.build());
  array(kIDSSignatureContentsRef, items);
  return *this;
}

// Unlike a pattern, the text blob's length includes the terminator when one is added: "sig"
// becomes s, i, g, 0.
IDSSignatureRecord& IDSSignatureRecord::text(std::string_view value, bool terminated) {
  return with_blob(kIDSSignatureTextRef, with_terminator(text_bytes(value), terminated));
}

}  // namespace sd87::writer
