// The packet-signature base in the JSON policy: compiled into its own container, dumped back,
// refused where it is wrong, carried by the registry file, and taken in by a running Corbel.

#include "pkt_signatures_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "access_rule_json.h"
#include "base/registry.h"
#include "corbel/config.h"
#include "km/status.h"
#include "policy.h"
#include "sd87/pkt_signature_writer.h"
#include "sd87/writer.h"
#include "sd87c_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/sd87/faults.h"

namespace sd87c {
namespace {

namespace writer = sd87::writer;

constexpr char kTwoRules[] = R"j({"PktSignatures": {
  "AccessRules": [{"service": "NDIS_IPS", "directions": [1], "result": 1, "RuleActions": {"report": true}},
                  {"service": "NDIS_IPS", "directions": [1], "result": 2, "RuleActions": {}}],
  "summaries": [[12, 30], [], [5]]}})j";

// The base is the access rules, each compiled as the policy compiler would at its index path,
// followed by one summary record per summaries entry in the given order; the empty entry still
// gives a record.
TEST(PktSignaturesJson, CompilesRulesThenSummaries) {
  const Json policy = parse_policy(kTwoRules);
  const auto blob = compile_pkt_signatures(policy);
  // An empty optional stops the test here, so the dereference below never runs on nothing.
  ASSERT_TRUE(blob);
  const Json& rules = policy["PktSignatures"]["AccessRules"];
  const Bytes expected = writer::ContainerBuilder()
                             .add(compile_access_rule(rules[0], "/0"))
                             .add(compile_access_rule(rules[1], "/1"))
                             .add(writer::PktSignatureSummaryRecord().items(
                                 {writer::pkt_signature_item(12), writer::pkt_signature_item(30)}))
                             .add(writer::PktSignatureSummaryRecord().items({}))
                             .add(writer::PktSignatureSummaryRecord().items({writer::pkt_signature_item(5)}))
                             .build();
  EXPECT_EQ(*blob, expected);
}

// A policy without the PktSignatures key gives no base at all, not an empty container.
TEST(PktSignaturesJson, NoBaseWithoutTheKey) {
  EXPECT_FALSE(compile_pkt_signatures(parse_policy(R"j({"AccessRules": []})j")));
}

// An empty note list means the dump compiles back to the same bytes; the last line checks this
// directly by putting the dump under PktSignatures again.
TEST(PktSignaturesJson, DumpPrintsTheTotalAndCompilesBack) {
  const Bytes blob = *compile_pkt_signatures(parse_policy(kTwoRules));
  std::vector<std::string> notes;
  const Json dumped = dump_pkt_signatures(blob, &notes);
  EXPECT_EQ(notes, std::vector<std::string>{});
  // signature_total is the sum of every summary count: 12 + 30 + 5 = 47.
  EXPECT_EQ(dumped["signature_total"], 47);
  EXPECT_EQ(plain(dumped["summaries"]), nlohmann::json::parse("[[12, 30], [], [5]]"));
  EXPECT_EQ(dumped["AccessRules"].size(), 2u);
  Json policy = Json::object();
  policy["PktSignatures"] = dumped;
  // An optional compared to Bytes is equal only when a base is produced and matches byte for byte.
  EXPECT_EQ(compile_pkt_signatures(policy), blob);
}

TEST(PktSignaturesJson, DumpNotesItemsItCannotCarry) {
  // Items built with a second argument, which the JSON summaries have no place for; the total
  // still sums the first arguments, 0 + 9 = 9, and the dump leaves one note rather than throwing.
  const Bytes blob = writer::ContainerBuilder()
                         .add(writer::PktSignatureSummaryRecord().items(
                             {writer::pkt_signature_item(0, 36), writer::pkt_signature_item(9, 40)}))
                         .build();
  std::vector<std::string> notes;
  const Json dumped = dump_pkt_signatures(blob, &notes);
  EXPECT_EQ(dumped["signature_total"], 9);
  EXPECT_EQ(notes.size(), 1u);
}

// A named blob the dump must reject; the name becomes the generated test's suffix.
struct RefusedDump {
  const char* name;
  Bytes blob;
};

class PktSignaturesDumpRefusal : public testing::TestWithParam<RefusedDump> {};

// Each blob must make dump_pkt_signatures throw DumpError, with no notes vector passed.
TEST_P(PktSignaturesDumpRefusal, AsCorbelRefusesIt) { EXPECT_THROW(dump_pkt_signatures(GetParam().blob), DumpError); }

// An access rule record lacking rule actions, a configuration record that has no place in this
// base, and a container with a broken checksum.
INSTANTIATE_TEST_SUITE_P(
    Blobs, PktSignaturesDumpRefusal,
    testing::Values(
        RefusedDump{"RuleWithoutRuleActions", writer::ContainerBuilder().add(writer::AccessRuleRecord()).build()},
        RefusedDump{"ConfigurationRecord", writer::ContainerBuilder().add(writer::ConfigInformationRecord()).build()},
        RefusedDump{"BadChecksum", broken(writer::ContainerBuilder(), sd87_testing::ContainerFault::BadChecksum)}),
    [](const testing::TestParamInfo<RefusedDump>& param) { return std::string(param.param.name); });

// A policy the compiler must refuse, with the JSON pointer its PolicyError has to name.
struct RefusedPolicy {
  const char* name;
  const char* policy;
  const char* path;
};

class PktSignaturesPolicyRefusal : public testing::TestWithParam<RefusedPolicy> {};

// Reaching the line after the compile means nothing was thrown, which fails the case; a
// PolicyError must point at exactly the offending value, and its message is printed when the path
// differs.
TEST_P(PktSignaturesPolicyRefusal, NamesTheValue) {
  try {
    compile_pkt_signatures(parse_policy(GetParam().policy));
    ADD_FAILURE() << "compiled";
  } catch (const PolicyError& error) {
    EXPECT_EQ(error.path(), GetParam().path) << error.what();
  }
}

// 4294967296 is one above the u32 maximum, so the count's own pointer /summaries/0/0 is named; a
// stated total of 4 against 1 + 2 = 3 is refused at signature_total; a bare 3 where a summary list
// belongs is refused at its index.
INSTANTIATE_TEST_SUITE_P(
    Policies, PktSignaturesPolicyRefusal,
    testing::Values(
        RefusedPolicy{"NotAnObject", R"j({"PktSignatures": []})j", "/PktSignatures"},
        RefusedPolicy{"UnknownField", R"j({"PktSignatures": {"rules": []}})j", "/PktSignatures/rules"},
        RefusedPolicy{"RulesNotAnArray", R"j({"PktSignatures": {"AccessRules": {}}})j", "/PktSignatures/AccessRules"},
        RefusedPolicy{"RuleWithoutRuleActions", R"j({"PktSignatures": {"AccessRules": [{"service": "X"}]}})j",
                      "/PktSignatures/AccessRules/0"},
        RefusedPolicy{"BadRuleField", R"j({"PktSignatures": {"AccessRules": [{"class": -1, "RuleActions": {}}]}})j",
                      "/PktSignatures/AccessRules/0/class"},
        RefusedPolicy{"SummaryNotAnArray", R"j({"PktSignatures": {"summaries": [3]}})j", "/PktSignatures/summaries/0"},
        RefusedPolicy{"CountTooLarge", R"j({"PktSignatures": {"summaries": [[4294967296]]}})j",
                      "/PktSignatures/summaries/0/0"},
        RefusedPolicy{"WrongTotal", R"j({"PktSignatures": {"summaries": [[1, 2]], "signature_total": 4}})j",
                      "/PktSignatures/signature_total"}),
    [](const testing::TestParamInfo<RefusedPolicy>& param) { return std::string(param.param.name); });

// compile_policy accepts the PktSignatures key but puts none of it in the configuration, which
// stays an empty container.
TEST(PktSignaturesJson, TheConfigurationIgnoresTheBase) {
  EXPECT_EQ(compile_policy(parse_policy(kTwoRules)), writer::ContainerBuilder().build());
}

// The base travels as the only side container beside the configuration blob and is read back
// through its own pointer value. The IDS bases pointer is absent. Registry text written without
// side containers has no packet-signature pointer either.
TEST(PktSignaturesJson, RegistryFileCarriesBothBlobs) {
  const Json policy = parse_policy(kTwoRules);
  const Bytes config = compile_policy(policy);
  const auto side = compile_side_containers(policy);
  ASSERT_EQ(side.size(), 1u);
  const Bytes base = side[0].blob;
  EXPECT_EQ(std::optional<Bytes>(base), compile_pkt_signatures(policy));
  // Each blob is stored under a value named by the GUID derived from its own bytes.
  const std::string text = registry_text(config, derive_guid(config), side);
  EXPECT_EQ(blob_from_registry_text(text, "test", std::nullopt), config);
  EXPECT_EQ(side_container_from_registry_text(text, "test", kPktSignaturesPointerValue), base);
  EXPECT_FALSE(side_container_from_registry_text(text, "test", kIDSBasesPointer));
  EXPECT_FALSE(
      side_container_from_registry_text(registry_text(config, derive_guid(config)), "test", kPktSignaturesPointerValue));
}

// Reads the example policy whole, in binary so the text is not altered; a file that fails to open
// yields an empty string.
std::string read_pkt_example() {
  std::ifstream in(std::string(SD87C_EXAMPLES_DIR) + "/pkt_signatures.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Sd87cPktSignaturesLoad : public corbel_testing::CorbelTest {};

// The example's two packet-signature rules go in front of its rules, counted in the snapshot.
TEST_F(Sd87cPktSignaturesLoad, TheExampleBaseIsTakenIn) {
  const Json policy = parse_policy(read_pkt_example());
  const Bytes config = compile_policy(policy);
  // The whole registry text, configuration and every side container, is loaded under the origin
  // "policy" before Corbel rereads its configuration.
  platform::registry().load_text(registry_text(config, derive_guid(config), compile_side_containers(policy)), "policy");
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
  AuthModCfg* cfg = nullptr;
  // cfg is filled by Config_Get_Active_Cfg and given back through Config_Release_Cfg after the
  // checks.
  ASSERT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
  EXPECT_EQ(cfg->pkt_signature_rule_count, 2u);
  EXPECT_EQ(cfg->pkt_signature_base_word, 42u);
  Config_Release_Cfg(&cfg);
}

}  // namespace
}  // namespace sd87c
