/*
 * Tests ExecuteDataRequests, the answer readers under it and SaveReportXml against scripted
 * components. The fixture's Component scripts a manifest for each component name, ProxiedContext
 * builds a context whose proxies reach those components, and TableBuilder turns rows into a
 * request table. Each test runs the rows once and checks the result codes in row order, the
 * compacted documents, the lines logged at level 3 and the proxy calls the scripted peer recorded.
 * A manifest line such as "answer r 2 r.xml" pairs a request name with an answer type and a
 * fixture file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "report_test_support.h"
#include "tallyrin/report_builders.h"
#include "um/control/file.h"
#include "um/last_error.h"

namespace tallyrin_data_requests_test {

using peers::rovan::Operation;
using tallyrin_testing::Compact;
using tallyrin_testing::ProxiedContext;
using tallyrin_testing::TableBuilder;
using tallyrin_testing::Utf16LeBytes;

class DataRequestsTest : public tallyrin_testing::ReportTest {
 protected:
  // "FW" answering the request "r" with <r/>, active as the word says; "NETPROTECTION" answering "r"
  // with <n/>.
  void Components(const std::string& activity, const std::string& extra = "",
                  const std::vector<std::pair<std::string, std::string>>& files = {}) const {
    // Every FW set-up serves r.xml, and callers' files are added after it.
    std::vector<std::pair<std::string, std::string>> all = {{"r.xml", "<r/>"}};
    all.insert(all.end(), files.begin(), files.end());
    // The manifest starts with "active" and the activity word, which QueryActive answers with.
    Component("FW", "active " + activity + "\n" + extra, all);
    // NETPROTECTION always answers r with <n/>, so a row sent there can be told apart by its
    // document.
    Component("NETPROTECTION", "answer r 2 n.xml\n", {{"n.xml", "<n/>"}});
  }

  // The codes of the results of one run of the rows.
  static std::vector<HRESULT> Codes(const std::list<DataRequestResult>& results) {
    std::vector<HRESULT> codes;
    // Codes come out in table order of the rows that produced a result; skipped rows leave no
    // entry.
    for (const DataRequestResult& result : results) codes.push_back(result.code);
    return codes;
  }
};

TEST_F(DataRequestsTest, AsksWhetherTheComponentIsActiveOnceEvenWithoutASelectedRow) {
  Components("yes", "answer r 2 r.xml\n");
  ProxiedContext proxied(kCategoryAudit);
  // Under kCategoryAudit neither 0x10000 nor 0x40000 is selected, so the table yields no rows.
  TableBuilder builder({{0x10000, u"r", "a", nullptr, nullptr}, {0x40000, u"r", "b", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 7};
  EXPECT_TRUE(ExecuteDataRequests(builder, state).empty());
  // The state starts at 7, and the query overwrites it with 1 even though no row runs.
  EXPECT_EQ(state.componentActive, 1u);
  EXPECT_EQ(Calls(Operation::query_active), std::vector<std::string>{"FW"});
  EXPECT_TRUE(Calls(Operation::request_data).empty());
}

struct SelectionCase {
  // The FW activity word. "fails" makes the activity query fail.
  const char* activity;
  uint32_t filterMask;
  uint32_t flags;
  // No result, a result refused as inactive, or one asked for.
  enum Outcome { none, refused, asked } outcome;
};

class DataRequestSelectionTest : public DataRequestsTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(DataRequestSelectionTest, SelectsSkipsRefusesOrAsks) {
  const SelectionCase& c = GetParam();
  Components(c.activity, "answer r 2 r.xml\n");
  ProxiedContext proxied(c.filterMask);
  TableBuilder builder({{c.flags, u"r", "a", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 0};
  const std::list<DataRequestResult> results = ExecuteDataRequests(builder, state);
  switch (c.outcome) {
    case SelectionCase::none:
      EXPECT_TRUE(results.empty());
      break;
    case SelectionCase::refused:
      // A refused row records kComponentInactive without any request.
      EXPECT_EQ(Codes(results), std::vector<HRESULT>{kComponentInactive});
      break;
    case SelectionCase::asked:
      EXPECT_EQ(Codes(results), std::vector<HRESULT>{S_OK});
      EXPECT_EQ(Compact(results.front().answer), "<r/>");
      break;
  }
  // Only an asked row reaches RequestData.
  EXPECT_EQ(Calls(Operation::request_data).size(), c.outcome == SelectionCase::asked ? 1u : 0u);
}

// The cases show the following, with the state starting at 0. 0x400 refuses while inactive, 0x800
// skips while inactive, and 0x1000 skips while active. 0x10C00 on an inactive component gives no
// result because skipping is checked before refusal. A failing query behaves as inactive because
// componentActive keeps its starting 0.
INSTANTIATE_TEST_SUITE_P(Flags, DataRequestSelectionTest,
                         ::testing::Values(SelectionCase{"yes", kCategoryState, 0x10000, SelectionCase::asked},
                                           SelectionCase{"yes", kCategoryAudit, 0x10000, SelectionCase::none},
                                           SelectionCase{"yes", kCategoriesAll, 0x40000, SelectionCase::asked},
                                           SelectionCase{"no", kCategoryState, 0x10400, SelectionCase::refused},
                                           SelectionCase{"yes", kCategoryState, 0x10400, SelectionCase::asked},
                                           SelectionCase{"no", kCategoryState, 0x10800, SelectionCase::none},
                                           SelectionCase{"yes", kCategoryState, 0x10800, SelectionCase::asked},
                                           SelectionCase{"yes", kCategoryState, 0x11000, SelectionCase::none},
                                           SelectionCase{"no", kCategoryState, 0x11000, SelectionCase::asked},
                                           SelectionCase{"no", kCategoryState, 0x10C00, SelectionCase::none},
                                           SelectionCase{"yes", kCategoryState, 0x11400, SelectionCase::none},
                                           SelectionCase{"fails", kCategoryState, 0x10400, SelectionCase::refused},
                                           SelectionCase{"fails", kCategoryState, 0x10800, SelectionCase::none},
                                           SelectionCase{"fails", kCategoryState, 0x11000, SelectionCase::asked}));

TEST_F(DataRequestsTest, TheKindChoosesTheCall) {
  Components("yes", "answer r 2 r.xml\n");
  ProxiedContext proxied(kCategoriesAll);
  // The low bits choose the call: 0x10000 uses RequestData, 0x10001 uses RequestDataEx, and
  // 0x10002 uses neither and fails with kReportingNotSupported.
  TableBuilder builder({{0x10000, u"r", "a", nullptr, nullptr},
                        {0x10001, u"r", "a", nullptr, nullptr},
                        {0x10002, u"r", "a", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 0};
  std::list<DataRequestResult> results;
  const std::string logged = Logged(3, [&] { results = ExecuteDataRequests(builder, state); });
  EXPECT_EQ(Codes(results), (std::vector<HRESULT>{S_OK, S_OK, kReportingNotSupported}));
  EXPECT_EQ(Calls(Operation::request_data), std::vector<std::string>{"FW r"});
  EXPECT_EQ(Calls(Operation::request_data_ex), std::vector<std::string>{"FW r"});
  for (const peers::rovan::Call& call : peers::rovan::calls()) {
    if (call.operation == Operation::request_data_ex) {
      // The extended request receives a parameter block of 32 zero bytes.
      EXPECT_EQ(call.parameters, std::vector<uint8_t>(32, 0));
    }
  }
  // Only the third row fails, and its flags print in decimal: 65538 is 0x10002.
  EXPECT_TRUE(logged.starts_with("ERROR | Unable to process data source 'r' (type: 65538): ")) << logged;
  // The line ends with the failure's code in hex, the same code the row's result holds.
  EXPECT_NE(logged.find(" 0x80070032\n"), std::string::npos) << logged;
}

TEST_F(DataRequestsTest, TheNetProtectionFlagAsksTheOtherProxy) {
  Components("yes", "answer r 2 r.xml\n");
  ProxiedContext proxied(kCategoriesAll);
  // The 0x200 bit sends the request to netProtectionProxy.
  TableBuilder builder({{0x40200, u"r", "a", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 0};
  const std::list<DataRequestResult> results = ExecuteDataRequests(builder, state);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Compact(results.front().answer), "<n/>");
  EXPECT_EQ(Calls(Operation::request_data), std::vector<std::string>{"NETPROTECTION r"});
  // The activity query still goes to FW, the component proxy, whatever the rows ask.
  EXPECT_EQ(Calls(Operation::query_active), std::vector<std::string>{"FW"});
}

// The number of times CountResult has run; the test resets it before each run.
int g_onResultCalls = 0;

void CountResult(ReportRequestState* state, tinyxml2::XMLDocument* answer) {
  ++g_onResultCalls;
  EXPECT_NE(state, nullptr);
  // With no request made, the post-processor sees an empty document.
  EXPECT_EQ(Compact(*answer), "");
}

TEST_F(DataRequestsTest, ARowWithoutARequestNameSucceedsWithAnEmptyAnswer) {
  Components("yes");
  ProxiedContext proxied(kCategoriesAll);
  const ReportPostProcessor counting{&CountResult, nullptr};
  // An empty name and a null name both skip the request. The second row's kind bit therefore has
  // no effect.
  TableBuilder builder({{0x10000, u"", "a", nullptr, &counting}, {0x10001, nullptr, "a", nullptr, &counting}});
  ReportRequestState state{&proxied.context, 0};
  g_onResultCalls = 0;
  const std::list<DataRequestResult> results = ExecuteDataRequests(builder, state);
  EXPECT_EQ(Codes(results), (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(results.front().answer.FirstChild(), nullptr);
  EXPECT_EQ(g_onResultCalls, 2);
  EXPECT_TRUE(Calls(Operation::request_data).empty());
  EXPECT_TRUE(Calls(Operation::request_data_ex).empty());
}

// The file a file answer names, written in the sandbox, and the failures chosen for it.
constexpr char16_t kAnswerFile[] = u"C:\\answers\\s.xml";

struct FailureCase {
  const char* name;
  const char* manifest;
  HRESULT code;
  // Whether the XML parser's line comes first.
  bool parseError;
  // Whether the failing request handed out an answer object, which must be released.
  bool answerObject;
  // For a file answer: whether kAnswerFile exists (holding <a/>; its directory always does) and the
  // failures chosen for it.
  bool fileExists = false;
  // The Win32 error the sandbox's open of kAnswerFile fails with; ERROR_SUCCESS means the open
  // does not fail.
  DWORD openFailure = ERROR_SUCCESS;
  // The Win32 error the reads of kAnswerFile fail with; ERROR_SUCCESS means the reads do not fail.
  DWORD readFailure = ERROR_SUCCESS;
};

class DataRequestFailureTest : public DataRequestsTest, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void TearDown() override {
    // Scripted open and read failures are cleared so they cannot reach later cases.
    um::control::clear_file_failures();
    DataRequestsTest::TearDown();
  }
};

// The flags 0x40301 send the request to "NETPROTECTION".
TEST_P(DataRequestFailureTest, FailsTheRowAloneAndLogsItWithItsFlags) {
  const FailureCase& c = GetParam();
  Component("FW", "");
  // NETPROTECTION serves a malformed file and a good one. The second row asks for "ok" to show
  // that a failure ends its own row only.
  Component("NETPROTECTION", c.manifest, {{"bad.xml", "<a><b></a>"}, {"ok.xml", "<ok/>"}});
  std::filesystem::create_directories(host_path(kAnswerFile).parent_path());
  if (c.fileExists) {
    std::ofstream(host_path(kAnswerFile), std::ios::binary) << Utf16LeBytes(u"<a/>");
  }
  if (c.openFailure != ERROR_SUCCESS) um::control::fail_opens(kAnswerFile, c.openFailure);
  if (c.readFailure != ERROR_SUCCESS) um::control::fail_reads(kAnswerFile, c.readFailure);
  ProxiedContext proxied(kCategoriesAll);
  TableBuilder builder({{0x40301, u"s", "config/full", nullptr, nullptr}, {0x40200, u"ok", "b", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 0};
  std::list<DataRequestResult> results;
  const std::string logged = Logged(3, [&] { results = ExecuteDataRequests(builder, state); });
  EXPECT_EQ(Codes(results), (std::vector<HRESULT>{c.code, S_OK}));
  // The failing row's document is expected to stay empty in every case.
  EXPECT_EQ(results.front().answer.FirstChild(), nullptr);
  // For MalformedXml, RunRow logs the parser's line before it throws, so that line comes first.
  std::string expected = c.parseError ? "ERROR | Error loading XML: detected XML error: " : "";
  EXPECT_TRUE(logged.starts_with(expected)) << logged;
  // 262913 is 0x40301 in decimal.
  expected = "ERROR | Unable to process data source 's' (type: 262913): ";
  const size_t line = logged.find(expected);
  ASSERT_NE(line, std::string::npos) << logged;
  char code[16];
  // The code is formatted as upper-case hex, as the log prints it.
  std::snprintf(code, sizeof(code), " 0x%X\n", static_cast<unsigned>(c.code));
  EXPECT_TRUE(logged.ends_with(code)) << logged;
  // Only an answer object that was handed out is released. RequestFails and NoAnswerObject leave
  // the holder empty.
  const std::vector<std::string> released = c.answerObject
                                                ? std::vector<std::string>{"NETPROTECTION s", "NETPROTECTION ok"}
                                                : std::vector<std::string>{"NETPROTECTION ok"};
  EXPECT_EQ(Calls(Operation::release_answer), released);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DataRequestFailureTest,
    ::testing::Values(
        FailureCase{"RequestFails", "fail s 0x80004005\nanswer ok 2 ok.xml\n", E_FAIL, false, false},
        FailureCase{"NoAnswerObject", "none s\nanswer ok 2 ok.xml\n", E_NOTIMPL, false, false},
        FailureCase{"GetDataFails", "broken s 0x8007000E\nanswer ok 2 ok.xml\n", E_OUTOFMEMORY, false, true},
        FailureCase{"UnknownType", "answer s 4 ok.xml\nanswer ok 2 ok.xml\n", E_NOTIMPL, false, true},
        FailureCase{"TypeZero", "answer s 0 ok.xml\nanswer ok 2 ok.xml\n", E_NOTIMPL, false, true},
        FailureCase{"MissingFile", "answer s 3 C:\\answers\\s.xml\nanswer ok 2 ok.xml\n",
                    HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), false, true},
        FailureCase{"FileOutsideTheSandbox", "answer s 3 relative.xml\nanswer ok 2 ok.xml\n",
                    HRESULT_FROM_WIN32(ERROR_INVALID_NAME), false, true},
        FailureCase{"FileNotOpened", "answer s 3 C:\\answers\\s.xml\nanswer ok 2 ok.xml\n",
                    HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), false, true, true, ERROR_SHARING_VIOLATION},
        FailureCase{"FileNotRead", "answer s 3 C:\\answers\\s.xml\nanswer ok 2 ok.xml\n",
                    HRESULT_FROM_WIN32(ERROR_READ_FAULT), false, true, true, ERROR_SUCCESS, ERROR_READ_FAULT},
        FailureCase{"MalformedXml", "answer s 2 bad.xml\nanswer ok 2 ok.xml\n", E_INVALIDARG, true, true}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return std::string(param_info.param.name); });

// An answer read into a document: its bytes as UTF-16 up to the first U+0000, whatever its type.
struct AnswerCase {
  const char* name;
  uint32_t type;
  // The fixture file's bytes, or for type 3 those of kAnswerFile.
  std::string bytes;
  // The document, compacted; empty for an empty document.
  std::string document;
};

class DataRequestAnswerTest : public DataRequestsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DataRequestAnswerTest, ReadsTheAnswerAsUtf16UpToItsFirstZero) {
  const AnswerCase& c = GetParam();
  // For type 3 the bytes go to kAnswerFile and the answer names it. Other types are served from
  // the fixture file s.bin.
  if (c.type == 3) {
    std::filesystem::create_directories(host_path(kAnswerFile).parent_path());
    std::ofstream(host_path(kAnswerFile), std::ios::binary) << c.bytes;
    Components("yes", "answer s 3 C:\\answers\\s.xml\n");
  } else {
    Components("yes", "answer s " + std::to_string(c.type) + " s.bin\n", {{"s.bin", c.bytes}});
  }
  ProxiedContext proxied(kCategoriesAll);
  TableBuilder builder({{0x10000, u"s", "a", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 0};
  const std::list<DataRequestResult> results = ExecuteDataRequests(builder, state);
  EXPECT_EQ(Codes(results), std::vector<HRESULT>{S_OK});
  EXPECT_EQ(Compact(results.front().answer), c.document);
  // The answer object is released exactly once, after its bytes have been read.
  EXPECT_EQ(Calls(Operation::release_answer), std::vector<std::string>{"FW s"});
}

// A document larger than one piece of a file answer, with a character outside the basic plane.
std::string LongDocument() {
  std::string text = "<a>";
  text.append(70000, 'x');
  // The same character as the surrogate pair in LongDocumentUtf16, written as four UTF-8 bytes.
  return text + "\xF0\x9F\x99\x82</a>";
}

std::u16string LongDocumentUtf16() {
  std::u16string text = u"<a>";
  text.append(70000, u'x');
  // 3 + 70000 + 2 + 4 = 70009 units, that is 140018 bytes, which is more than one read piece.
  return text + u"\U0001F642</a>";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DataRequestAnswerTest,
    ::testing::Values(AnswerCase{"OddBufferDropsItsLastByte", 1, Utf16LeBytes(u"<a/>") + "Z", "<a/>"},
                      AnswerCase{"BufferEndsAtAnEmbeddedZero", 1, Utf16LeBytes(std::u16string(u"<a/>\0<b", 7)), "<a/>"},
                      AnswerCase{"EmptyBuffer", 1, "", ""},
                      AnswerCase{"BufferOfOnlyAZero", 1, std::string(2, '\0'), ""},
                      AnswerCase{"TextOfOnlyAZero", 2, std::string(1, '\0'), ""},
                      AnswerCase{"File", 3, Utf16LeBytes(u"<f>\u00E9</f>"), "<f>\xC3\xA9</f>"},
                      AnswerCase{"FileLargerThanOnePiece", 3, Utf16LeBytes(LongDocumentUtf16()) + "Z", LongDocument()},
                      AnswerCase{"FileEndsAtAnEmbeddedZero", 3, Utf16LeBytes(std::u16string(u"<a/>\0<b", 7)), "<a/>"},
                      AnswerCase{"EmptyFile", 3, "", ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(DataRequestsTest, TheFirstServerIsMarkedCurrentForKindOneOnly) {
  constexpr char kMain[] =
      "<main><x path='auth-mod-cfg'><y path='servers'><s path='one'/><s path='two'/></y></x></main>";
  Components("yes", "answer main 2 main.xml\n", {{"main.xml", kMain}});
  ProxiedContext proxied(kCategoriesAll);
  // Only 0x20101 has both kind 1 and the 0x100 flag. 0x20100 has the flag with kind 0, and 0x20001
  // is kind 1 without the flag.
  TableBuilder builder({{0x20101, u"main", "a", nullptr, nullptr},
                        {0x20100, u"main", "a", nullptr, nullptr},
                        {0x20001, u"main", "a", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 0};
  const std::list<DataRequestResult> results = ExecuteDataRequests(builder, state);
  ASSERT_EQ(results.size(), 3u);
  auto at = results.begin();
  // The first server's path attribute is replaced by "current"; the second server is untouched.
  EXPECT_EQ(Compact(at->answer),
            "<main><x path=\"auth-mod-cfg\"><y path=\"servers\"><s path=\"current\"/><s path=\"two\"/></y></x></main>");
  const std::string unchanged =
      "<main><x path=\"auth-mod-cfg\"><y path=\"servers\"><s path=\"one\"/><s path=\"two\"/></y></x></main>";
  EXPECT_EQ(Compact((++at)->answer), unchanged);
  EXPECT_EQ(Compact((++at)->answer), unchanged);
}

TEST_F(DataRequestsTest, ATextAnswerEndsAtItsFirstZeroAndAnEmptyOneIsAnEmptyDocument) {
  Components("yes", "answer cut 2 cut.xml\nanswer empty 2 empty.xml\n",
             {{"cut.xml", std::string("<a/>\0<b", 7)}, {"empty.xml", ""}});
  ProxiedContext proxied(kCategoriesAll);
  TableBuilder builder({{0x10000, u"cut", "a", nullptr, nullptr}, {0x10000, u"empty", "a", nullptr, nullptr}});
  ReportRequestState state{&proxied.context, 0};
  const std::list<DataRequestResult> results = ExecuteDataRequests(builder, state);
  EXPECT_EQ(Codes(results), (std::vector<HRESULT>{S_OK, S_OK}));
  EXPECT_EQ(Compact(results.front().answer), "<a/>");
  EXPECT_EQ(results.back().answer.FirstChild(), nullptr);
}

TEST(SaveReportXmlTest, PrintsOneElementALineIndented) {
  tinyxml2::XMLDocument report;
  ASSERT_EQ(report.Parse("<FW><state a=\"1\"><s>t\xC3\xA9xt</s></state><config/></FW>"), tinyxml2::XML_SUCCESS);
  // Four spaces per level and a trailing newline, and é is converted back from UTF-8 to UTF-16.
  EXPECT_EQ(SaveReportXml(report),
            u"<FW>\n    <state a=\"1\">\n        <s>t\u00E9xt</s>\n    </state>\n    <config/>\n</FW>\n");
  // An empty document prints nothing and gives an empty string.
  EXPECT_EQ(SaveReportXml(tinyxml2::XMLDocument()), u"");
}

}  // namespace tallyrin_data_requests_test
