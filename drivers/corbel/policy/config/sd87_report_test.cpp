// How a loader reports a refused SD87 blob: the container's error line with the walk's stage,
// record index and record type, then the shared failure line; nothing for a sound blob or under
// the log mask.

#include "policy/config/sd87_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.h"
#include "km/status.h"
#include "sd87/writer.h"
#include "testing/common/log_mask.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/sd87/faults.h"

namespace {

using sd87::writer::Bytes;
using sd87::writer::ConfigInformationRecord;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;
using sd87::writer::RecordBuilder;
using sd87_testing::ContainerFault;

// Accepts every record but the one at `refuse_at`.
struct Refusal {
  // Counts every handler call, the refused one included, because the increment happens before the
  // compare takes effect.
  ULONG seen = 0;
  // The default of ~0u is never reached by three records, so no record is refused.
  ULONG refuse_at = ~0u;
};

BOOLEAN refusing_handler(UCHAR, const UCHAR*, ULONG64, PVOID context) {
  auto* refusal = static_cast<Refusal*>(context);
  // For refuse_at 1, record 0 is accepted and seen goes from 0 to 1, then record 1 is refused and
  // seen goes from 1 to 2.
  return refusal->seen++ == refusal->refuse_at ? FALSE : TRUE;
}

// Three records of types 0, 1 and 6, so that indexes and types are told apart.
Bytes three_records(ContainerFault fault = ContainerFault::None) {
  return broken(ContainerBuilder()
                    .add(ConfigInformationRecord())
                    .add(CurrentServerPolicyRecord())
                    .add(AUTHMODCFG_STREAM_FILTRATION_RULE, RecordBuilder(kLayoutStreamFiltrationRule)),
                fault);
}

class Sd87ReportTest : public testing_support::KernelTest {
 protected:
  void TearDown() override {
    // Resetting the mask keeps a test that raised it from logging lines into later tests.
    common_testing::set_log_mask(0);
    KernelTest::TearDown();
  }

  NTSTATUS report(SD87Container container, const Bytes& blob) {
    // The 0xDEAD sentinels let expect_info show that the routine wrote all three fields, even on
    // success.
    info_ = {0xDEAD, 0xDEAD, 0xDEAD};
    // Passes refusal_ as the handler's context, so refusing_handler counts against this test's
    // Refusal.
    return SD87_DeserializeAndReport(container, blob.data(), blob.size(), refusing_handler, &refusal_, &info_);
  }

  void expect_info(ULONG stage, ULONG index, ULONG type) const {
    EXPECT_EQ(info_.stage, stage);
    EXPECT_EQ(info_.record_index, index);
    EXPECT_EQ(info_.record_type, type);
  }

  // The logged messages from the level word on: what follows the prefix's third "| "
  // ("[Corbel] | pid.tid | file:line | ").
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const std::string& line : debug_lines()) {
      size_t start = 0;
      // Each find skips one "| " separator, so "[Corbel] | 12.34 | f.cpp:9 | dbg  | x" gives "dbg
      // | x". A line with fewer than three separators ends with npos and is kept whole.
      for (int field = 0; field < 3 && start != std::string::npos; ++field) {
        start = line.find("| ", start);
        if (start != std::string::npos) start += 2;
      }
      result.push_back(start == std::string::npos ? line : line.substr(start));
    }
    return result;
  }

  Refusal refusal_;
  SD87ErrorInfo info_ = {};
};

TEST_F(Sd87ReportTest, ARefusedBlobGetsItsStageLineThenTheFailureLine) {
  struct Case {
    const char* why;
    ContainerFault fault;
    ULONG refuse_at;
    const char* error_line;
  };
  const Case cases[] = {
      {"checksum off by one bit", ContainerFault::BadChecksum, ~0u,
       "Auth configuration deserialization error info: 3 {0-0}"},
      {"one byte after the last record", ContainerFault::TrailingByte, ~0u,
       "Auth configuration deserialization error info: 20 {2-6}"},
      {"the handler refuses the second record", ContainerFault::None, 1,
       "Auth configuration deserialization error info: 11 {1-1}"},
  };
  // Both levels are needed because the container's line is logged at debug level and the shared
  // failure line at error level.
  common_testing::set_log_mask(LOG_LEVEL_ERR | LOG_LEVEL_DBG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    clear_debug_lines();
    // Each case starts with a fresh count, and the fault cases refuse nothing.
    refusal_ = {0, c.refuse_at};
    EXPECT_EQ(report(SD87_CONTAINER_AUTH_CONFIGURATION, three_records(c.fault)), STATUS_UNSUCCESSFUL);
    // 0xC0000001 is STATUS_UNSUCCESSFUL, the status the failure line names.
    EXPECT_EQ(messages(), (std::vector<std::string>{std::string("dbg  | ") + c.error_line,
                                                    "err  | DeserializeAuthModConfiguration failed: 0xC0000001"}));
  }
  // Holds the last case's count: the handler was never called for the third record.
  EXPECT_EQ(refusal_.seen, 2u);  // nothing after the refused record
}

TEST_F(Sd87ReportTest, EachContainerReportsWithItsOwnErrorLine) {
  struct Line {
    SD87Container container;
    const char* text;
  };
  const Line lines[] = {
      {SD87_CONTAINER_AUTH_CONFIGURATION, "Auth configuration deserialization error info: 2 {0-0}"},
      {SD87_CONTAINER_HTTP_BLOCK_PAGE, "HTTP BPD deserialization error info: 2 {0-0}"},
      {SD87_CONTAINER_URL_LISTS, "URL BWL deserialization error info: 2 {0-0}"},
      {SD87_CONTAINER_IP_LISTS, "IP BWL deserialization error info: 2 {0-0}"},
      {SD87_CONTAINER_IDS_BASES, "IDS bases deserialization error info: 2 {0-0}"},
      {SD87_CONTAINER_PKT_SIGNATURES, "Pkt signatures deserialization error info: 2 {0-0}"},
      {SD87_CONTAINER_TELEMETRY_BASES, "WTM deserialization error info: 2 {0-0}"},
  };
  // With debug level only, each report logs just its container's line, so the subject alone is
  // checked.
  common_testing::set_log_mask(LOG_LEVEL_DBG);
  // One blob with a bad magic serves every container, so only the first words of the line differ.
  const Bytes blob = broken(ContainerBuilder(), ContainerFault::BadMagic);
  for (const Line& line : lines) {
    clear_debug_lines();
    EXPECT_EQ(report(line.container, blob), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(messages(), std::vector<std::string>{std::string("dbg  | ") + line.text});
  }
}

TEST_F(Sd87ReportTest, ASoundBlobIsReportedAsSuccessWithoutALine) {
  // Even with this mask set, a sound blob must log nothing.
  common_testing::set_log_mask(0x3F);
  EXPECT_EQ(report(SD87_CONTAINER_IP_LISTS, three_records()), STATUS_SUCCESS);
  // The error info is copied out on success too, holding the end stage and the last record's index
  // 2 and type 6.
  expect_info(SD87_STAGE_END, 2, 6);
  EXPECT_TRUE(debug_lines().empty());
}

TEST_F(Sd87ReportTest, LinesAreSilentUnderTheMask) {
  // Nothing raises the mask here, yet the caller still receives the failing stage in the error
  // info.
  EXPECT_EQ(report(SD87_CONTAINER_AUTH_CONFIGURATION, broken(ContainerBuilder(), ContainerFault::BadChecksum)),
            STATUS_UNSUCCESSFUL);
  expect_info(SD87_STAGE_CHECKSUM, 0, 0);
  EXPECT_TRUE(debug_lines().empty());
}

}  // namespace
