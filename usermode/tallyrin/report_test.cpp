/*
 * Tests BuildReport and its three exports end to end, against components registered by the
 * fixture, recording sinks and the thread error table. Each test registers component manifests and
 * answer files, then calls an export or BuildReport with its own arguments. It then checks what
 * reached the sink, the log lines captured at a given limit, the proxy calls recorded under
 * peers::rovan, and the calling thread's error record. Together they pin down the filter words,
 * every failure route and its step name, the release order of proxies and builders, and the
 * printed shape of each component's report.
 */
#include "tallyrin/report.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "report_test_support.h"
#include "tallyrin/error_info.h"
#include "tallyrin/report_builders.h"
#include "testing/um_common/taken_text.h"
#include "um_common/error_text.h"

namespace tallyrin_report_test {

using peers::rovan::Operation;
using tallyrin_testing::RecordingSink;

// Its Enabled child is what lands in state/ComponentStatus.
constexpr char kComponentStatus[] = "<ComponentStatus><Enabled>true</Enabled></ComponentStatus>";
// The status rows resolve "Node:status" to x, so only Running reaches state/status.
constexpr char kStatus[] = "<r><x path='status'><Running>yes</Running></x></r>";
// One server holds both event lists. The firewall audit takes fw's events along with its source
// attributes; network authentication takes ipsec's events, which carry none.
constexpr char kMain[] =
    "<main><c path='auth-mod-cfg'><s path='servers'><srv path='srv1'><e path='event-registration'>"
    "<f path='fw' source='policy' sourceName='Main'><event id='1'/></f><i path='ipsec'><event id='2'/></i>"
    "</e></srv></s></c></main>";

// The printed report of the firewall with every request answered.
constexpr char16_t kFullFirewallReport[] =
    u"<FW>\n"
    u"    <state>\n"
    u"        <ComponentStatus>\n"
    u"            <Enabled>true</Enabled>\n"
    u"        </ComponentStatus>\n"
    u"        <status>\n"
    u"            <Running>yes</Running>\n"
    u"        </status>\n"
    u"    </state>\n"
    u"    <config>\n"
    u"        <full>\n"
    u"            <Rules count=\"2\"/>\n"
    u"        </full>\n"
    u"    </config>\n"
    u"    <audit source=\"policy\" sourceName=\"Main\">\n"
    u"        <event id=\"1\"/>\n"
    u"    </audit>\n"
    u"</FW>\n";

// The components answering every request of the three tables; NIPS and FW active as given.
// Network authentication takes its configuration from its own proxy (its row lacks 0x200), with
// the first server marked current.
class BuildReportTest : public tallyrin_testing::ReportTest {
 protected:
  void Components(const std::string& nipsActivity = "yes", const std::string& firewallActivity = "yes") const {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"ComponentStatus.xml", kComponentStatus}, {"status.xml", kStatus}, {"main.xml", kMain}};
    // Both state answers are shared by all three components.
    const std::string manifest = "answer ComponentStatus 2 ComponentStatus.xml\nanswer status 2 status.xml\n";
    // Only FW and NIPS get an "active" line; NETAUTH's manifest has none.
    Component("FW", "active " + firewallActivity + "\n" + manifest + "answer main 2 main.xml\n", files);
    Component("NETAUTH", manifest + "answer main 2 main.xml\n", files);
    Component("NIPS",
              "active " + nipsActivity + "\n" + manifest +
                  "answer KnowledgeBaseInfo 2 kb.xml\nanswer full 2 full.xml\n",
              {{"ComponentStatus.xml", kComponentStatus},
               {"status.xml", kStatus},
               {"kb.xml", "<kb><Version>7</Version></kb>"},
               {"full.xml",
                "<full><Settings/><s path='event-registration-settings'><l path='events-list'><e1/></l></s></full>"}});
    // NETPROTECTION's full.xml supplies the firewall's config/full, which is the Rules element in
    // kFullFirewallReport.
    Component("NETPROTECTION", "answer full 2 full.xml\nanswer main 2 main.xml\n",
              {{"full.xml", "<full><Rules count='2'/></full>"}, {"main.xml", "<main><Auth/></main>"}});
  }

  // The calling thread's error record.
  static std::optional<ThreadErrorRecord> Record() { return g_threadErrorTable.Find(GetCurrentThreadId()); }

  // Whether the thread has a COM error object (taken and released).
  static bool ThreadHasErrorObject() {
    // GetErrorInfo hands over and clears the thread's COM error object, returning S_FALSE when
    // there is none. The tests expect none after a failure, because BuildReport keeps its error
    // object in the thread record instead.
    IErrorInfo* errorInfo = nullptr;
    if (GetErrorInfo(0, &errorInfo) != S_OK) return false;
    errorInfo->Release();
    return true;
  }
};

// The names of the report's category elements, comma-separated.
std::string Categories(const std::u16string& report) {
  tinyxml2::XMLDocument document;
  // Narrows each UTF-16 unit to one byte, which is enough for the ASCII reports here.
  const std::string utf8(report.begin(), report.end());
  EXPECT_EQ(document.Parse(utf8.c_str()), tinyxml2::XML_SUCCESS) << utf8;
  std::string names;
  // The children of the report's root are the category elements, in document order.
  for (const tinyxml2::XMLElement* child = document.FirstChildElement()->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (!names.empty()) names += ',';
    names += child->Name();
  }
  return names;
}

struct FilterCase {
  const char* name;
  const char16_t* filter;
  // The categories of the report; null: the filter is unsupported.
  const char* categories;
};

class BuildReportFilterTest : public BuildReportTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(BuildReportFilterTest, SelectsItsCategories) {
  Components();
  RecordingSink sink;
  HRESULT result = S_OK;
  const std::string logged = Logged(3, [&] { result = BuildReport_FW(&sink, GetParam().filter); });
  if (GetParam().categories != nullptr) {
    EXPECT_EQ(result, S_OK);
    // There is one AppendData call even though RecordingSink answers E_FAIL, because
    // BuildAndAppend ignores that return.
    ASSERT_EQ(sink.data.size(), 1u);
    EXPECT_EQ(Categories(sink.data[0]), GetParam().categories);
    return;
  }
  EXPECT_EQ(result, E_INVALIDARG);
  EXPECT_TRUE(sink.data.empty());
  // The filter is parsed before "creating component", so an unsupported word reaches no proxy.
  EXPECT_TRUE(Calls(Operation::create).empty());
  const std::u16string filter = GetParam().filter;
  // 0x80070057 is E_INVALIDARG, printed by AlternateHex's "%#x".
  EXPECT_NE(logged.find("WARN  | Unsupported filter: '" + std::string(filter.begin(), filter.end()) + "'\n" +
                        "DBG   | [Tallyrin] BuildReport (parsing filter) failed with code 0x80070057\n"),
            std::string::npos)
      << logged;
}

// Words match case-sensitively and whole, with no trimming and no lists. Null is read as the empty
// word, which, like "all" and "*", selects every category.
INSTANTIATE_TEST_SUITE_P(Words, BuildReportFilterTest,
                         ::testing::Values(FilterCase{"Null", nullptr, "state,config,audit"},
                                           FilterCase{"Empty", u"", "state,config,audit"},
                                           FilterCase{"All", u"all", "state,config,audit"},
                                           FilterCase{"Star", u"*", "state,config,audit"},
                                           FilterCase{"State", u"state", "state"},
                                           FilterCase{"Audit", u"audit", "audit"},
                                           FilterCase{"Config", u"config", "config"},
                                           FilterCase{"UpperCase", u"ALL", nullptr},
                                           FilterCase{"MixedCase", u"State", nullptr},
                                           FilterCase{"BlankBefore", u" all", nullptr},
                                           FilterCase{"BlankAfter", u"config ", nullptr},
                                           FilterCase{"Blank", u" ", nullptr},
                                           FilterCase{"TwoWords", u"state,audit", nullptr},
                                           FilterCase{"Other", u"everything", nullptr}),
                         [](const ::testing::TestParamInfo<FilterCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(BuildReportTest, ANullSinkFailsBeforeTheFilterIsRead) {
  Components();
  HRESULT result = S_OK;
  // The sink check comes first in BuildAndAppend, so "bogus" never reaches FilterMask and no WARN
  // line is logged.
  const std::string logged = Logged(3, [&] { result = BuildReport_FW(nullptr, u"bogus"); });
  EXPECT_EQ(result, E_INVALIDARG);
  EXPECT_EQ(logged,
            "DBG   | [Tallyrin] Entering BuildReport(sComponent='FW'; filter='bogus')\n"
            "DBG   | [Tallyrin] BuildReport (validating arguments) failed with code 0x80070057\n");
  // No proxy was created, so no call of any kind is recorded.
  EXPECT_TRUE(peers::rovan::calls().empty());
  const std::optional<ThreadErrorRecord> record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, E_INVALIDARG);
  // The failure's error object is kept in the thread record, not set as the thread's COM error
  // object.
  EXPECT_NE(record->errorInfo, nullptr);
  EXPECT_FALSE(ThreadHasErrorObject());
}

class BuildReportMissingProxyTest : public BuildReportTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BuildReportMissingProxyTest, FailsAndReleasesTheOther) {
  // The parameter names the component left unregistered, so its proxy comes back null.
  const std::string kept = std::string(GetParam()) == "FW" ? "NETPROTECTION" : "FW";
  Component(kept, "");
  RecordingSink sink;
  HRESULT result = S_OK;
  const std::string logged = Logged(3, [&] { result = BuildReport_FW(&sink, nullptr); });
  EXPECT_EQ(result, kReportingNotSupported);
  EXPECT_TRUE(sink.data.empty());
  EXPECT_TRUE(sink.messages.empty());
  // Both proxies are requested before either is checked, the component's first.
  EXPECT_EQ(Calls(Operation::create), (std::vector<std::string>{"FW", "NETPROTECTION"}));
  // The null proxy has nothing to release; the other one's owner releases it on the way out.
  EXPECT_EQ(Calls(Operation::release_proxy), std::vector<std::string>{kept});
  EXPECT_NE(logged.find("ERROR | Component doesn't support reporting\n"
                        "DBG   | [Tallyrin] BuildReport (creating component) failed with code 0x80070032\n"),
            std::string::npos)
      << logged;
  const std::optional<ThreadErrorRecord> record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, kReportingNotSupported);
  EXPECT_FALSE(ThreadHasErrorObject());
}

INSTANTIATE_TEST_SUITE_P(Components, BuildReportMissingProxyTest, ::testing::Values("FW", "NETPROTECTION"));

TEST_F(BuildReportTest, AReportWhoseRequestsAllSucceedIsAppendedOnce) {
  Components();
  RecordingSink sink;
  HRESULT result = E_FAIL;
  // At limit 3 only the entry and exit lines appear; the report text needs limit 6.
  const std::string logged = Logged(3, [&] { result = BuildReport_FW(&sink, u"all"); });
  EXPECT_EQ(result, S_OK);
  ASSERT_EQ(sink.data.size(), 1u);
  EXPECT_EQ(sink.data[0], kFullFirewallReport);
  EXPECT_TRUE(sink.messages.empty());
  EXPECT_EQ(logged,
            "DBG   | [Tallyrin] Entering BuildReport(sComponent='FW'; filter='all')\n"
            "DBG   | [Tallyrin] Exiting BuildReport\n");
  // netProtection is declared after component in BuildAndAppend, so its owner is destroyed, and
  // its proxy released, first.
  EXPECT_EQ(Calls(Operation::release_proxy), (std::vector<std::string>{"NETPROTECTION", "FW"}));
  const std::optional<ThreadErrorRecord> record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, S_OK);
  // Success also writes a record, with S_OK and no error object.
  EXPECT_EQ(record->errorInfo, nullptr);
}

struct ShapeCase {
  // One of the exports, called here with a null filter so every category is built.
  HRESULT (*report)(IReportSink*, const WCHAR*);
  const char16_t* expected;
};

class BuildReportShapeTest : public BuildReportTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(BuildReportShapeTest, EachComponentHasItsOwnParts) {
  Components();
  RecordingSink sink;
  EXPECT_EQ(GetParam().report(&sink, nullptr), S_OK);
  ASSERT_EQ(sink.data.size(), 1u);
  EXPECT_EQ(sink.data[0], GetParam().expected);
}

// NETAUTH's audit has no source attributes because ipsec has none. NIPS's audit has empty ones
// because NipsAuditOnGrafted writes "" when the events list's parent lacks them. NETAUTH's
// configuration shows the server's path as "current".
INSTANTIATE_TEST_SUITE_P(
    Components, BuildReportShapeTest,
    ::testing::Values(ShapeCase{&BuildReport_FW, kFullFirewallReport},
                      ShapeCase{&BuildReport_NETAUTH,
                                u"<NETAUTH>\n    <state>\n        <ComponentStatus>\n"
                                u"            <Enabled>true</Enabled>\n        </ComponentStatus>\n"
                                u"        <status>\n            <Running>yes</Running>\n        </status>\n"
                                u"    </state>\n    <config>\n        <main>\n            <c path=\"auth-mod-cfg\">\n"
                                u"                <s path=\"servers\">\n                    <srv path=\"current\">\n"
                                u"                        <e path=\"event-registration\">\n"
                                u"                            <f path=\"fw\" source=\"policy\" sourceName=\"Main\">\n"
                                u"                                <event id=\"1\"/>\n                            </f>\n"
                                u"                            <i path=\"ipsec\">\n"
                                u"                                <event id=\"2\"/>\n                            </i>\n"
                                u"                        </e>\n                    </srv>\n                </s>\n"
                                u"            </c>\n        </main>\n    </config>\n    <audit>\n"
                                u"        <event id=\"2\"/>\n"
                                u"    </audit>\n</NETAUTH>\n"},
                      ShapeCase{&BuildReport_NIPS,
                                u"<NIPS>\n    <state>\n        <ComponentStatus>\n"
                                u"            <Enabled>true</Enabled>\n        </ComponentStatus>\n"
                                u"        <KnowledgeBaseInfo>\n            <Version>7</Version>\n"
                                u"        </KnowledgeBaseInfo>\n        <status>\n"
                                u"            <Running>yes</Running>\n        </status>\n    </state>\n"
                                u"    <config>\n        <full>\n            <Settings/>\n"
                                u"            <s path=\"event-registration-settings\">\n"
                                u"                <l path=\"events-list\">\n                    <e1/>\n"
                                u"                </l>\n            </s>\n        </full>\n    </config>\n"
                                u"    <audit source=\"\" sourceName=\"\">\n        <e1/>\n    </audit>\n</NIPS>\n"}));

TEST_F(BuildReportTest, AnInactiveIntrusionPreventionConfigurationGivesTheMessage) {
  Components("no");
  RecordingSink sink;
  // The call fails with kComponentInactive, which ReportFailure turns into the component's error
  // text as a sink message and S_OK, leaving no error object.
  EXPECT_EQ(BuildReport_NIPS(&sink, u"config"), S_OK);
  EXPECT_TRUE(sink.data.empty());
  ASSERT_EQ(sink.messages.size(), 1u);
  EXPECT_EQ(sink.messages[0], um_common_testing::TakenText(GetErrorText(kComponentInactive, nullptr)));
  // Neither kind of data request reaches the inactive component.
  EXPECT_TRUE(Calls(Operation::request_data).empty());
  EXPECT_TRUE(Calls(Operation::request_data_ex).empty());
  const std::optional<ThreadErrorRecord> record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, S_OK);
  EXPECT_EQ(record->errorInfo, nullptr);
}

TEST_F(BuildReportTest, AnInactiveIntrusionPreventionStateSaysItIsNotEnabled) {
  Components("no");
  RecordingSink sink;
  EXPECT_EQ(BuildReport_NIPS(&sink, u"state"), S_OK);
  ASSERT_EQ(sink.data.size(), 1u);
  // Only an Enabled of false remains under state: no status part, no knowledge-base part and no
  // Enabled of true.
  EXPECT_EQ(sink.data[0],
            u"<NIPS>\n"
            u"    <state>\n"
            u"        <ComponentStatus>\n"
            u"            <Enabled>false</Enabled>\n"
            u"        </ComponentStatus>\n"
            u"    </state>\n"
            u"</NIPS>\n");
  EXPECT_TRUE(Calls(Operation::request_data).empty());
}

TEST_F(BuildReportTest, RequestsAllFailingGiveTheLastCodeAndItsErrorObject) {
  Components();
  // Re-registering FW replaces its manifest so both state requests fail; E_OUTOFMEMORY, the later
  // failure, wins.
  Component("FW", "fail ComponentStatus 0x80004005\nfail status 0x8007000E\n");
  RecordingSink sink;
  HRESULT result = S_OK;
  const std::string logged = Logged(3, [&] { result = BuildReport_FW(&sink, u"state"); });
  EXPECT_EQ(result, E_OUTOFMEMORY);
  EXPECT_TRUE(sink.data.empty());
  EXPECT_TRUE(sink.messages.empty());
  // The same code appears first in decimal from Build, then in AlternateHex's lowercase hex from
  // ReportFailure, with the step "building report".
  EXPECT_TRUE(logged.ends_with("DBG   | There is no successful data requests. Returning error: -2147024882\n"
                               "DBG   | [Tallyrin] BuildReport (building report) failed with code 0x8007000e\n"))
      << logged;
  const std::optional<ThreadErrorRecord> record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, E_OUTOFMEMORY);
  ASSERT_NE(record->errorInfo, nullptr);
  BSTR description = nullptr;
  ASSERT_EQ(record->errorInfo->GetDescription(&description), S_OK);
  const std::u16string text = um_common_testing::TakenText(description);
  EXPECT_NE(text.find(u"\u007F[EIP: "), std::u16string::npos);
  EXPECT_FALSE(ThreadHasErrorObject());
  // Proxies are released on the failure route too, in the same order.
  EXPECT_EQ(Calls(Operation::release_proxy), (std::vector<std::string>{"NETPROTECTION", "FW"}));
}

// Builders whose life the test follows, one of them throwing what no HRXEx is.
int g_buildersAlive = 0;

// Counts live instances so the test can see the builder was deleted. With throws_ set, Build
// throws std::runtime_error, which no HRXEx handler catches.
class FollowedBuilder final : public CReportBuilderBase {
 public:
  explicit FollowedBuilder(bool throws) : throws_(throws) { ++g_buildersAlive; }
  ~FollowedBuilder() override { --g_buildersAlive; }
  const DataRequestTable& GetRequestTable() override {
    static constexpr DataRequest kRows[] = {{0x10000, u"ComponentStatus", "state", nullptr, nullptr}};
    static const DataRequestTable kTable{kRows, 1};
    return kTable;
  }
  void Build(ReportBuildContext* context) override {
    if (throws_) throw std::runtime_error("not an HRXEx");
    CReportBuilderBase::Build(context);
  }

 private:
  bool throws_;
};

void CreateWorkingBuilder(CReportBuilderBase** builder) { *builder = new FollowedBuilder(false); }
void CreateThrowingBuilder(CReportBuilderBase** builder) { *builder = new FollowedBuilder(true); }
// BuildAndAppend calls the factory unwrapped, so this bad_alloc reaches BuildReport's catch-all.
void FailToCreateBuilder(CReportBuilderBase** /*builder*/) { throw std::bad_alloc(); }

struct BuilderCase {
  const char* name;
  ReportBuilderFactory factory;
  HRESULT result;
  // The final log line expected, naming the step under way.
  const char* lastLine;
};

class BuildReportBuilderTest : public BuildReportTest, public ::testing::WithParamInterface<BuilderCase> {};

TEST_P(BuildReportBuilderTest, TheBuilderIsFreedOnEveryWayOut) {
  Components();
  RecordingSink sink;
  const BuildReportArgs args{u"FW", GetParam().factory, &sink, nullptr};
  HRESULT result = S_OK;
  g_buildersAlive = 0;
  const std::string logged = Logged(3, [&] { result = BuildReport(&args); });
  EXPECT_EQ(result, GetParam().result);
  // The unique_ptr frees the builder whether Build returns, throws an HRXEx or throws anything
  // else.
  EXPECT_EQ(g_buildersAlive, 0);
  EXPECT_TRUE(logged.ends_with(GetParam().lastLine)) << logged;
  const std::optional<ThreadErrorRecord> record = Record();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, GetParam().result);
  // The catch-all records E_UNEXPECTED with no error object, just as success records S_OK with
  // none.
  EXPECT_EQ(record->errorInfo, nullptr);
  EXPECT_EQ(Calls(Operation::release_proxy), (std::vector<std::string>{"NETPROTECTION", "FW"}));
}

INSTANTIATE_TEST_SUITE_P(
    Builders, BuildReportBuilderTest,
    ::testing::Values(BuilderCase{"Working", &CreateWorkingBuilder, S_OK, "DBG   | [Tallyrin] Exiting BuildReport\n"},
                      BuilderCase{"Throwing", &CreateThrowingBuilder, E_UNEXPECTED,
                                  "DBG   | [Tallyrin] BuildReport (building report) unexpected fail\n"},
                      BuilderCase{"NotMade", &FailToCreateBuilder, E_UNEXPECTED,
                                  "DBG   | [Tallyrin] BuildReport (creating builder) unexpected fail\n"}),
    [](const ::testing::TestParamInfo<BuilderCase>& param_info) { return std::string(param_info.param.name); });

// Calls on several threads at once: each makes its own proxies, builder and document and gets its
// own report and thread error record.
TEST_F(BuildReportTest, ConcurrentCallsEachGetTheirOwnReport) {
  Components();
  // With 4 threads making 5 calls each, each sink must end with exactly 5 full reports.
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 5;
  std::vector<std::thread> threads;
  std::vector<RecordingSink> sinks(kThreads);
  // Each thread writes only its own failures slot and sink, and both vectors are sized before any
  // thread starts, so neither reallocates while threads run.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        if (BuildReport_FW(&sinks[t], u"all") != S_OK) ++failures[t];
        const std::optional<ThreadErrorRecord> record = Record();
        // The record is looked up by the calling thread's id, so each thread sees its own S_OK.
        if (!record || record->code != S_OK) ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    ASSERT_EQ(sinks[t].data.size(), static_cast<size_t>(kCallsPerThread));
    for (const std::u16string& report : sinks[t].data) EXPECT_EQ(report, kFullFirewallReport);
  }
}

class BuildReportLogTest : public BuildReportTest, public ::testing::WithParamInterface<LogLevel> {};

TEST_P(BuildReportLogTest, TheReportTextIsLoggedFromLimitSixOn) {
  Components();
  RecordingSink sink;
  const std::string logged = Logged(GetParam(), [&] { EXPECT_EQ(BuildReport_FW(&sink, u"config"), S_OK); });
  ASSERT_EQ(sink.data.size(), 1u);
  const std::string report(sink.data[0].begin(), sink.data[0].end());
  EXPECT_EQ(logged.find("INFO  | Report result: "), std::string::npos) << "level 1 statements say INFO";
  // Only at limit 6, kReportTextLevel, does the report text follow the "Report result" line.
  EXPECT_EQ(logged.find("DBG   | Report result: \n" + report) != std::string::npos, GetParam() >= 6) << logged;
}

// One limit below kReportTextLevel, and the limit itself.
INSTANTIATE_TEST_SUITE_P(Limits, BuildReportLogTest, ::testing::Values(5u, 6u));

}  // namespace tallyrin_report_test
