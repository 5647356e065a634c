// Translation rules in the JSON policy: each field against the writer's builder, the round trip of
// rules with every field, bytes without a name as raw overrides, and the messages of refused rules.

#include "translation_rule_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "policy.h"
#include "sd87/net_addr_text.h"
#include "sd87/translation_rule_writer.h"
#include "sd87c_test_support.h"

// A namespace of its own: the tests build as one unit with the other sd87c tests.
namespace sd87c::translation_rule_test {
namespace {

namespace writer = ::sd87::writer;
using writer::ContainerBuilder;
using writer::RuleActionsRecord;
using writer::TranslationRuleRecord;

// Wraps the comma-separated rule objects in a policy whose only key is translation_rules and
// compiles it to a blob.
Bytes compile_rules(std::string_view rules) {
  return compile_policy(parse_policy(R"({"translation_rules":[)" + std::string(rules) + "]}"));
}

// What compile starts from: the condition "any".
TranslationRuleRecord fresh() {
  // Mirrors the start compile_translation_rule gives every record, so expected records differ from
  // it only in the fields under test.
  TranslationRuleRecord record;
  record.condition(writer::parse_net_addr_condition("any"));
  return record;
}

// A container of this one record; the tests compare whole blobs, so a field written at the wrong
// offset fails.
Bytes blob_of(const TranslationRuleRecord& record) { return ContainerBuilder().add(record).build(); }

// One rule's JSON text and the builder calls that should give the same record; expected is a
// function so each run builds its own.
struct FieldCase {
  const char* rule;
  std::function<TranslationRuleRecord()> expected;
};

// Each lambda starts from fresh(), as compile does, and moves the chained result into the returned
// record.
const FieldCase kFieldCases[] = {
    {R"({})", fresh},
    {R"({"condition":"10.0.0.0/8 tcp port 80-90"})",
     [] { return std::move(fresh().condition(writer::parse_net_addr_condition("10.0.0.0/8 tcp port 80-90"))); }},
    {R"({"endpoint_a":"192.168.1.1 tcp mac 02:00:00:00:00:0A"})",
     [] {
       return std::move(fresh().endpoint_a(writer::parse_translation_endpoint("192.168.1.1 tcp mac 02:00:00:00:00:0A")));
     }},
    {R"({"endpoint_b":"2001:db8::5 udp port 53 mac 02:00:00:00:00:0B"})",
     [] {
       return std::move(
           fresh().endpoint_b(writer::parse_translation_endpoint("2001:db8::5 udp port 53 mac 02:00:00:00:00:0B")));
     }},
    {R"({"directions":[1]})", [] { return std::move(fresh().enabled(1, true)); }},
    {R"({"directions":[0,1]})", [] { return std::move(fresh().enabled(0, true).enabled(1, true)); }},
    {R"({"opaque":"c0ffee"})", [] { return std::move(fresh().opaque_blob({0xC0, 0xFF, 0xEE})); }},
    {R"({"opaque_items":["01","","0203"]})", [] { return std::move(fresh().opaque_items({{1}, {}, {2, 3}})); }},
    {R"({"RuleActions":{"id":"{00000000-0000-0000-0000-000000000007}","report":true}})",
     [] {
       // The GUID text ends in 07, so only the last of the sixteen identifier bytes is 7;
       // "report":true gives flags 1.
       writer::Identifier id{};
       id[15] = 7;
       return std::move(fresh().actions(RuleActionsRecord().rule_id(id).flags(1)));
     }},
    {R"({"opaque":null,"opaque_items":null,"RuleActions":null})", fresh},
    {R"({"raw":[{"offset":99,"bytes":"a1a2"},{"offset":126,"bytes":"b1"}]})",
     [] {
       // Raw overrides at offsets 99 and 126 set two bytes and one byte of the fixed part
       // directly.
       TranslationRuleRecord record = fresh();
       record.set_bytes(99, Bytes{0xA1, 0xA2}).set_bytes(126, Bytes{0xB1});
       return record;
     }},
};

class TranslationRuleField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(TranslationRuleField, LandsWhereTheBuilderPutsItAndDumpsBack) {
  const FieldCase& c = GetParam();
  // The compiled blob must equal the builder's, and then its dump must compile back to it.
  const Bytes blob = compile_rules(c.rule);
  EXPECT_EQ(blob, blob_of(c.expected()));
  const Json dumped = expect_dump_compiles_back(blob);
  const Json& rule_dumped = dumped["translation_rules"][0];
  // The check uses holds rather than equality, since the dump adds every field the rule left out,
  // at its default.
  EXPECT_TRUE(holds(rule_dumped, parse_policy(c.rule))) << rule_dumped.dump();
}

INSTANTIATE_TEST_SUITE_P(Fields, TranslationRuleField, ::testing::ValuesIn(kFieldCases));

// ---- Round trips

constexpr const char* kEveryField = R"j({"translation_rules":[{
  "condition": "10.0.0.0/8",
  "endpoint_a": "192.168.1.1 tcp mac 02:00:5E:00:00:0A",
  "endpoint_b": "172.16.0.5 tcp port 8080 mac 02:00:5E:00:00:0B",
  "directions": [0, 1],
  "opaque": "0102",
  "opaque_items": ["aa", "bbcc"],
  "RuleActions": {"id": "{01234567-89AB-CDEF-0123-456789ABCDEF}", "report": true, "pipeline": false,
                  "beep": true, "command_line": "notify.exe"},
  "raw": [{"offset": 124, "bytes": "07"}, {"offset": 130, "bytes": "ff"}]
}, {
  "condition": "any6",
  "endpoint_a": "unspec mac 00:00:00:00:00:00",
  "endpoint_b": "2001:db8::1 proto 47 mac FF:FF:FF:FF:FF:FF",
  "directions": [],
  "opaque": null,
  "opaque_items": null,
  "RuleActions": null
}]})j";

// The dump must reproduce the policy, so the second rule writes out each default the dump prints:
// empty directions and nulls.
TEST(TranslationRuleRoundTrip, EveryFieldComesBackFromTheBlob) { expect_own_dump(parse_policy(kEveryField)); }

TEST(TranslationRuleRoundTrip, BytesWithoutANameComeBackAsRawOverrides) {
  // Family 5 gives an endpoint that no text can print, and a nonzero reserved byte gives a
  // condition whose text drops that byte.
  TranslationEndpoint odd = writer::parse_translation_endpoint("10.0.0.1");
  odd.address.family = 5;
  NetAddrCondition reserved = writer::parse_net_addr_condition("any4");
  reserved.reserved[1] = 3;
  TranslationRuleRecord record;
  // Enable byte 9 and the unnamed byte at 150 go beyond what the named fields say, so every odd
  // value here must travel as raw overrides.
  record.condition(reserved).endpoint_a(odd).enable_byte(1, 9).set_u8(150, 0x44);
  const Bytes blob = blob_of(record);
  std::vector<std::string> notes;
  const Json dumped = dump_blob(blob, &notes);
  // Dumping such a record gives no notes.
  EXPECT_EQ(notes, std::vector<std::string>{});
  const Json& rule = dumped["translation_rules"][0];
  EXPECT_EQ(rule["condition"], "any4");
  EXPECT_FALSE(rule.contains("endpoint_a")) << "no text gives it";
  EXPECT_EQ(rule["directions"], Json::parse("[1]"));
  // Compiling the dump, raw overrides included, gives the same bytes back.
  EXPECT_EQ(compile_policy(dumped), blob);
}

TEST(TranslationRuleRoundTrip, RulesKeepTheirOrderBetweenAccessAndStreamRules) {
  // The input lists stream rules first, yet the dump's keys come out as access, translation, then
  // stream rules, while the two translation rules keep their order.
  const Json policy = parse_policy(
      R"({"stream_rules":[{}],"translation_rules":[{"opaque":"01"},{"opaque":"02"}],"AccessRules":[{}]})");
  const Json dumped = dump_blob(compile_policy(policy));
  std::vector<std::string> keys;
  for (const auto& [key, value] : dumped.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"AccessRules", "translation_rules", "stream_rules"}));
  EXPECT_EQ(dumped["translation_rules"][0]["opaque"], "01");
  EXPECT_EQ(dumped["translation_rules"][1]["opaque"], "02");
}

// ---- Refused rules: the message names the rule and the field

TEST(TranslationRuleErrors, NameTheRuleAndTheField) {
  // Each fragment becomes the value of translation_rules, so the first case is refused for being
  // an object rather than an array.
  const struct {
    const char* rules;
    const char* message;
  } cases[] = {
      {R"({})", "/translation_rules: expected an array, got object"},
      {R"([{}, {"mac":1}])",
       "/translation_rules/1/mac: unknown field of a translation rule (known: condition, endpoint_a, endpoint_b, "
       "directions, opaque, opaque_items, RuleActions, raw)"},
      {R"([{"condition":"10.0.0.0/33"}])",
       "/translation_rules/0/condition: '10.0.0.0/33': bad prefix length '33' (0 to 32)"},
      {R"([{"endpoint_a":"any"}])", "/translation_rules/0/endpoint_a: 'any': not an address: 'any'"},
      {R"([{"endpoint_b":"10.0.0.1 mac 1:2:3:4:5:6"}])",
       "/translation_rules/0/endpoint_b: '10.0.0.1 mac 1:2:3:4:5:6': bad hardware address '1:2:3:4:5:6' "
       "(XX:XX:XX:XX:XX:XX)"},
      {R"([{"endpoint_a":7}])", "/translation_rules/0/endpoint_a: expected a string, got number"},
      {R"([{"directions":[2]}])",
       "/translation_rules/0/directions/0: 2 is out of range for a direction code field (0 to 1)"},
      {R"([{"directions":[0,0]}])", "/translation_rules/0/directions/1: direction code 0 given twice"},
      {R"([{"opaque":"0"}])", "/translation_rules/0/opaque: an odd number of hex digits"},
      {R"([{"opaque_items":"00"}])", "/translation_rules/0/opaque_items: expected an array, got string"},
      {R"([{"RuleActions":{"colour":1}}])",
       "/translation_rules/0/RuleActions/colour: unknown field of RuleActions (known: id, report, pipeline, beep, "
       "command_line, raw)"},
      {R"([{"raw":[{"offset":172,"bytes":"00"}]}])",
       "/translation_rules/0/raw/0: the bytes overlap a reference, which the compiler writes"},
      {R"([{"raw":[{"offset":179,"bytes":"0000"}]}])",
       "/translation_rules/0/raw/0: bytes 179 to 181 reach beyond the fixed part (180 bytes)"},
  };
  // Each case must throw a PolicyError whose message names the rule's index and the field; a
  // compile that succeeds is a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    try {
      compile_policy(parse_policy(R"({"translation_rules":)" + std::string(c.rules) + "}"));
      ADD_FAILURE() << "compiled";
    } catch (const PolicyError& error) {
      // The whole text is compared, so any change in a message's wording or in the known-field
      // list breaks its case.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace sd87c::translation_rule_test
