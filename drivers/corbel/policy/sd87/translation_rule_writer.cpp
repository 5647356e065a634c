// The translation-rule record builder. See sd87/translation_rule_writer.h.

#include "sd87/translation_rule_writer.h"

#include <stdexcept>

namespace sd87::writer {

// The endpoint is stored as its raw object bytes, so the struct's size must equal the on-record
// endpoint size.
static_assert(sizeof(TranslationEndpoint) == translation_rule::kEndpointSize);

// Copies the endpoint's object representation byte for byte, in its in-memory field order and host
// byte order.
Bytes stored_bytes(const TranslationEndpoint& endpoint) {
  const auto* first = reinterpret_cast<const uint8_t*>(&endpoint);
  return Bytes(first, first + sizeof endpoint);
}

TranslationRuleRecord& TranslationRuleRecord::condition(const NetAddrCondition& condition) {
  set_bytes(translation_rule::kCondition, stored_bytes(condition));
  return *this;
}

TranslationRuleRecord& TranslationRuleRecord::endpoint_a(const TranslationEndpoint& endpoint) {
  set_bytes(translation_rule::kEndpointA, stored_bytes(endpoint));
  return *this;
}

TranslationRuleRecord& TranslationRuleRecord::endpoint_b(const TranslationEndpoint& endpoint) {
  set_bytes(translation_rule::kEndpointB, stored_bytes(endpoint));
  return *this;
}

TranslationRuleRecord& TranslationRuleRecord::enable_byte(unsigned code, uint8_t value) {
  // The code is checked before the write, so an invalid code throws and leaves the record
  // unchanged.
  if (code >= translation_rule::kDirectionCodes) throw std::out_of_range("a translation rule has direction codes 0 and 1");
  set_u8(translation_rule::kEnables + code, value);
  return *this;
}

// Stores the items in order as the blob array at translation_rule::kOpaqueArray.
TranslationRuleRecord& TranslationRuleRecord::opaque_items(const std::vector<Bytes>& items) {
  array(translation_rule::kOpaqueArray, items);
  return *this;
}

}  // namespace sd87::writer
