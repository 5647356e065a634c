// The builder of translation-rule records (configuration record type 5): the address condition,
// the two endpoints with their hardware addresses, the enable bytes of direction codes 0 and 1,
// the two references the system carries unread, and the nested RuleActions block.
//
//   ContainerBuilder().add(TranslationRuleRecord().condition(any).endpoint_a(a).endpoint_b(b)
//                          .enabled(1, true)).build();
//
// A new record is zeroed: a condition of kind 0 and family 0, both directions off. The tests
// build refused forms with testing/sd87/faults.h.
//
// Ordinary C++: values, std::vector, exceptions for misuse.
#pragma once

#include <cstdint>
#include <vector>

#include "corbel/translation_rules.h"
#include "sd87/access_rule_writer.h"
#include "sd87/writer.h"

namespace sd87::writer {

// Where the fields lie in the fixed part.
namespace translation_rule {
constexpr uint32_t kCondition = 0;
constexpr uint32_t kEndpointA = 45;
constexpr uint32_t kEndpointB = 72;
constexpr uint32_t kEndpointSize = 27;
constexpr uint32_t kEnables = 124;  // one byte per direction code 0 and 1
constexpr uint32_t kDirectionCodes = 2;
constexpr uint32_t kOpaqueBlob = 152;   // BlobRef, carried unread
constexpr uint32_t kOpaqueArray = 160;  // BlobArrayRef, carried unread
constexpr uint32_t kActions = TRANSLATION_RULE_RULE_ACTIONS_REF;
}  // namespace translation_rule

// The 27 bytes a record stores.
Bytes stored_bytes(const TranslationEndpoint& endpoint);

class TranslationRuleRecord : public NamedRecord<TranslationRuleRecord> {
 public:
  static constexpr uint8_t kType = AUTHMODCFG_TRANSLATION_RULE;

  TranslationRuleRecord() : NamedRecord(kLayoutTranslationRule) {}

  TranslationRuleRecord& condition(const NetAddrCondition& condition);
  TranslationRuleRecord& endpoint_a(const TranslationEndpoint& endpoint);
  TranslationRuleRecord& endpoint_b(const TranslationEndpoint& endpoint);
  // The enable byte of direction code 0 or 1 (any other code throws std::out_of_range); a value
  // other than 0 and 1 through enable_byte.
  TranslationRuleRecord& enabled(unsigned code, bool on) { return enable_byte(code, on ? 1 : 0); }
  TranslationRuleRecord& enable_byte(unsigned code, uint8_t value);
  TranslationRuleRecord& opaque_blob(const Bytes& bytes) { return with_blob(translation_rule::kOpaqueBlob, bytes); }
  TranslationRuleRecord& opaque_items(const std::vector<Bytes>& items);
  // The RuleActions block.
  TranslationRuleRecord& actions(const RuleActionsRecord& block) {
    return with_nested(translation_rule::kActions, block);
  }
};

}  // namespace sd87::writer
