// Authentication rules and server authentication policies in the JSON policy: fields against the
// writer's builders, the round trip of records with every field, bytes without a name as raw
// overrides, and the messages of refused objects.

#include "auth_rule_json.h"

#include <gtest/gtest.h>

#include <functional>

#include "policy.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87c_test_support.h"

// A namespace of its own: the tests build as one unit with the other sd87c tests.
namespace sd87c::auth_rule_test {
namespace {

namespace writer = ::sd87::writer;
using writer::AuthBlock;
using writer::AuthRuleRecord;
using writer::ContainerBuilder;
using writer::ServerAuthPolicyRecord;

// Expected blobs parse condition text with the writer's own parser, so they hold the same encoding
// the compiler produces.
NetAddrCondition condition(std::string_view text) { return writer::parse_net_addr_condition(text); }

// Each case pairs the policy JSON text with a function that builds the expected blob. Because
// expected is a function, the builders run inside each test rather than while the table is
// initialised.
struct FieldCase {
  const char* policy;
  std::function<Bytes()> expected;
};

// Fills a fresh record and wraps it as the only record of a container. This matches what
// compile_policy produces for a policy holding just that one object.
template <typename Record>
std::function<Bytes()> blob_of(std::function<void(Record&)> fill) {
  return [fill] {
    Record record;
    fill(record);
    return ContainerBuilder().add(record).build();
  };
}

// The block has 16 bytes 0..15 followed by 0x1234. The hex form ends in "3412", which shows the
// 16-bit value stored low byte first, for 18 bytes in total.
const AuthBlock kBlock = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0x1234};

// The first case of each type is an empty object, which must give exactly the builder's default
// record.
const FieldCase kFieldCases[] = {
    {R"({"auth_rules":[{}]})", blob_of<AuthRuleRecord>([](auto&) {})},
    {R"({"auth_rules":[{"service":"NDIS_Auth"}]})", blob_of<AuthRuleRecord>([](auto& r) { r.service(u"NDIS_Auth"); })},
    {R"({"auth_rules":[{"object_names":"srv*|files"}]})",
     blob_of<AuthRuleRecord>([](auto& r) { r.object_names(u"srv*|files"); })},
    {R"({"auth_rules":[{"first":"10.0.0.0/8 tcp port 445","second":"any6"}]})",
     blob_of<AuthRuleRecord>([](auto& r) { r.first(condition("10.0.0.0/8 tcp port 445")).second(condition("any6")); })},
    {R"({"auth_rules":[{"required":255}]})", blob_of<AuthRuleRecord>([](auto& r) { r.required(255); })},
    {R"({"auth_rules":[{"first_block":"000102030405060708090a0b0c0d0e0f3412","second_block":null}]})",
     blob_of<AuthRuleRecord>([](auto& r) { r.first_block(kBlock); })},
    {R"({"auth_rules":[{"second_block":"000102030405060708090a0b0c0d0e0f3412"}]})",
     blob_of<AuthRuleRecord>([](auto& r) { r.second_block(kBlock); })},
    {R"({"auth_rules":[{"flags":["strict_second_address","mandatory"]}]})",
     blob_of<AuthRuleRecord>([](auto& r) { r.flags(AUTH_RULE_MANDATORY | AUTH_RULE_STRICT_SECOND_ADDRESS); })},
    {R"({"auth_rules":[{"flags":4294967295}]})", blob_of<AuthRuleRecord>([](auto& r) { r.flags(0xFFFFFFFF); })},
    {R"({"auth_rules":[{"raw":[{"offset":30,"bytes":"4142"},{"offset":169,"bytes":"a1a2a3"}]}]})",
     blob_of<AuthRuleRecord>([](auto& r) {
       // A raw override of "4142" at offset 30 equals set_u16(30, 0x4241), which shows that raw
       // bytes land in order with no byte swapping.
       r.set_u16(30, 0x4241).set_bytes(169, Bytes{0xA1, 0xA2, 0xA3});
     })},
    {R"({"server_policies":[{}]})", blob_of<ServerAuthPolicyRecord>([](auto&) {})},
    // Dump prints all 49 bytes.
    {R"({"server_policies":[{"policy_data":"0102030000000000000000000000000000000000000000000000)"
     R"(0000000000000000000000000000000000000000000000"}]})",
     blob_of<ServerAuthPolicyRecord>([](auto& r) {
       // Three bytes of policy data must match the 49-byte string in the policy, which is three
       // bytes followed by zeros. The policy text is written in the dumped form so that the holds
       // check passes.
       r.policy_data(Bytes{1, 2, 3});
     })},
    {R"({"server_policies":[{"server":"192.168.0.0/16 udp port 88","current":true}]})",
     blob_of<ServerAuthPolicyRecord>([](auto& r) { r.server(condition("192.168.0.0/16 udp port 88")).current(1); })},
    {R"({"server_policies":[{"data":"0a0b0c"}]})", blob_of<ServerAuthPolicyRecord>([](auto& r) {
       r.variable_data(Bytes{10, 11, 12});
     })},
};

class AuthRecordField : public ::testing::TestWithParam<FieldCase> {};

// Each case is checked in three steps. First, compiling the policy must give the builder's blob.
// Then the blob's dump must compile back. Finally, the dump must satisfy holds against the
// original policy.
TEST_P(AuthRecordField, LandsWhereTheBuilderPutsItAndDumpsBack) {
  const FieldCase& c = GetParam();
  const Bytes blob = compile_policy(parse_policy(c.policy));
  EXPECT_EQ(blob, c.expected());
  EXPECT_TRUE(holds(expect_dump_compiles_back(blob), parse_policy(c.policy)));
}

INSTANTIATE_TEST_SUITE_P(Fields, AuthRecordField, ::testing::ValuesIn(kFieldCases));

// ---- Round trips

constexpr const char* kEveryField = R"j({"auth_rules":[{
  "service": "NDIS_Auth",
  "object_names": "srv*|files",
  "first": "10.20.0.7 tcp port 445",
  "second": "2001:db8::1-2001:db8::ff",
  "required": 1,
  "first_block": "00112233445566778899aabbccddeeff0100",
  "second_block": "ffeeddccbbaa99887766554433221100ff00",
  "flags": ["strict_second_address", "not_required_without_first_block", "swapped_conditions", "deferred",
            "mandatory"],
  "raw": [{"offset": 30, "bytes": "5a"}, {"offset": 131, "bytes": "02"}, {"offset": 176, "bytes": "ff"}]
}, {
  "service": "",
  "object_names": "",
  "first": "any",
  "second": "unspec",
  "required": 0,
  "first_block": null,
  "second_block": null,
  "flags": 32
}], "server_policies":[{
  "policy_data": "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031",
  "server": "any4 tcp port 445",
  "current": true,
  "data": "cafe",
  "raw": [{"offset": 94, "bytes": "07"}, {"offset": 103, "bytes": "0102030405"}]
}, {
  "policy_data": "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
  "server": "fd00::/8",
  "current": false,
  "data": ""
}]})j";

// The second rule and policy cover the edge values: empty strings, null blocks, a false current
// flag, empty data and a numeric flags value.
TEST(AuthRecordRoundTrip, EveryFieldComesBackFromTheBlob) { expect_own_dump(parse_policy(kEveryField)); }

// A block behind a presence byte of 0 prints as null, its bytes as raw overrides.
TEST(AuthRecordRoundTrip, AnAbsentBlocksBytesComeBackAsRawOverrides) {
  AuthRuleRecord record;
  // The presence byte stays at 0, so only the block byte is set. The expected raw offset of 153
  // means kFirstBlock is 151.
  record.set_u8(writer::auth_rule::kFirstBlock + 2, 0x77);
  const Bytes blob = ContainerBuilder().add(record).build();
  const Json dumped = expect_dump_compiles_back(blob);
  const Json& rule = dumped["auth_rules"][0];
  EXPECT_TRUE(rule["first_block"].is_null());
  // The absent block prints as null, and the one nonzero byte is the only raw override, found at
  // offset 153.
  EXPECT_EQ(plain(rule["raw"]), nlohmann::json::parse(R"([{"offset":153,"bytes":"77"}])"));
}

TEST(AuthRecordRoundTrip, RecordsKeepTheirOrderAfterTheAccessRules) {
  // The input lists the server policies first, but the dump orders its top-level keys as
  // AccessRules, auth_rules, server_policies. Within each array, the records keep their input
  // order.
  const Json dumped = dump_blob(compile_policy(parse_policy(
      R"({"server_policies":[{"data":"01"},{"data":"02"}],"auth_rules":[{"required":1},{"required":2}],
          "AccessRules":[{}]})")));
  std::vector<std::string> keys;
  for (const auto& item : dumped.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"AccessRules", "auth_rules", "server_policies"}));
  // The second rule and the second policy are checked, which shows that the records were not
  // reordered or merged.
  EXPECT_EQ(dumped["auth_rules"][1]["required"], 2);
  EXPECT_EQ(dumped["server_policies"][1]["data"], "02");
}

// ---- Refused objects: the message names the record and the field

TEST(AuthRecordErrors, NameTheRecordAndTheField) {
  // Each case expects compilation to fail. A null message accepts any PolicyError, so that case
  // fixes no wording.
  const struct {
    const char* policy;
    const char* message;
  } cases[] = {
      {R"({"auth_rules":{}})", "/auth_rules: expected an array, got object"},
      {R"({"auth_rules":[3]})", "/auth_rules/0: expected an object, got number"},
      {R"({"auth_rules":[{"colour":1}]})",
       "/auth_rules/0/colour: unknown field of an auth rule (known: service, object_names, first, second, required, "
       "first_block, second_block, flags, raw)"},
      {R"({"auth_rules":[{"service":"ABCDEFGHIJKLMNOP"}]})",
       "/auth_rules/0/service: a service name has at most 15 characters"},
      {R"({"auth_rules":[{"required":256}]})", "/auth_rules/0/required: 256 is out of range for a u8 field (0 to 255)"},
      {R"({"auth_rules":[{"first_block":"00"}]})", "/auth_rules/0/first_block: a parameter block has 18 bytes"},
      {R"({"auth_rules":[{"flags":["mandatory","loud"]}]})",
       "/auth_rules/0/flags/1: 'loud' is not a rule flag (strict_second_address, not_required_without_first_block, "
       "swapped_conditions, deferred, mandatory)"},
      {R"({"auth_rules":[{"raw":[{"offset":32,"bytes":"00"}]}]})",
       "/auth_rules/0/raw/0: the bytes overlap a reference, which the compiler writes"},
      {R"({"server_policies":[{"policy_data":"00000000000000000000000000000000000000000000000000000000000000000000)"
       R"(000000000000000000000000000000000000"}]})",
       "/server_policies/0/policy_data: the policy data has at most 49 bytes"},
      {R"({"server_policies":[{"current":1}]})", "/server_policies/0/current: expected true or false, got number"},
      {R"({"server_policies":[{"server":"10.0.0.1 port 0"}]})", nullptr},
  };
  // A case that compiles is reported as a failure. An exception other than PolicyError escapes the
  // catch and also fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    try {
      compile_policy(parse_policy(c.policy));
      ADD_FAILURE() << "compiled";
    } catch (const PolicyError& error) {
      if (c.message != nullptr) {
        // The whole message is compared, including its path prefix, such as /auth_rules/0/flags/1
        // for the second flag name.
        EXPECT_STREQ(error.what(), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace sd87c::auth_rule_test
