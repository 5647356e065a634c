// The seeds of the authentication and translation rule loaders' fuzz target. See
// testing/sd87/samples.h.

#include "sd87/auth_rule_writer.h"
#include "sd87/translation_rule_writer.h"
#include "testing/sd87/net_addr.h"
#include "testing/sd87/samples.h"

namespace sd87_testing {

namespace {

using sd87::writer::Bytes;
using sd87::writer::RecordBuilder;

// The type byte, then the record's payload.
Bytes led_by_type(uint8_t type, const RecordBuilder& record) {
  // The fuzz input is one type byte followed by the payload, so it is one byte longer than what
  // build() returns.
  Bytes input{type};
  const Bytes payload = record.build();
  input.insert(input.end(), payload.begin(), payload.end());
  return input;
}

// The protocol is always 6. The hardware address sets only byte 0, to 0x02, and byte 5, to
// mac_last; the others stay zero from the value initialization, so mac_last 0x0A gives
// 02:00:00:00:00:0A.
TranslationEndpoint endpoint(const char* address, uint16_t port, uint8_t mac_last) {
  TranslationEndpoint result{};
  result.address = net_addr(address, port, 6);
  result.hardware_address[0] = 0x02;
  result.hardware_address[5] = mac_last;
  return result;
}

}  // namespace

NamedSamples sample_auth_and_translation_records() {
  using namespace sd87::writer;
  AuthBlock first_block;
  first_block.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  first_block.value = 0x0101;
  // The second block sets only its value; its bytes stay as AuthBlock's default construction
  // leaves them.
  AuthBlock second_block;
  second_block.value = 2;

  AuthRuleRecord mandatory;
  mandatory.service(u"NDIS_Auth")
      .object_names(u"share*|C$")
      .first(ConditionBuilder::masked("10.0.0.0", "255.0.0.0").ports(445, 445).protocol(6))
      .second(ConditionBuilder::any())
      .required(1)
      .first_block(first_block)
      .second_block(second_block)
      .flags(AUTH_RULE_MANDATORY | AUTH_RULE_DEFERRED);
  AuthRuleRecord swapped;
  // No first_block or second_block is set for this rule, and its service name is 16 characters
  // long.
  swapped.service(u"ABCDEFGHIJKLMNOP")
      .first(ConditionBuilder::any(kNetAddrFamilyIPv4))
      .second(ConditionBuilder::exact("10.1.2.3"))
      .flags(AUTH_RULE_SWAPPED_CONDITIONS | AUTH_RULE_STRICT_SECOND_ADDRESS | AUTH_RULE_NOT_REQUIRED_WITHOUT_FIRST_BLOCK);

  ServerAuthPolicyRecord current;
  current.policy_data(Bytes{1, 0, 0, 0, 2}).packet_value(0x0807060504030201).server(ConditionBuilder::any()).current(1);
  ServerAuthPolicyRecord with_data;
  with_data.server(ConditionBuilder::range("10.0.0.1", "10.0.0.99").protocol(6)).variable_data(Bytes{0xA, 0xB, 0xC});

  TranslationRuleRecord every_reference;
  // Sets both enable flags, an opaque blob, three opaque items (the middle one empty) and a
  // RuleActions record, so each of these references points at data.
  every_reference.condition(ConditionBuilder::masked("10.20.0.0", "255.255.0.0"))
      .endpoint_a(endpoint("192.168.10.20", 0, 0x0A))
      .endpoint_b(endpoint("172.16.5.20", 3389, 0x14))
      .enabled(0, true)
      .enabled(1, true)
      .opaque_blob({1, 2, 3})
      .opaque_items({{4}, {}, {5, 6}})
      .actions(RuleActionsRecord().rule_id({0x52}).flags(0x05).command_line(u"notify.exe"));
  TranslationRuleRecord without_actions;
  // Uses IPv6 endpoints and no actions, and writes enable byte 1 raw as 0x80 rather than through
  // enabled.
  without_actions.condition(ConditionBuilder::any())
      .endpoint_a(endpoint("2001:db8::1", 80, 1))
      .endpoint_b(endpoint("2001:db8::2", 8080, 2))
      .enable_byte(1, 0x80);

  // Each type constant leads its own record, so the common fuzz target can tell from the first
  // byte which loader the input is for.
  return {
      {"auth_rule_mandatory", led_by_type(AUTHMODCFG_AUTH_RULE, mandatory)},
      {"auth_rule_swapped", led_by_type(AUTHMODCFG_AUTH_RULE, swapped)},
      {"server_policy_current", led_by_type(AUTHMODCFG_SERVER_AUTH_POLICY, current)},
      {"server_policy_with_data", led_by_type(AUTHMODCFG_SERVER_AUTH_POLICY, with_data)},
      {"translation_rule_every_reference", led_by_type(AUTHMODCFG_TRANSLATION_RULE, every_reference)},
      {"translation_rule_without_actions", led_by_type(AUTHMODCFG_TRANSLATION_RULE, without_actions)},
  };
}

}  // namespace sd87_testing
