/*
 * Tests CReportBuilderBase::Build against components registered through manifests. A manifest line
 * answers a request with a file, fails it with a code, or sets the component active or not. Most
 * tests go through Built, which runs a table of rows over "FW" under a chosen filter mask and
 * returns the report printed compactly. The others run the intrusion-prevention builder or its
 * post-processors directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_test_support.h"
#include "tallyrin/report_builders.h"
#include "um_common/hrxex.h"

namespace tallyrin_report_builders_test {

using tallyrin_testing::Compact;
using tallyrin_testing::ProxiedContext;
using tallyrin_testing::TableBuilder;

class BuildTest : public tallyrin_testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // Each build here sees "NETPROTECTION" registered, with an empty manifest.
    Component("NETPROTECTION", "");
  }
  // The report after building the rows over "FW" answering as the manifest says.
  std::string Built(const std::string& manifest, const std::vector<std::pair<std::string, std::string>>& files,
                    std::vector<DataRequest> rows, uint32_t filterMask = kCategoriesAll) const {
    Component("FW", manifest, files);
    ProxiedContext proxied(filterMask);
    TableBuilder builder(std::move(rows));
    builder.Build(&proxied.context);
    return Compact(proxied.context.report);
  }
};

TEST_F(BuildTest, TargetsAreMadeInTheOrderRowsNeedThem) {
  // With rows "b/x", "a/y", "b/z", b is made first and reused for z, so a follows b.
  EXPECT_EQ(Built("answer one 2 one.xml\nanswer two 2 two.xml\n",
                  {{"one.xml", "<r><i1/></r>"}, {"two.xml", "<r><i2/></r>"}},
                  {{0x10000, u"one", "b/x", nullptr, nullptr},
                   {0x10000, u"two", "a/y", nullptr, nullptr},
                   {0x10000, u"one", "b/z", nullptr, nullptr}}),
            "<FW><b><x><i1/></x><z><i1/></z></b><a><y><i2/></y></a></FW>");
}

TEST_F(BuildTest, TwoResultsOnOneTargetAppendInTableOrder) {
  // Both rows target "state"; the two-element answer lands first because its row comes first.
  EXPECT_EQ(Built("answer one 2 one.xml\nanswer two 2 two.xml\n",
                  {{"one.xml", "<r><i1/></r>"}, {"two.xml", "<r><i2/><i3/></r>"}},
                  {{0x10000, u"two", "state", nullptr, nullptr}, {0x10000, u"one", "state", nullptr, nullptr}}),
            "<FW><state><i2/><i3/><i1/></state></FW>");
}

TEST_F(BuildTest, ChildElementsAreCopiedWholeButTextDirectlyUnderTheSourceIsNot) {
  // Text and comments directly under r are dropped, while those inside a survive with it.
  EXPECT_EQ(Built("answer one 2 one.xml\n", {{"one.xml", "<r>text<a k='v'>inner<b/><!--kept--></a><!--c--><c/>tail</r>"}},
                  {{0x10000, u"one", "t", nullptr, nullptr}}),
            "<FW><t><a k=\"v\">inner<b/><!--kept--></a><c/></t></FW>");
}

TEST_F(BuildTest, OnlySourceAndSourceNameAttributesAreCopied) {
  // The root's own source attributes go to t, but "other" does not. For u, x is the source, so its
  // "source" carries over, and its "path" stays only on the clone of x under t.
  EXPECT_EQ(Built("answer one 2 one.xml\n",
                  {{"one.xml", "<r other='o' sourceName='n' source='s'><x path='p' source='inner'><a/></x></r>"}},
                  {{0x10000, u"one", "t", nullptr, nullptr}, {0x10000, u"one", "u", "Node:p", nullptr}}),
            "<FW><t sourceName=\"n\" source=\"s\"><x path=\"p\" source=\"inner\"><a/></x></t>"
            "<u source=\"inner\"><a/></u></FW>");
}

TEST_F(BuildTest, FailedRowsAreLeftOutWhenAnotherSucceeds) {
  // The failing row makes no x target.
  EXPECT_EQ(Built("answer one 2 one.xml\nfail bad 0x80004005\n", {{"one.xml", "<r><i1/></r>"}},
                  {{0x10000, u"bad", "x", nullptr, nullptr}, {0x10000, u"one", "y", nullptr, nullptr}}),
            "<FW><y><i1/></y></FW>");
}

TEST_F(BuildTest, NoResultLeavesTheRootAlone) {
  // With only the audit category in the mask, this row gives no result. With no failure either,
  // nothing is thrown.
  EXPECT_EQ(Built("answer one 2 one.xml\n", {{"one.xml", "<r><i1/></r>"}}, {{0x10000, u"one", "x", nullptr, nullptr}},
                  kCategoryAudit),
            "<FW/>");
}

// These record the post-processor's calls for the test below.
int g_grafted = 0;
bool g_sourceWasNull = false;

void NoteGrafted(ReportRequestState* /*state*/, tinyxml2::XMLElement* /*target*/, tinyxml2::XMLElement* source) {
  ++g_grafted;
  g_sourceWasNull = source == nullptr;
}

TEST_F(BuildTest, ASourceThatDoesNotResolveStillMakesTheTargetAndCallsBack) {
  // "Node:status" finds nothing in the answer, yet state/status is made and the hook runs once
  // with a null source.
  const ReportPostProcessor noting{nullptr, &NoteGrafted};
  g_grafted = 0;
  EXPECT_EQ(Built("answer one 2 one.xml\n", {{"one.xml", "<r><i1/></r>"}},
                  {{0x10000, u"one", "state/status", "Node:status", &noting}}),
            "<FW><state><status/></state></FW>");
  EXPECT_EQ(g_grafted, 1);
  EXPECT_TRUE(g_sourceWasNull);
}

// flags belong to the second row; code is the HRESULT the build should throw.
struct AllFailingCase {
  const char* name;
  const char* manifest;
  uint32_t flags;
  HRESULT code;
};

class BuildAllFailingTest : public BuildTest, public ::testing::WithParamInterface<AllFailingCase> {};

TEST_P(BuildAllFailingTest, ThrowsTheLastFailuresCode) {
  Component("FW", GetParam().manifest);
  ProxiedContext proxied(kCategoriesAll);
  TableBuilder builder({{0x10000, u"first", "x", nullptr, nullptr}, {GetParam().flags, u"second", "y", nullptr, nullptr}});
  HRESULT thrown = S_OK;
  // The code in the expected log line comes from to_string, so a failing HRESULT appears as a
  // negative decimal.
  const std::string logged = Logged(3, [&] {
    try {
      builder.Build(&proxied.context);
    } catch (const HRXEx& failure) {
      thrown = failure.code;
    }
  });
  EXPECT_EQ(thrown, GetParam().code);
  EXPECT_TRUE(logged.ends_with("DBG   | There is no successful data requests. Returning error: " +
                               std::to_string(GetParam().code) + "\n"))
      << logged;
  // The throw comes before any graft, so the report keeps only its root.
  EXPECT_EQ(Compact(proxied.context.report), "<FW/>");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BuildAllFailingTest,
    ::testing::Values(AllFailingCase{"Requests", "fail first 0x80004005\nfail second 0x8007000E\n", 0x10000,
                                     E_OUTOFMEMORY},
                      AllFailingCase{"RefusedLast", "active no\nfail first 0x80004005\n", 0x10400, kComponentInactive},
                      AllFailingCase{"SkippedLast", "active no\nfail first 0x80004005\n", 0x10800, E_FAIL}),
    [](const ::testing::TestParamInfo<AllFailingCase>& param_info) { return std::string(param_info.param.name); });

// The intrusion-prevention audit: its answer's event list, the "source" attributes of the list's
// parent, and the events' values while the component is inactive.
class NipsAuditTest : public BuildTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NipsAuditTest, TakesTheParentsSourceAndMarksEventsWhileInactive) {
  // Graft copies l's own source attributes, then the hook replaces them with those of l's parent
  // s.
  const std::string activity = GetParam();
  Component("NIPS", "active " + activity + "\nanswer full 2 full.xml\n",
            {{"full.xml",
              "<full><s path='event-registration-settings' source='src' sourceName='nm'>"
              "<l path='events-list' source='inner' sourceName='x'><e1><v value='1'/><w value='2'/></e1><e2 k='v'/></l>"
              "</s></full>"}});
  ProxiedContext proxied(kCategoryAudit, "NIPS");
  CReportBuilderNIPS builder;
  builder.Build(&proxied.context);
  // When inactive, e1's first child v gets "#NaN#" while w keeps its value, and the childless e2
  // gains a disabled entry.
  EXPECT_EQ(Compact(proxied.context.report),
            activity == "yes"
                ? "<NIPS><audit source=\"src\" sourceName=\"nm\"><e1><v value=\"1\"/><w value=\"2\"/></e1>"
                  "<e2 k=\"v\"/></audit></NIPS>"
                : "<NIPS><audit source=\"src\" sourceName=\"nm\"><e1><v value=\"#NaN#\"/><w value=\"2\"/></e1>"
                  "<e2 k=\"v\"><a name=\"disabled\" value=\"#NaN#\"/></e2></audit></NIPS>");
}

INSTANTIATE_TEST_SUITE_P(Activity, NipsAuditTest, ::testing::Values("yes", "no"));

TEST(NipsAuditOnGraftedTest, WithoutASourceOrItsParentElementTheSourceAttributesAreEmpty) {
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse("<t source='old'/>"), tinyxml2::XML_SUCCESS);
  tinyxml2::XMLElement* target = document.FirstChildElement();
  ReportRequestState state{nullptr, 1};
  // A null source overwrites the old value with "".
  NipsAuditOnGrafted(&state, target, nullptr);
  EXPECT_EQ(Compact(document), "<t source=\"\" sourceName=\"\"/>");
  tinyxml2::XMLDocument answer;
  ASSERT_EQ(answer.Parse("<root source='s'/>"), tinyxml2::XML_SUCCESS);
  // The answer's root has the document as parent, not an element, so source='s' on the root itself
  // is ignored.
  NipsAuditOnGrafted(&state, target, answer.FirstChildElement());
  EXPECT_EQ(Compact(document), "<t source=\"\" sourceName=\"\"/>");
}

TEST(NipsInactiveOnGraftedTest, AppendsEnabledFalse) {
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse("<t><x/></t>"), tinyxml2::XML_SUCCESS);
  // Neither state nor source is read, so both may be null.
  NipsInactiveOnGrafted(nullptr, document.FirstChildElement(), nullptr);
  EXPECT_EQ(Compact(document), "<t><x/><Enabled>false</Enabled></t>");
}

}  // namespace tallyrin_report_builders_test
