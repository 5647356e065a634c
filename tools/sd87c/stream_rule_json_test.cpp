// Stream filtration rules in the JSON policy: each field against the writer's builder, the round
// trip of a rule with every field, raw overrides and condition bytes, and the messages of refused
// rules.

#include "stream_rule_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "policy.h"
#include "sd87/net_addr_text.h"
#include "sd87/stream_rule_writer.h"
#include "sd87c_test_support.h"

// A namespace of its own: the tests build as one unit with the other sd87c tests.
namespace sd87c::stream_rule_test {
namespace {

namespace writer = ::sd87::writer;
using writer::ContainerBuilder;
using writer::StreamRuleRecord;

// Wraps rule objects into a policy's stream_rules array, so the first one dumps at
// dumped["stream_rules"][0].
Bytes compile_rules(std::string_view rules) {
  return compile_policy(parse_policy(R"({"stream_rules":[)" + std::string(rules) + "]}"));
}

// Expected conditions come from the same text parser the compiler uses.
NetAddrCondition condition(std::string_view text) { return writer::parse_net_addr_condition(text); }

// A container holding only this record, which is what compile_policy should give for a one-rule
// policy.
Bytes blob_of(const StreamRuleRecord& record) { return ContainerBuilder().add(record).build(); }

// The bytes parse_guid gives for "{01234567-89AB-CDEF-0123-456789ABCDEF}": 01234567 reversed to 67
// 45 23 01, 89AB and CDEF each reversed, and the last eight bytes in text order.
constexpr Identifier kGuidBytes = {0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD,
                                   0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// ---- Each field lands where the writer's builder puts it, and dumps back as given

struct FieldCase {
  const char* rule;
  // Builds the record the writer's builder makes for `rule`, fresh on each call.
  std::function<StreamRuleRecord()> expected;
};

// Each case pairs JSON with the builder calls that should give the same blob; fields left out keep
// the builder's defaults.
const FieldCase kFieldCases[] = {
    {R"({})", [] { return StreamRuleRecord(); }},
    {R"({"rule_id":"{01234567-89AB-CDEF-0123-456789ABCDEF}"})",
     [] { return std::move(StreamRuleRecord().rule_id(kGuidBytes)); }},
    {R"({"directions":[0,3]})",
     [] {
       // Kinds 0 and 3 set their enable bytes, and the dump lists them back as [0,3].
       return std::move(StreamRuleRecord().directions({0, 3}));
     }},
    {R"({"case_insensitive":true})",
     [] { return std::move(StreamRuleRecord().options(kStreamRuleOptionCaseInsensitive)); }},
    {R"({"star_pieces":true,"any_byte":true})",
     [] { return std::move(StreamRuleRecord().options(kStreamRuleOptionStarPieces | kStreamRuleOptionAnyByte)); }},
    {R"({"case_insensitive":false,"star_pieces":false,"any_byte":false})", [] { return StreamRuleRecord(); }},
    {R"({"pattern":"GET /admin"})", [] { return std::move(StreamRuleRecord().pattern("GET /admin")); }},
    // Characters up to U+00FF are one byte each.
    {R"({"pattern":"caf\u00e9\u0000?"})",
     [] { return std::move(StreamRuleRecord().pattern(std::string_view("caf\xE9\0?", 6))); }},
    {R"({"side0":["10.0.0.0/8 tcp port 80","any6"]})",
     [] {
       return std::move(StreamRuleRecord().side0({condition("10.0.0.0/8 tcp port 80"), condition("any6")}));
     }},
    {R"({"side1":["2001:db8::1-2001:db8::ff udp port 1024-65535"]})",
     [] { return std::move(StreamRuleRecord().side1({condition("2001:db8::1-2001:db8::ff udp port 1024-65535")})); }},
    {R"({"side0_bytes":"0102"})",
     [] {
       // Two bytes are less than one condition record, so this list can only print as bytes.
       return std::move(StreamRuleRecord().side0_bytes(Bytes{1, 2}));
     }},
    {R"({"side1_bytes":"ff"})", [] { return std::move(StreamRuleRecord().side1_bytes(Bytes{0xFF})); }},
    {R"({"action":"block"})", [] { return std::move(StreamRuleRecord().action(kStreamRuleActionBlock)); }},
    {R"({"action":"report"})", [] { return StreamRuleRecord(); }},
    {R"({"action":7})", [] { return std::move(StreamRuleRecord().action(7)); }},
    {R"({"flags":255})", [] { return std::move(StreamRuleRecord().flags(0xFF)); }},
    {R"({"raw":[{"offset":16,"bytes":"a1a2a3a4"},{"offset":49,"bytes":"b1b2b3"}]})",
     [] {
       StreamRuleRecord record;
       // The same bytes the raw case overrides, written straight into the fixed part; offsets 16
       // and 49 touch no reference.
       record.set_bytes(16, Bytes{0xA1, 0xA2, 0xA3, 0xA4}).set_bytes(49, Bytes{0xB1, 0xB2, 0xB3});
       return record;
     }},
};

class StreamRuleField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(StreamRuleField, LandsWhereTheBuilderPutsItAndDumpsBack) {
  const FieldCase& c = GetParam();
  // Three checks: the JSON compiles to the builder's blob, the dump compiles back with no notes,
  // and the dump holds every value given.
  const Bytes blob = compile_rules(c.rule);
  EXPECT_EQ(blob, blob_of(c.expected()));
  const Json dumped = expect_dump_compiles_back(blob);
  const Json& rule_dumped = dumped["stream_rules"][0];
  // The test uses holds rather than equality, since the dump writes out every field, the defaults
  // included.
  EXPECT_TRUE(holds(rule_dumped, parse_policy(c.rule))) << rule_dumped.dump();
}

INSTANTIATE_TEST_SUITE_P(Fields, StreamRuleField, ::testing::ValuesIn(kFieldCases));

// ---- Round trips

constexpr const char* kEveryField = R"j({"stream_rules":[{
  "rule_id": "{01234567-89AB-CDEF-0123-456789ABCDEF}",
  "directions": [0, 1, 2, 3],
  "case_insensitive": true,
  "star_pieces": true,
  "any_byte": true,
  "pattern": "user*pa?s",
  "side0": ["192.168.0.0/16 tcp port 445", "fd00::/8"],
  "side1": ["any"],
  "action": "block",
  "flags": 3,
  "raw": [{"offset": 24, "bytes": "ff"}, {"offset": 49, "bytes": "010203"}]
}, {
  "rule_id": "{00000000-0000-0000-0000-000000000000}",
  "directions": [],
  "case_insensitive": false,
  "star_pieces": false,
  "any_byte": false,
  "pattern": "",
  "side0_bytes": "00",
  "side1": [],
  "action": "report",
  "flags": 0
}]})j";

// Every field is written out, defaults included, so the dump must equal the policy exactly; the
// second rule covers the zero GUID, empty lists and text, and one byte of side0_bytes, too short
// for a condition.
TEST(StreamRuleRoundTrip, EveryFieldComesBackFromTheBlob) { expect_own_dump(parse_policy(kEveryField)); }

TEST(StreamRuleRoundTrip, KeyOrderDoesNotChangeTheBlob) {
  // Fields compile in the table's order, not the object's, so both key orders give one blob.
  EXPECT_EQ(compile_rules(R"({"pattern":"a","side1":["any"],"side0":["any4"]})"),
            compile_rules(R"({"side0":["any4"],"side1":["any"],"pattern":"a"})"));
}

TEST(StreamRuleRoundTrip, EmptyListsAndTextsAreFieldsLeftOut) {
  // put_blob writes nothing for empty bytes, and an empty directions list enables no kind, so each
  // of these matches the field left out.
  EXPECT_EQ(compile_rules(R"({"pattern":"","side0":[],"side1_bytes":"","directions":[]})"), compile_rules("{}"));
}

// A list of conditions prints as texts only when every condition is whole and a text gives it back
// byte for byte; otherwise as its bytes.
TEST(StreamRuleRoundTrip, ConditionListsNoTextGivesComeBackAsBytes) {
  NetAddrCondition reserved = condition("10.0.0.1");
  // A non-zero reserved byte does not survive the trip through text, so the list cannot print as
  // texts.
  reserved.reserved[0] = 9;
  NetAddrCondition odd_family = condition("10.0.0.1");
  // An unknown family makes the round trip through text fail.
  odd_family.family = 5;
  // 44 bytes is one short of a 45-byte record, so the length check alone refuses texts.
  const Bytes partial(44, 0);
  const struct {
    const char* name;
    Bytes list;
  } cases[] = {
      {"reserved bytes", writer::condition_list({condition("any"), reserved})},
      {"unknown family", writer::condition_list({odd_family})},
      {"a partial record", partial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // side1 holds a plain list, to show that each side is decided on its own.
    const Bytes blob = blob_of(std::move(StreamRuleRecord().side0_bytes(c.list).side1({condition("any")})));
    std::vector<std::string> notes;
    const Json dumped = dump_blob(blob, &notes);
    // A list that prints as bytes is not a note: dump_blob reports none.
    EXPECT_EQ(notes, std::vector<std::string>{});
    const Json& rule = dumped["stream_rules"][0];
    EXPECT_FALSE(rule.contains("side0"));
    EXPECT_EQ(rule["side0_bytes"], hex(c.list));
    EXPECT_EQ(rule["side1"], Json::parse(R"(["any"])"));
    EXPECT_FALSE(rule.contains("side1_bytes"));
    EXPECT_EQ(compile_policy(dumped), blob);
  }
}

// Enable bytes other than 0 and 1 and option bits without a name come back as raw overrides.
TEST(StreamRuleRoundTrip, BytesWithoutANameComeBackAsRawOverrides) {
  StreamRuleRecord record;
  // In option byte 0x81, bit 0x01 is case_insensitive and 0x80 has no name; kind 1's enable byte
  // set to 7 and byte 17 belong to no field.
  record.options(0x81).set_u8(kStreamRuleDirectionEnablesOffset + 1, 7).set_u8(17, 0x44);
  const Bytes blob = blob_of(record);
  std::vector<std::string> notes;
  const Json dumped = dump_blob(blob, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  const Json& rule = dumped["stream_rules"][0];
  EXPECT_EQ(rule["directions"], Json::parse("[1]"));
  EXPECT_EQ(rule["case_insensitive"], true);
  // The runs come out sorted by offset, since raw_differences scans upward; offset 21 is kind 1's
  // enable byte and 24 the option byte.
  EXPECT_EQ(plain(rule["raw"]), nlohmann::json::parse(R"([{"offset":17,"bytes":"44"},{"offset":21,"bytes":"07"},)"
                                                      R"({"offset":24,"bytes":"81"}])"));
  EXPECT_EQ(compile_policy(dumped), blob);
}

TEST(StreamRuleRoundTrip, RulesKeepTheirOrderAfterTheAccessRules) {
  const Json policy = parse_policy(R"({"stream_rules":[{"flags":1},{"flags":2}],"AccessRules":[{}]})");
  const Json dumped = dump_blob(compile_policy(policy));
  // The dump puts AccessRules first whatever the policy's key order, and the stream rules keep
  // their order.
  EXPECT_EQ(dumped.begin().key(), "AccessRules");
  EXPECT_EQ(dumped["stream_rules"][0]["flags"], 1);
  EXPECT_EQ(dumped["stream_rules"][1]["flags"], 2);
}

// ---- Refused rules: the message names the rule and the field

TEST(StreamRuleErrors, NameTheRuleAndTheField) {
  // Each refused JSON comes with its exact message, whose pointer names the rule and the field.
  const struct {
    const char* rules;
    const char* message;
  } cases[] = {
      {R"({})", "/stream_rules: expected an array, got object"},
      {R"([3])", "/stream_rules/0: expected an object, got number"},
      {R"([{}, {"colour":1}])",
       "/stream_rules/1/colour: unknown field of a stream rule (known: rule_id, directions, case_insensitive, "
       "star_pieces, any_byte, pattern, side0, side0_bytes, side1, side1_bytes, action, flags, raw)"},
      {R"([{"rule_id":"{nope}"}])",
       "/stream_rules/0/rule_id: '{nope}' is not a GUID {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"},
      {R"([{"directions":[4]}])",
       "/stream_rules/0/directions/0: 4 is out of range for a direction kind field (0 to 3)"},
      {R"([{"directions":[2,2]}])", "/stream_rules/0/directions/1: direction kind 2 given twice"},
      {R"([{"directions":2}])", "/stream_rules/0/directions: expected an array, got number"},
      {R"([{"any_byte":1}])", "/stream_rules/0/any_byte: expected true or false, got number"},
      {R"([{"pattern":"\u0100"}])", "/stream_rules/0/pattern: a pattern holds characters U+0000 to U+00FF only"},
      {R"([{"pattern":1}])", "/stream_rules/0/pattern: expected a string, got number"},
      {R"([{"side0":["10.0.0.0/33"]}])", "/stream_rules/0/side0/0: '10.0.0.0/33': bad prefix length '33' (0 to 32)"},
      {R"([{"side1":"any"}])", "/stream_rules/0/side1: expected an array, got string"},
      {R"([{"side0":["any"],"side0_bytes":"00"}])",
       "/stream_rules/0/side0_bytes: a rule has either side0 or side0_bytes"},
      {R"([{"side1_bytes":"0"}])", "/stream_rules/0/side1_bytes: an odd number of hex digits"},
      {R"([{"action":"deny"}])", "/stream_rules/0/action: 'deny' is not block, report or a number"},
      {R"([{"action":-1}])", "/stream_rules/0/action: -1 is out of range for a u32 field (0 to 4294967295)"},
      {R"([{"flags":256}])", "/stream_rules/0/flags: 256 is out of range for a u8 field (0 to 255)"},
      {R"([{"raw":[{"offset":25,"bytes":"00"}]}])",
       "/stream_rules/0/raw/0: the bytes overlap a reference, which the compiler writes"},
      {R"([{"raw":[{"offset":56,"bytes":"0000"}]}])",
       "/stream_rules/0/raw/0: bytes 56 to 58 reach beyond the fixed part (57 bytes)"},
  };
  // Each case must throw PolicyError; one that compiles is a failure, and the message is compared
  // whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    try {
      compile_policy(parse_policy(R"({"stream_rules":)" + std::string(c.rules) + "}"));
      ADD_FAILURE() << "compiled";
    } catch (const PolicyError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace sd87c::stream_rule_test
