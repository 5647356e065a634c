/*
 * Tests the rovan peer. The peer serves component proxies from a fixture directory, or from an
 * answer source function set in its place. In the directory, each component has a folder holding a
 * manifest file named answers and the answer files that manifest names. Each case writes fixtures
 * with write_component, creates a proxy through CreateComponentProxyV2, drives QueryActive,
 * RequestData or RequestDataEx and the answers' GetData, then checks the results and the log of
 * calls the peer records. Manifest errors are checked twice: check_fixtures throws
 * MalformedFixture, and proxy creation prints the same message to stderr and gives no proxy.
 */
#include "rovan/rovan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rovan/component_proxy.h"
#include "rovan/fixture_writer.h"
#include "testing/support/scratch.h"

namespace rovan_test {

using peers::rovan::Call;
using peers::rovan::Operation;

// Every case starts with a fixture directory of its own and no calls recorded, and ends with every
// object released.
class RovanTest : public ::testing::Test {
 protected:
  // The directory is set before any proxy is created, since creation reads component folders from
  // it; clearing the log makes call indexes in every case start at 0.
  void SetUp() override {
    peers::rovan::set_fixture_directory(scratch_.path());
    peers::rovan::clear_calls();
  }
  void TearDown() override {
    // A proxy or answer that a case forgot to release leaves live_objects above zero and fails the
    // case here.
    EXPECT_EQ(peers::rovan::live_objects(), 0u);
    // Resetting to an empty path keeps the next case from reading this case's folders.
    peers::rovan::set_fixture_directory({});
  }
  const std::filesystem::path& fixtures() const { return scratch_.path(); }

  // The operations recorded, in order.
  static std::vector<Operation> Operations() {
    std::vector<Operation> operations;
    // Only the operation of each recorded call is kept, so a case can compare whole sequences such
    // as create, query_active, release_proxy.
    for (const Call& call : peers::rovan::calls()) operations.push_back(call.operation);
    return operations;
  }

 private:
  testing_support::ScratchDir scratch_;
};

TEST_F(RovanTest, AComponentWithoutAFolderOffersNoReporting) {
  // An empty manifest still makes FW a valid component; every name tried below misses it.
  peers::rovan::write_component(fixtures(), "FW", "");
  EXPECT_EQ(CreateComponentProxyV2(u"NIPS", 0), nullptr);
  EXPECT_EQ(CreateComponentProxyV2(u"fw", 0), nullptr) << "names are matched exactly";
  // Path tricks such as .. and FW/.. do not reach the FW folder, and the empty name and a null
  // pointer give no proxy either.
  EXPECT_EQ(CreateComponentProxyV2(u"..", 0), nullptr);
  EXPECT_EQ(CreateComponentProxyV2(u"FW/..", 0), nullptr);
  EXPECT_EQ(CreateComponentProxyV2(u"", 0), nullptr);
  EXPECT_EQ(CreateComponentProxyV2(nullptr, 0), nullptr);
  const std::vector<Call> calls = peers::rovan::calls();
  // Each of the six attempts is recorded, the null name included.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].operation, Operation::create);
  EXPECT_EQ(calls[0].component, u"NIPS");
  // A component without a folder is recorded as S_FALSE, while a malformed manifest is recorded as
  // E_FAIL in the malformed cases below.
  EXPECT_EQ(calls[0].result, S_FALSE);
  // The parameters hold four zero bytes for a create made with 0 as its second argument.
  EXPECT_EQ(calls[0].parameters, std::vector<uint8_t>(4, 0));
}

TEST_F(RovanTest, NoFixtureDirectoryOffersNothing) {
  peers::rovan::write_component(fixtures(), "FW", "");
  // With the directory cleared, even a component whose folder exists gets no proxy.
  peers::rovan::set_fixture_directory({});
  EXPECT_EQ(CreateComponentProxyV2(u"FW", 0), nullptr);
}

struct ActivityCase {
  // The word written after active in the manifest.
  const char* word;
  // What QueryActive should return for that word.
  HRESULT result;
  // What the flag holds afterwards; it starts at 7.
  uint32_t flag;
};

class RovanActivityTest : public RovanTest, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(RovanActivityTest, QueryActiveAnswersAsTheManifestSays) {
  peers::rovan::write_component(fixtures(), "NIPS", std::string("active ") + GetParam().word + "\n");
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"NIPS", 0);
  ASSERT_NE(proxy, nullptr);
  // Starting at 7 shows whether QueryActive writes the flag: yes writes 1, no writes 0, and fails
  // leaves it at 7.
  uint32_t flag = 7;
  EXPECT_EQ(proxy->QueryActive(proxy, &flag), GetParam().result);
  EXPECT_EQ(flag, GetParam().flag);
  proxy->Release(proxy);
  // QueryActive adds exactly one recorded call between create and the proxy's release.
  EXPECT_EQ(Operations(), (std::vector{Operation::create, Operation::query_active, Operation::release_proxy}));
}

INSTANTIATE_TEST_SUITE_P(Words, RovanActivityTest,
                         ::testing::Values(ActivityCase{"yes", S_OK, 1}, ActivityCase{"no", S_OK, 0},
                                           ActivityCase{"fails", E_FAIL, 7}));

TEST_F(RovanTest, AComponentIsActiveUnlessTheManifestSaysOtherwise) {
  // Comment lines and blank lines are skipped, so this manifest has no active line and the
  // component counts as active.
  peers::rovan::write_component(fixtures(), "FW", "# nothing but a comment\n\n");
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"FW", 0);
  ASSERT_NE(proxy, nullptr);
  uint32_t flag = 0;
  EXPECT_EQ(proxy->QueryActive(proxy, &flag), S_OK);
  EXPECT_EQ(flag, 1u);
  proxy->Release(proxy);
}

// The data of an answer, read through GetData into a zeroed record.
struct Read {
  HRESULT result;
  ComponentData data;
};

Read GetData(IComponentDataSource* answer) {
  // Value-initialised, so any field that GetData leaves alone reads as zero.
  Read read{};
  read.result = answer->GetData(answer, &read.data);
  return read;
}

TEST_F(RovanTest, AnswersCarryTheirFilesByType) {
  // An answer line takes a request name, a type number and a file name or path; relative names
  // resolve inside the component folder, as the missing-file case further down shows.
  peers::rovan::write_component(fixtures(), "FW",
                                "answer status 2 status.xml\n"
                                "answer raw 1 raw.bin\n"
                                "answer path 3 C:\\answers\\missing.xml\n"
                                "answer odd 9 raw.bin\n",
                                {{"status.xml", "<status>\xC3\xA9</status>"}, {"raw.bin", std::string("a\0b", 3)}});
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"FW", 0);
  ASSERT_NE(proxy, nullptr);

  IComponentDataSource* answer = nullptr;
  ASSERT_EQ(proxy->RequestData(proxy, u"status", &answer), S_OK);
  Read read = GetData(answer);
  EXPECT_EQ(read.result, S_OK);
  EXPECT_EQ(read.data.type, 2u);
  // Type 2 answers arrive as NUL-terminated UTF-16: the file's two UTF-8 bytes for é become the
  // single unit U+00E9.
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(read.data.data)), u"<status>\u00E9</status>");
  answer->Release(answer);

  ASSERT_EQ(proxy->RequestData(proxy, u"raw", &answer), S_OK);
  read = GetData(answer);
  EXPECT_EQ(read.data.type, 1u);
  // Type 1 carries the file's exact bytes with their count, the embedded NUL included, so the size
  // is 3 and not 1.
  ASSERT_EQ(read.data.size, 3u);
  EXPECT_EQ(std::memcmp(read.data.data, "a\0b", 3), 0);
  answer->Release(answer);

  ASSERT_EQ(proxy->RequestData(proxy, u"path", &answer), S_OK);
  read = GetData(answer);
  EXPECT_EQ(read.data.type, 3u);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(read.data.data)), u"C:\\answers\\missing.xml")
      << "the path is given as it is, the file not looked for";
  answer->Release(answer);

  ASSERT_EQ(proxy->RequestData(proxy, u"odd", &answer), S_OK);
  read = GetData(answer);
  // An unknown type number such as 9 is passed through unchanged and, like type 1, carries the
  // three bytes of raw.bin.
  EXPECT_EQ(read.data.type, 9u);
  EXPECT_EQ(read.data.size, 3u);
  answer->Release(answer);
  proxy->Release(proxy);
}

TEST_F(RovanTest, RequestDataExRecordsItsParameterBlock) {
  peers::rovan::write_component(fixtures(), "NETPROTECTION", "answer full 2 full.xml\n", {{"full.xml", "<full/>"}});
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"NETPROTECTION", 0);
  ASSERT_NE(proxy, nullptr);
  // Only the last byte is set, so the check below shows that the whole block is recorded and not
  // just a prefix.
  uint8_t block[rovan::kRequestParametersSize] = {};
  block[31] = 5;
  IComponentDataSource* answer = nullptr;
  ASSERT_EQ(proxy->RequestDataEx(proxy, u"full", block, &answer), S_OK);
  answer->Release(answer);
  proxy->Release(proxy);
  const std::vector<Call> calls = peers::rovan::calls();
  // The four calls are create, request_data_ex, release_answer and release_proxy, in that order.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].operation, Operation::request_data_ex);
  EXPECT_EQ(calls[1].request, u"full");
  std::vector<uint8_t> expected(32, 0);
  expected[31] = 5;
  // Comparing with 32 bytes expects kRequestParametersSize to be 32.
  EXPECT_EQ(calls[1].parameters, expected);
  EXPECT_EQ(calls[2].operation, Operation::release_answer);
  // Releasing an answer records the request it answered.
  EXPECT_EQ(calls[2].request, u"full");
}

struct FailureCase {
  // A manifest that decides how the request status turns out.
  const char* manifest;
  // The HRESULT that RequestData should return.
  HRESULT request;
  // Whether RequestData should hand back an answer object.
  bool answered;
  // The HRESULT that GetData should return on that answer; it is unused when there is no answer.
  HRESULT getData;
};

class RovanFailureTest : public RovanTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RovanFailureTest, RequestsFailAsTheManifestSays) {
  peers::rovan::write_component(fixtures(), "FW", GetParam().manifest);
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"FW", 0);
  ASSERT_NE(proxy, nullptr);
  // Preloading a non-null pointer checks that RequestData writes null when it hands back no
  // answer, rather than leaving the old value.
  IComponentDataSource* answer = reinterpret_cast<IComponentDataSource*>(proxy);
  EXPECT_EQ(proxy->RequestData(proxy, u"status", &answer), GetParam().request);
  EXPECT_EQ(answer != nullptr, GetParam().answered);
  if (answer != nullptr) {
    EXPECT_EQ(GetData(answer).result, GetParam().getData);
    answer->Release(answer);
  }
  proxy->Release(proxy);
}

// A fail line makes the request itself fail, none succeeds without an answer, broken gives an
// answer whose GetData fails, and a request missing from the manifest returns kUnknownRequest.
INSTANTIATE_TEST_SUITE_P(Kinds, RovanFailureTest,
                         ::testing::Values(FailureCase{"fail status 0x80004005\n", E_FAIL, false, S_OK},
                                           FailureCase{"none status\n", S_OK, false, S_OK},
                                           FailureCase{"broken status 0x8007000E\n", S_OK, true, E_OUTOFMEMORY},
                                           FailureCase{"", peers::rovan::kUnknownRequest, false, S_OK}));

struct MalformedCase {
  const char* manifest;
  // What the error names after the file.
  const char* problem;
};

class RovanMalformedTest : public RovanTest, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(RovanMalformedTest, IsRefusedWithItsLine) {
  peers::rovan::write_component(fixtures(), "FW", GetParam().manifest, {{"a.xml", "<a/>"}});
  // A component's manifest is the file answers inside its folder, and every error message starts
  // with that path.
  const std::string manifest = (fixtures() / "FW" / "answers").string();
  try {
    // a.xml is written, so that only the manifest's own error is left to report.
    peers::rovan::check_fixtures(fixtures());
    ADD_FAILURE() << "accepted";
  } catch (const peers::rovan::MalformedFixture& malformed) {
    EXPECT_EQ(std::string(malformed.what()), manifest + GetParam().problem);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CreateComponentProxyV2(u"FW", 0), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "rovan: " + manifest + GetParam().problem + "\n");
  const std::vector<Call> calls = peers::rovan::calls();
  ASSERT_EQ(calls.size(), 1u);
  // A malformed manifest is recorded as E_FAIL, unlike the S_FALSE of a missing folder.
  EXPECT_EQ(calls[0].result, E_FAIL);
}

// These cases fix the grammar. answer takes a request, type and file; fail takes a request and a
// failure code; none takes only a request. active appears at most once, with yes, no or fails.
// generate takes a request, a type other than 3, configuration or events, and a numeric size. A
// request may appear on one line only, and lines count from 1.
INSTANTIATE_TEST_SUITE_P(
    Manifests, RovanMalformedTest,
    ::testing::Values(
        MalformedCase{"answer a 2 a.xml\nanswers b 2 a.xml\n", ":2: unknown keyword \"answers\""},
        MalformedCase{"answer a 2\n", ":1: \"answer\" takes 3 words"},
        MalformedCase{"answer a two a.xml\n", ":1: the type \"two\" is no number"},
        MalformedCase{"answer a 0x1FFFFFFFF a.xml\n", ":1: the type \"0x1FFFFFFFF\" is no number"},
        MalformedCase{"fail a 5\n", ":1: \"5\" is no failure code"},
        MalformedCase{"none a b\n", ":1: \"none\" takes 1 words"},
        MalformedCase{"answer a 2 a.xml\nfail a 0x80004005\n", ":2: the request \"a\" is given twice"},
        MalformedCase{"active maybe\n", ":1: \"active\" is yes, no or fails, not \"maybe\""},
        MalformedCase{"active yes\nactive no\n", ":2: \"active\" given twice"},
        MalformedCase{"generate a 2 events\n", ":1: \"generate\" takes 4 words"},
        MalformedCase{"generate a 3 events 1\n", ":1: a generated answer is no file name (type 3)"},
        MalformedCase{"generate a 2 rules 1\n", ":1: a generated answer is a configuration or events, not \"rules\""},
        MalformedCase{"generate a 2 events many\n", ":1: the size \"many\" is no number"},
        MalformedCase{"generate a x events 1\n", ":1: the type \"x\" is no number"}));

TEST_F(RovanTest, AMissingAnswerFileIsNamed) {
  // The missing file is named by its full path inside the component folder.
  peers::rovan::write_component(fixtures(), "FW", "answer a 2 gone.xml\n");
  try {
    peers::rovan::check_fixtures(fixtures());
    ADD_FAILURE() << "accepted";
  } catch (const peers::rovan::MalformedFixture& malformed) {
    EXPECT_EQ(std::string(malformed.what()),
              (fixtures() / "FW" / "answers").string() + ":1: no file " + (fixtures() / "FW" / "gone.xml").string());
  }
}

TEST_F(RovanTest, AFolderWithoutAManifestIsRefused) {
  std::filesystem::create_directories(fixtures() / "FW");
  // A folder with no answers file inside it is refused.
  EXPECT_THROW(peers::rovan::check_fixtures(fixtures()), peers::rovan::MalformedFixture);
  // A fixture directory that does not exist is refused as well.
  EXPECT_THROW(peers::rovan::check_fixtures(fixtures() / "absent"), peers::rovan::MalformedFixture);
}

// A manifest's generated answers cross whole, a buffer as its bytes and a text as UTF-16.
TEST_F(RovanTest, TheManifestGeneratesLargeAnswers) {
  // Generate lines make their answers in memory: full is a type 1 configuration of at least
  // 6000000 bytes, and events is a type 2 text of 10000 events.
  peers::rovan::write_component(fixtures(), "NETPROTECTION",
                                "generate full 1 configuration 6000000\ngenerate events 2 events 10000\n");
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"NETPROTECTION", 0);
  ASSERT_NE(proxy, nullptr);
  IComponentDataSource* answer = nullptr;
  ASSERT_EQ(proxy->RequestData(proxy, u"full", &answer), S_OK);
  Read read = GetData(answer);
  EXPECT_EQ(read.data.type, 1u);
  // The check relies on the generator giving the same text for the same size.
  const std::string configuration = peers::rovan::generated_configuration(6000000);
  ASSERT_EQ(read.data.size, configuration.size());
  EXPECT_EQ(std::memcmp(read.data.data, configuration.data(), configuration.size()), 0);
  answer->Release(answer);
  ASSERT_EQ(proxy->RequestData(proxy, u"events", &answer), S_OK);
  read = GetData(answer);
  EXPECT_EQ(read.data.type, 2u);
  const std::string events = peers::rovan::generated_events(10000);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(read.data.data)),
            std::u16string(events.begin(), events.end()));
  answer->Release(answer);
  proxy->Release(proxy);
}

// A source's fixture, made as each proxy is, with answers held in memory.
peers::rovan::ComponentFixture SourceFixture(std::string bytes, uint32_t type) {
  peers::rovan::ComponentFixture fixture;
  // Inactive, so QueryActive on such a proxy writes 0.
  fixture.activity = peers::rovan::Activity::inactive;
  peers::rovan::Answer answer;
  answer.type = type;
  answer.bytes = std::move(bytes);
  fixture.answers.emplace(u"full", answer);
  return fixture;
}

TEST_F(RovanTest, ASourceAnswersInsteadOfTheDirectoryUntilItIsCleared) {
  peers::rovan::write_component(fixtures(), "FW", "active yes\n");
  std::vector<std::u16string> asked;
  // The source is asked at each proxy creation with the component's name, and it returns nullopt
  // for components it does not serve.
  peers::rovan::set_answer_source([&](std::u16string_view component) -> std::optional<peers::rovan::ComponentFixture> {
    asked.emplace_back(component);
    if (component != u"NIPS") return std::nullopt;
    return SourceFixture("<full>\xC3\xA9</full>", 2);
  });
  EXPECT_EQ(CreateComponentProxyV2(u"FW", 0), nullptr) << "the directory is not read while a source is set";
  IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"NIPS", 0);
  ASSERT_NE(proxy, nullptr);
  uint32_t active = 7;
  EXPECT_EQ(proxy->QueryActive(proxy, &active), S_OK);
  EXPECT_EQ(active, 0u);
  IComponentDataSource* answer = nullptr;
  ASSERT_EQ(proxy->RequestData(proxy, u"full", &answer), S_OK);
  const Read read = GetData(answer);
  EXPECT_EQ(read.data.type, 2u);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(read.data.data)), u"<full>\u00E9</full>");
  answer->Release(answer);
  proxy->Release(proxy);
  // The source was asked once for FW and once for NIPS, in creation order; QueryActive and
  // RequestData on the proxy did not ask it again.
  EXPECT_EQ(asked, (std::vector<std::u16string>{u"FW", u"NIPS"}));

  // An empty function clears the source and hands creation back to the directory.
  peers::rovan::set_answer_source({});
  proxy = CreateComponentProxyV2(u"FW", 0);
  ASSERT_NE(proxy, nullptr) << "the directory answers again";
  proxy->Release(proxy);
}

TEST_F(RovanTest, ASourceThatThrowsGivesNoProxy) {
  peers::rovan::set_answer_source([](std::u16string_view) -> std::optional<peers::rovan::ComponentFixture> {
    // The exception stays inside creation: the case sees only a null proxy and one call recorded
    // with E_FAIL.
    throw std::runtime_error("no policy");
  });
  EXPECT_EQ(CreateComponentProxyV2(u"FW", 0), nullptr);
  // Cleared before the checks, since TearDown does not reset the source and a failing ASSERT would
  // leave it set.
  peers::rovan::set_answer_source({});
  const std::vector<Call> calls = peers::rovan::calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].result, E_FAIL);
}

// Large answers made on demand cross whole as a buffer and as a text.
TEST_F(RovanTest, LargeGeneratedAnswersCrossWhole) {
  const std::string configuration = peers::rovan::generated_configuration(5u << 20);
  // The size asked for, 5242880 bytes, is a lower bound, and the text overshoots it by less than
  // 128 bytes.
  EXPECT_GE(configuration.size(), 5u << 20);
  EXPECT_LT(configuration.size(), (5u << 20) + 128);
  EXPECT_TRUE(configuration.starts_with("<full><rules><rule name=\"rule-0\""));
  EXPECT_TRUE(configuration.ends_with("/></rules></full>"));
  const std::string events = peers::rovan::generated_events(10000);
  size_t count = 0;
  // Each search restarts one past the last match, so every event tag is counted once.
  for (size_t at = events.find("<event "); at != std::string::npos; at = events.find("<event ", at + 1)) ++count;
  EXPECT_EQ(count, 10000u);
  EXPECT_NE(events.find("<event name=\"EVENT_9999\"><a name=\"enabled\" value=\"1\"/></event></section>"),
            std::string::npos);
  // Size 0 still gives the wrapper elements, with no rule inside.
  EXPECT_EQ(peers::rovan::generated_configuration(0), "<full><rules></rules></full>");

  // The same configuration is served once as a type 1 buffer and once as type 2 text.
  for (const uint32_t type : {1u, 2u}) {
    peers::rovan::set_answer_source([&](std::u16string_view) -> std::optional<peers::rovan::ComponentFixture> {
      return SourceFixture(configuration, type);
    });
    IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"NETPROTECTION", 0);
    ASSERT_NE(proxy, nullptr);
    IComponentDataSource* answer = nullptr;
    ASSERT_EQ(proxy->RequestData(proxy, u"full", &answer), S_OK);
    const Read read = GetData(answer);
    if (type == 1) {
      ASSERT_EQ(read.data.size, configuration.size());
      EXPECT_EQ(std::memcmp(read.data.data, configuration.data(), configuration.size()), 0);
    } else {
      // The text holds one UTF-16 unit per byte, so its length equals the configuration's byte
      // count.
      EXPECT_EQ(std::char_traits<char16_t>::length(static_cast<const char16_t*>(read.data.data)), configuration.size());
    }
    answer->Release(answer);
    proxy->Release(proxy);
  }
  // Clears the last source, so that later cases read the directory again.
  peers::rovan::set_answer_source({});
}

using RovanDeathTest = RovanTest;

TEST_F(RovanDeathTest, AnUnservedSlotTraps) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  peers::rovan::write_component(fixtures(), "FW", "");
  // The proxy is never released, because the process must end inside the block; slot7 is an entry
  // the peer does not serve, and calling it must abort with this message.
  EXPECT_DEATH(
      {
        IVEXAComponentProxyV2* proxy = CreateComponentProxyV2(u"FW", 0);
        proxy->slot7(proxy);
      },
      "rovan: a slot that is not served was called");
}

}  // namespace rovan_test
