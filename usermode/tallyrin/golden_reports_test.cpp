// The reports of the three components over the example fixtures, compared byte for byte with the
// UTF-16 texts kept in golden/, and checked by xmllint against the component's RELAX NG schema in
// schemas/. scripts/renew-golden-reports writes the texts anew (NP_RENEW_GOLDEN_REPORTS=1).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/text.h"
#include "report_test_support.h"
#include "tallyrin/report.h"
#include "testing/support/scratch.h"
#include "testing/support/xmllint.h"

namespace tallyrin_golden_reports_test {

using tallyrin_testing::RecordingSink;

const std::filesystem::path kGoldenDir = NP_GOLDEN_REPORTS;
const std::filesystem::path kSchemaDir = NP_REPORT_SCHEMAS;

using ReportCall = HRESULT (*)(IReportSink*, const WCHAR*);

struct GoldenCase {
  const char* name;  // the golden file's name, without ".utf16"
  const char* component;
  ReportCall call;
  const char16_t* filter;
  // A manifest that replaces "NETPROTECTION"'s, to fail a row; null for the examples as they are.
  const char* netProtection;
};

std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Write(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// xmllint's verdict on a UTF-8 report against the component's schema: its output, empty when the
// report is well-formed and valid.
std::string Xmllint(const std::filesystem::path& report, const std::string& component) {
  return testing_support::xmllint_verdict(report, kSchemaDir / (component + ".rng"));
}

class GoldenReportTest : public tallyrin_testing::ReportTest, public ::testing::WithParamInterface<GoldenCase> {
 protected:
  // A copy of the example fixtures, which Rovan's stand-in then answers from.
  std::filesystem::path CopyOfExamples() const {
    const std::filesystem::path fixtures = scratch_.path() / "fixtures";
    std::filesystem::copy(NP_REPORT_FIXTURES, fixtures, std::filesystem::copy_options::recursive);
    peers::rovan::set_fixture_directory(fixtures);
    return fixtures;
  }

  testing_support::ScratchDir scratch_;
};

TEST_P(GoldenReportTest, MatchesItsGoldenTextAndItsSchema) {
  const GoldenCase& c = GetParam();
  const std::filesystem::path fixtures = CopyOfExamples();
  if (c.netProtection != nullptr) Write(fixtures / "NETPROTECTION" / "answers", c.netProtection);
  RecordingSink sink;
  EXPECT_EQ(c.call(&sink, c.filter), S_OK);
  ASSERT_EQ(sink.data.size(), 1u);
  const std::string bytes = tallyrin_testing::Utf16LeBytes(sink.data.front());
  const std::filesystem::path golden = kGoldenDir / (std::string(c.name) + ".utf16");
  const char* renew = std::getenv("NP_RENEW_GOLDEN_REPORTS");
  if (renew != nullptr && std::string(renew) == "1") Write(golden, bytes);
  EXPECT_EQ(Read(golden), bytes) << "scripts/renew-golden-reports renews " << golden << "; the report is\n"
                                 << platform::to_utf8(sink.data.front());
  const std::filesystem::path utf8 = scratch_.path() / "report.xml";
  Write(utf8, platform::to_utf8(sink.data.front()));
  EXPECT_EQ(Xmllint(utf8, c.component), "");
}

constexpr char kFailedFull[] = "fail full 0x80004005\n";

INSTANTIATE_TEST_SUITE_P(
    Examples, GoldenReportTest,
    ::testing::Values(GoldenCase{"FW_default", "FW", &BuildReport_FW, u"", nullptr},
                      GoldenCase{"FW_all", "FW", &BuildReport_FW, u"all", nullptr},
                      GoldenCase{"FW_star", "FW", &BuildReport_FW, u"*", nullptr},
                      GoldenCase{"FW_state", "FW", &BuildReport_FW, u"state", nullptr},
                      GoldenCase{"FW_audit", "FW", &BuildReport_FW, u"audit", nullptr},
                      GoldenCase{"FW_config", "FW", &BuildReport_FW, u"config", nullptr},
                      GoldenCase{"FW_all_failed_config", "FW", &BuildReport_FW, u"all", kFailedFull},
                      GoldenCase{"NIPS_default", "NIPS", &BuildReport_NIPS, u"", nullptr},
                      GoldenCase{"NIPS_all", "NIPS", &BuildReport_NIPS, u"all", nullptr},
                      GoldenCase{"NIPS_star", "NIPS", &BuildReport_NIPS, u"*", nullptr},
                      GoldenCase{"NIPS_state", "NIPS", &BuildReport_NIPS, u"state", nullptr},
                      GoldenCase{"NIPS_audit", "NIPS", &BuildReport_NIPS, u"audit", nullptr},
                      GoldenCase{"NETAUTH_default", "NETAUTH", &BuildReport_NETAUTH, u"", nullptr},
                      GoldenCase{"NETAUTH_all", "NETAUTH", &BuildReport_NETAUTH, u"all", nullptr},
                      GoldenCase{"NETAUTH_star", "NETAUTH", &BuildReport_NETAUTH, u"*", nullptr},
                      GoldenCase{"NETAUTH_state", "NETAUTH", &BuildReport_NETAUTH, u"state", nullptr},
                      GoldenCase{"NETAUTH_audit", "NETAUTH", &BuildReport_NETAUTH, u"audit", nullptr},
                      GoldenCase{"NETAUTH_config", "NETAUTH", &BuildReport_NETAUTH, u"config", nullptr}),
    [](const ::testing::TestParamInfo<GoldenCase>& param_info) { return std::string(param_info.param.name); });

// Without a "path" attribute the first server is not marked current, so the firewall's audit source
// path does not resolve and its audit element stays empty.
TEST_F(GoldenReportTest, AFirstServerWithoutAPathLeavesTheFirewallAuditEmpty) {
  const std::filesystem::path fixtures = CopyOfExamples();
  std::string main = Read(fixtures / "FW" / "main.xml");
  const std::string first = "<server path=\"ns1.example.test\">";
  const size_t at = main.find(first);
  ASSERT_NE(at, std::string::npos);
  main.replace(at, first.size(), "<server>");
  Write(fixtures / "FW" / "main.xml", main);
  RecordingSink sink;
  EXPECT_EQ(BuildReport_FW(&sink, u"audit"), S_OK);
  EXPECT_EQ(sink.data, std::vector<std::u16string>{u"<FW>\n    <audit/>\n</FW>\n"});
}

// The schemas hold the categories to their order: a report with its audit before its state fails.
TEST(ReportSchemaTest, RejectsCategoriesOutOfOrder) {
  const testing_support::ScratchDir scratch;
  const std::filesystem::path report = scratch.path() / "report.xml";
  Write(report, "<FW>\n    <audit/>\n    <state/>\n</FW>\n");
  EXPECT_NE(Xmllint(report, "FW"), "");
  Write(report, "<NIPS>\n    <config/>\n    <state/>\n</NIPS>\n");
  EXPECT_NE(Xmllint(report, "NIPS"), "");
  Write(report, "<NETAUTH>\n    <audit/>\n    <config/>\n</NETAUTH>\n");
  EXPECT_NE(Xmllint(report, "NETAUTH"), "");
  Write(report, "<NETAUTH>\n    <state/>\n    <config/>\n    <audit/>\n</NETAUTH>\n");
  EXPECT_EQ(Xmllint(report, "NETAUTH"), "") << "in order they pass";
}

}  // namespace tallyrin_golden_reports_test
