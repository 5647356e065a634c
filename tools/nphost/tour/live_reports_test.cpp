// The live reports over driver facts made by hand: Tallyrin loaded as nphost loads it, the Rovan
// stand-in answering from the facts; each report is checked for what the facts put where the
// builders' paths lead, and by xmllint against its component's schema.
#include "live_reports.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "corbel/components.h"
#include "rovan/rovan.h"
#include "testing/nphost/nphost_child_test_support.h"
#include "testing/support/scratch.h"
#include "testing/support/xmllint.h"

namespace nphost_live_reports_test {

using nphost::DriverFacts;
using Json = nlohmann::ordered_json;

// The report a component got in the printed text: from after its "nphost: report" line to its
// root's end.
std::string ReportOf(const std::string& printed, const std::string& component) {
  // The head ends in ": " so only the wanted component's line matches; the report runs from the
  // line after it through "</FW>\n" for "FW". Printed "nphost: report FW:
  // 0x00000000\n<FW>...</FW>\n" yields "<FW>...</FW>\n"; a missing head or closing tag yields an
  // empty string, which the tests treat as a failure.
  const std::string head = "nphost: report " + component + ": ";
  const size_t line = printed.find(head);
  if (line == std::string::npos) return {};
  const size_t start = printed.find('\n', line) + 1;
  const std::string closing = "</" + component + ">\n";
  const size_t end = printed.find(closing, start);
  return end == std::string::npos ? std::string() : printed.substr(start, end + closing.size() - start);
}

// The example policy's shape: an access rule that reports, an authentication rule, two servers.
Json Policy(bool servers) {
  // Only the first access rule carries RuleActions with report true; the second has just its
  // rule_id, and the FW case expects it absent from the audit; the single auth rule becomes event
  // "auth-rule-0".
  Json policy = Json::parse(R"({
    "CurrentServerPolicy": {"IDSConfig": {"intrusion_detection_on": true, "telemetry_bases_on": false,
                                          "detector_enable_bits": 7}},
    "AccessRules": [{"rule_id": "{6B1F0C2A-3D4E-4F50-8A61-72B3C4D5E6F7}", "service": "TDI&WFP",
                     "RuleActions": {"report": true, "beep": false}},
                    {"rule_id": "{0D9C8B7A-6F5E-4D3C-9B2A-1F0E9D8C7B6A}"}],
    "auth_rules": [{"service": "NDIS_Auth", "required": 1}]
  })");
  if (servers) {
    // The first server is marked current and the second is "unspec"; the NETAUTH case expects a
    // server element for each.
    policy["server_policies"] = Json::parse(R"([{"server": "10.0.0.1", "current": true}, {"server": "unspec"}])");
  }
  return policy;
}

// Each registered number becomes an activated component with instance 0; the signature count 3 and
// the two GUID strings are what the NIPS and audit cases look for in the reports.
DriverFacts Facts(std::vector<ULONG> registered, Json policy) {
  DriverFacts facts;
  for (const ULONG number : registered) facts.components.push_back({number, 0, COMPONENT_ACTIVATED});
  facts.ids_signatures = 3;
  facts.ids_base = "{11111111-2222-3333-4444-555555555555}";
  facts.policy_name = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
  facts.policy = std::move(policy);
  return facts;
}

// Registering all three makes each report's component active; the inactive NIPS case drops the
// last one.
constexpr ULONG kAllThree[] = {COMPONENT_VCONN_HELPER, COMPONENT_AUTH_SVC_SERVICE, COMPONENT_NETPKTDRV_CONTROL};

// `name` becomes the test's name suffix, so it must be a valid identifier and unique among the
// cases.
struct LiveCase {
  const char* name;
  DriverFacts facts;
  std::string component;
  // Each in the component's report, and none of these.
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// `source` is the attribute pair every audit element carries, its sourceName being the policy_name
// Facts sets.
std::vector<LiveCase> Cases() {
  const std::vector<ULONG> all(std::begin(kAllThree), std::end(kAllThree));
  const std::string source = R"( source="policy" sourceName="{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}")";
  // FW audits only the reporting rule and, without servers, prints an empty audit while keeping
  // the AccessRules section; NIPS without its registered component reports Enabled false, "#NaN#"
  // values and no config or status; a null policy leaves only the component state.
  return {
      {"FirewallAuditFromTheFirstServer", Facts(all, Policy(true)), "FW",
       {"<Enabled>true</Enabled>", "<AccessRules>2</AccessRules>",
        "<audit" + source + ">\n        <event name=\"{6B1F0C2A-3D4E-4F50-8A61-72B3C4D5E6F7}\">",
        "<a name=\"service\" value=\"TDI&amp;WFP\"/>", "<a name=\"report\" value=\"true\"/>"},
       {"{0D9C8B7A-6F5E-4D3C-9B2A-1F0E9D8C7B6A}\">"}},
      {"WithoutServersTheFirewallAuditIsEmpty", Facts(all, Policy(false)), "FW",
       {"    <audit/>\n", "<section path=\"AccessRules\">"}, {"<event "}},
      {"NetworkAuthenticationAuditAndConfiguration", Facts(all, Policy(true)), "NETAUTH",
       {"<AuthRules>1</AuthRules>", "<ServerPolicies>2</ServerPolicies>",
        "<audit" + source + ">\n        <event name=\"auth-rule-0\">", "<server path=\"current\">",
        "<server path=\"unspec\">"},
       {}},
      {"IntrusionPreventionActive", Facts(all, Policy(true)), "NIPS",
       {"<Signatures>3</Signatures>", "<Base value=\"{11111111-2222-3333-4444-555555555555}\"/>",
        "<section path=\"IDSConfig\">",
        "<audit" + source + ">\n        <event name=\"intrusion_detection_on\">\n            <a name=\"enabled\" value=\"1\"/>",
        "<event name=\"telemetry_bases_on\">\n            <a name=\"enabled\" value=\"0\"/>"},
       {"<Enabled>false</Enabled>", "#NaN#"}},
      {"IntrusionPreventionInactiveWithoutThePacketLibrary",
       Facts({COMPONENT_VCONN_HELPER, COMPONENT_AUTH_SVC_SERVICE}, Policy(true)), "NIPS",
       {"<ComponentStatus>\n            <Enabled>false</Enabled>\n        </ComponentStatus>",
        "<event name=\"intrusion_detection_on\">\n            <a name=\"enabled\" value=\"#NaN#\"/>"},
       {"<config>", "<KnowledgeBaseInfo>", "<status>"}},
      {"WithoutAPolicyOnlyTheStateIsReported", Facts(all, nullptr), "FW",
       {"<ComponentStatus>", "<Component number=\"6\" instance=\"0\" status=\"activated\"/>"},
       {"<config>", "<audit"}},
  };
}

// The schema of a component's report.
std::filesystem::path SchemaOf(const std::string& component) {
  // NP_SOURCE_DIR comes from the build; "FW" maps to usermode/tallyrin/schemas/FW.rng.
  return std::filesystem::path(NP_SOURCE_DIR) / "usermode/tallyrin/schemas" / (component + ".rng");
}

// xmllint's verdict on the report, written to the folder.
std::string Verdict(const std::filesystem::path& folder, const std::string& component, const std::string& report) {
  const std::filesystem::path file = folder / (component + ".xml");
  // The temporary stream is flushed and closed at the end of this statement, before xmllint reads
  // the file; binary mode keeps the report's bytes unchanged.
  std::ofstream(file, std::ios::binary) << report;
  // An empty verdict means the report matched its schema, which is what the tests expect.
  return testing_support::xmllint_verdict(file, SchemaOf(component));
}

class LiveReportTest : public ::testing::TestWithParam<LiveCase> {
 protected:
  // Every proxy object the reports made must have been released by the time the case ends.
  void TearDown() override { EXPECT_EQ(peers::rovan::live_objects(), 0u); }
  testing_support::ScratchDir scratch_;
};

TEST_P(LiveReportTest, TheFactsLandWhereTheBuildersLook) {
  const LiveCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  // The lambda returns a copy of the case's facts each time a proxy is made, as read_driver_facts
  // would in a run.
  const bool ok = nphost::print_live_reports([&c] { return c.facts; }, nphost::default_tallyrin_library());
  // Capture is needed because print_live_reports writes with printf rather than returning its
  // text.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << printed;
  const std::string report = ReportOf(printed, c.component);
  // ASSERT rather than EXPECT, so the part checks below do not run against an empty report.
  ASSERT_FALSE(report.empty()) << printed;
  for (const std::string& part : c.present) EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  for (const std::string& part : c.absent) EXPECT_EQ(report.find(part), std::string::npos) << part << "\n" << report;
  EXPECT_EQ(Verdict(scratch_.path(), c.component, report), "");
}

INSTANTIATE_TEST_SUITE_P(Facts, LiveReportTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LiveCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Only the four components have proxies; the others offer no reporting.
TEST(LiveComponentTest, OnlyTheReportsComponentsAnswer) {
  // No components registered and no policy: every proxy is made, but none is active.
  const DriverFacts facts = Facts({}, nullptr);
  for (const std::u16string_view name : {u"FW", u"NIPS", u"NETAUTH", u"NETPROTECTION"}) {
    EXPECT_TRUE(nphost::live_component(name, facts).has_value());
  }
  // Names match exactly and case-sensitively, so lower-case "fw" and the empty name get nullopt.
  EXPECT_FALSE(nphost::live_component(u"fw", facts).has_value());
  EXPECT_FALSE(nphost::live_component(u"", facts).has_value());
  const auto firewall = nphost::live_component(u"FW", facts);
  EXPECT_EQ(firewall->activity, peers::rovan::Activity::inactive);
  // With a null policy the "main" answer is a failure rather than a configuration.
  EXPECT_EQ(firewall->answers.at(u"main").kind, peers::rovan::AnswerKind::fail) << "no policy, no configuration";
}

// The tour's last stage over the example scenario: three reports of the running drivers (the
// example policy's five access rules and two servers, every component registered), each valid.
TEST(LiveReportRunTest, TheTourPrintsThreeValidReportsOfTheRunningDrivers) {
  const testing_support::ScratchDir scratch;
  // Runs nphost as a child process on the example scenario, limited to the reports stage, in its
  // own sandbox folder.
  const nphost_child::Outcome outcome = nphost_child::run_nphost(
      scratch, {"tour", std::string(NPHOST_EXAMPLES_DIR) + "/scenarios/main.json", "--sandbox",
                (scratch / "sandbox").string(), "--only", "reports"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"FW", {"<Enabled>true</Enabled>", "<AccessRules>5</AccessRules>", "<config>", "<audit source=\"policy\""}},
      {"NIPS", {"<Enabled>true</Enabled>", "<KnowledgeBaseInfo>", "<section path=\"IDSConfig\">", "<audit source="}},
      {"NETAUTH", {"<ServerPolicies>2</ServerPolicies>", "<server path=\"current\">", "<event name=\"auth-rule-0\">"}},
  };
  for (const auto& [component, parts] : expected) {
    // 0x00000000 is S_OK as status_text prints it, so each report call must have succeeded.
    EXPECT_NE(outcome.out.find("nphost: report " + component + ": 0x00000000\n"), std::string::npos) << outcome.out;
    const std::string report = ReportOf(outcome.out, component);
    for (const std::string& part : parts) EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    EXPECT_EQ(Verdict(scratch.path(), component, report), "");
  }
  // The stage's own heading must also appear in the output.
  EXPECT_NE(outcome.out.find("nphost: live reports\n"), std::string::npos);
}

}  // namespace nphost_live_reports_test
