/*
 * Tests that format_table and parse_table undo each other, the exact message for each kind of
 * malformed text, and ServiceTable on a scratch file. These cover a change that throws and the
 * whole life of a processless service.
 */
#include "base/service_table.h"

#include <gtest/gtest.h>

#include "testing/support/scratch.h"

namespace service_table_test {

namespace svc = platform::services;

TEST(ServiceTableTest, TheTextGivesBackItsEntries) {
  // The flags left out of these initializers stay false.
  const std::vector<svc::ServiceEntry> entries{
      {"Pellhaven", 42, "np-service-42-0-Pellhaven",
       {{0x10, 2, 0, 0, 0, 0, 0}, {0x10, 4, 4, 0, 0, 0, 0}, {0x10, 1, 0, 0x8000ffff, 0, 0, 0}}},
      {"Other", 0, "", {}}};
  const std::string text = svc::format_table(entries);
  // The empty second entry still gets its pid and socket lines, and exit code 0x8000ffff is
  // written as lowercase hex.
  EXPECT_EQ(text,
            "service=Pellhaven\npid=42\nsocket=np-service-42-0-Pellhaven\nstatus=10,2,0,0,0,0,0\n"
            "status=10,4,4,0,0,0,0\nstatus=10,1,0,8000ffff,0,0,0\nservice=Other\npid=0\nsocket=\n");
  // Needs ServiceEntry equality, and checks that the text parses back to exactly these entries.
  EXPECT_EQ(svc::parse_table(text), entries);
  EXPECT_TRUE(svc::parse_table("").empty());
}

// `name` becomes the suffix of each instantiated test's name through the lambda at the end of the
// suite.
struct MalformedCase {
  const char* name;
  const char* text;
  const char* message;
};

class MalformedTableTest : public ::testing::TestWithParam<MalformedCase> {};

// Only MalformedTable is caught; any other exception escapes and fails the test.
TEST_P(MalformedTableTest, NamesTheLine) {
  try {
    svc::parse_table(GetParam().text);
    ADD_FAILURE() << "parsed";
  } catch (const svc::MalformedTable& error) {
    EXPECT_STREQ(error.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTableTest,
    ::testing::Values(
        MalformedCase{"NoLineFeed", "service=A", "service table line 1: the last line has no line feed"},
        MalformedCase{"NotKeyValue", "service=A\npid\n", "service table line 2: not key=value"},
        MalformedCase{"KeyBeforeService", "pid=1\n", "service table line 1: a key before the first service"},
        MalformedCase{"NamelessService", "service=\n", "service table line 1: a service without a name"},
        MalformedCase{"ServiceTwice", "service=A\nservice=A\n", "service table line 2: service A twice"},
        MalformedCase{"BadPid", "service=A\npid=-1\n", "service table line 2: pid is not a process ID"},
        MalformedCase{"ShortStatus", "service=A\nstatus=10,4\n",
                      "service table line 2: status is not seven hex numbers"},
        MalformedCase{"LongStatus", "service=A\nstatus=1,2,3,4,5,6,7,8\n",
                      "service table line 2: status is not seven hex numbers"},
        MalformedCase{"UnknownKey", "service=A\ncolour=red\n", "service table line 2: unknown key colour"},
        MalformedCase{"ProcesslessNotOne", "service=A\nprocessless=0\n", "service table line 2: processless is not 1"},
        MalformedCase{"DeletedNotOne", "service=A\ndeleted=yes\n", "service table line 2: deleted is not 1"}),
    [](const ::testing::TestParamInfo<MalformedCase>& case_info) { return std::string(case_info.param.name); });

TEST(ServiceTableTest, ChangesKeepOtherServicesAndABadChangeLeavesTheTable) {
  testing_support::ScratchDir scratch;
  const svc::ServiceTable table(scratch.path() / "services");
  // The table file does not exist yet, so each change creates its entry, A before B.
  table.change("A", [](svc::ServiceEntry& entry) { entry.pid = 7; });
  table.change("B", [](svc::ServiceEntry& entry) { entry.records.push_back({0x10, 4, 5, 0, 0, 0, 0}); });
  // The throwing change sets pid 8 and then throws, and A must keep pid 7.
  EXPECT_THROW(table.change("A", [](svc::ServiceEntry& entry) {
    entry.pid = 8;
    throw std::runtime_error("refused");
  }),
               std::runtime_error);
  const std::vector<svc::ServiceEntry> expected{{"A", 7, "", {}}, {"B", 0, "", {{0x10, 4, 5, 0, 0, 0, 0}}}};
  EXPECT_EQ(table.entries(), expected);
  EXPECT_EQ(svc::describe(expected[1].records[0]),
            "state=RUNNING accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0");
  // A has a pid but no socket, so the call returns before any connect.
  EXPECT_EQ(svc::control_service(table, "A", svc::kControlStop), svc::kErrorServiceNotActive);
  // B's pid is 0, so no pidfd is opened.
  EXPECT_FALSE(svc::wait_for_process_end(table, "B"));
}

// A service without a process: installed stopped, started and stopped by the tools, marked for
// deletion and removed; the steps that do not fit the service answer their error.
TEST(ServiceTableTest, AProcesslessServiceLivesInTheTableAlone) {
  testing_support::ScratchDir scratch;
  const svc::ServiceTable table(scratch.path() / "services");
  // Before install, both calls fail with does-not-exist.
  EXPECT_EQ(svc::set_processless_state(table, "MpsSvc", svc::kRunning), svc::kErrorServiceDoesNotExist);
  EXPECT_EQ(svc::mark_for_delete(table, "MpsSvc"), svc::kErrorServiceDoesNotExist);
  // ASSERT stops the test here, because every later step needs the entry.
  ASSERT_EQ(svc::install_processless(table, "MpsSvc"), 0u);
  // The second install is refused by the early find.
  EXPECT_EQ(svc::install_processless(table, "MpsSvc"), svc::kErrorServiceExists);
  EXPECT_EQ(svc::current_state(*table.find("MpsSvc")), svc::kStopped);
  EXPECT_EQ(svc::set_processless_state(table, "MpsSvc", svc::kRunning), 0u);
  EXPECT_EQ(svc::current_state(*table.find("MpsSvc")), svc::kRunning);
  EXPECT_EQ(svc::mark_for_delete(table, "MpsSvc"), 0u);
  // Both records in order, and both flags set, by install and by mark_for_delete.
  const svc::ServiceEntry expected{
      "MpsSvc", 0, "", {{0x20, svc::kStopped, 0, 0, 0, 0, 0}, {0x20, svc::kRunning, 1, 0, 0, 0, 0}}, true, true};
  EXPECT_EQ(table.find("MpsSvc"), expected);
  // The round trip covers the processless and deleted lines.
  EXPECT_EQ(svc::parse_table(svc::format_table({expected})), std::vector<svc::ServiceEntry>{expected});

  // An entry made by change is not processless, so setting its state is refused.
  table.change("Pellhaven", [](svc::ServiceEntry& entry) { entry.records.push_back({0x10, 4, 5, 0, 0, 0, 0}); });
  EXPECT_EQ(svc::set_processless_state(table, "Pellhaven", svc::kStopped), svc::kErrorInvalidServiceControl);
  EXPECT_TRUE(table.remove("MpsSvc"));
  EXPECT_FALSE(table.remove("MpsSvc"));
  // Only Pellhaven remains.
  EXPECT_EQ(table.entries().size(), 1u);
}

}  // namespace service_table_test
