// What the SMB contexts' tests share: a kernel with the contexts' allocators started as Gatrel's
// order list starts them, the log lines of a test, and the check that no context, list or weak
// reference outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "km/control/pool.h"
#include "testing/common/mem_test_support.h"
#include "testing/smb/contexts.h"
#include "trafficflt/ff_stream.h"

namespace smb_contexts_testing {

// The allocators of the contexts and of what they are built from.
constexpr const char* kContextTags[] = {"tr1c", "tr1s", "tr1t", "tr1f", "tr1r", "tr2c",
                                        "tr2s", "tr2t", "tr2f", "tr2r", "tbWp", "tbol"};

class SmbContextsTest : public mem_testing::MemUtilsTest {
 protected:
  std::vector<const char*> more_items() const override {
    return std::vector<const char*>(std::begin(kContextTags), std::end(kContextTags));
  }
  void SetUp() override {
    MemUtilsTest::SetUp();
    gLogMask = 0x3F;
  }
  void TearDown() override {
    gLogMask = 0;
    km::control::reset_pool_failures();
    for (const char* tag : kContextTags) EXPECT_EQ(live(tag), 0u) << tag;
    MemUtilsTest::TearDown();
  }

  static ULONG tag_of(std::string_view text) {
    ULONG tag = 0;
    for (size_t i = 0; i < 4; ++i) tag |= static_cast<ULONG>(static_cast<UCHAR>(text[i])) << (8 * i);
    return tag;
  }
  // Objects of the allocator that exist now.
  static uint64_t live(const char* tag) {
    const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc(tag));
    return list.TotalAllocates - list.TotalFrees - km::control::pool_stats(tag_of(tag)).failures;
  }
  template <typename Conn>
  static std::string dump(Conn* conn) {
    return smb_testing::dump_contexts(conn);
  }

  size_t count_lines(std::string_view message) const {
    size_t count = 0;
    for (const std::string& line : debug_lines()) count += line.ends_with(message) ? 1 : 0;
    return count;
  }
  // The lines that contain the text.
  size_t count_containing(std::string_view text) const {
    size_t count = 0;
    for (const std::string& line : debug_lines()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // The first line that contains the text, or an empty one.
  std::string line_containing(std::string_view text) const {
    for (const std::string& line : debug_lines()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  }

  FFStream stream_{};
};

}  // namespace smb_contexts_testing
