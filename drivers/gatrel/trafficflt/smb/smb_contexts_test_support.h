// What the SMB contexts' tests share: a kernel with the contexts' allocators started as Gatrel's
// order list starts them, the log lines of a test, and the check that no context, list or weak
// reference outlives the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/string_buffers.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/smb/contexts.h"
#include "testing/trafficflt/item_allocators.h"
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
    common_testing::set_log_mask(0x3F);
  }
  void TearDown() override {
    common_testing::set_log_mask(0);
    km::control::reset_pool_failures();
    for (const char* tag : kContextTags) EXPECT_EQ(live(tag), 0u) << tag;
    MemUtilsTest::TearDown();
  }

  static ULONG tag_of(std::string_view text) { return trafficflt_testing::tag_of(text); }
  static uint64_t live(const char* tag) { return trafficflt_testing::live_objects(tag); }
  template <typename Conn>
  static std::string dump(Conn* conn) {
    return smb_testing::dump_contexts(conn);
  }

  // A tree's path and a file's name of their own, each with its share or pipe name pointing into it. The sizes
  // pass 4096 bytes, so the buffers come from the pool, where "tUSn" counts them.
  static void give_texts(UNICODE_STRING* path, UNICODE_STRING* share, UNICODE_STRING* name, UNICODE_STRING* pipe) {
    ASSERT_EQ(ustr_init_alloc_n(path, 5000), STATUS_SUCCESS);
    ASSERT_EQ(ustr_init_alloc_n(name, 6000), STATUS_SUCCESS);
    *share = *path;
    *pipe = *name;
    EXPECT_EQ(live_texts(), 2u);
  }
  static uint64_t live_texts() { return km::control::pool_stats(tag_of("tUSn")).live_blocks; }

  // One context of each kind (connection, session, tree, file, request) that an attempt created;
  // kUnmade where it never got so far.
  using Made = std::array<PVOID, 5>;
  static inline PVOID const kUnmade = reinterpret_cast<PVOID>(0x1);

  // Makes the n-th allocation of each tag fail, n = 1 to 4, while `attempt` creates and registers
  // one context of each kind. A round that failed answers STATUS_INSUFFICIENT_RESOURCES with the
  // failing creation's output cleared; one that did not succeeds. `check` sees each round before
  // the contexts made are released; `reset` restores the starting state after a round that did
  // not fail. Each tag must fail in some round.
  static void fail_each_allocation(std::initializer_list<const char*> tags,
                                   const std::function<NTSTATUS(Made&)>& attempt,
                                   const std::function<void(bool failed)>& check, const std::function<void()>& reset) {
    for (const char* tag : tags) {
      int failed_rounds = 0;
      for (uint64_t n = 1; n <= 4; ++n) {
        SCOPED_TRACE(std::string(tag) + " #" + std::to_string(n));
        const uint64_t failures_before = km::control::pool_stats(tag_of(tag)).failures;
        km::control::fail_nth_allocation(tag_of(tag), n);
        Made made;
        made.fill(kUnmade);
        const NTSTATUS status = attempt(made);
        km::control::fail_nth_allocation(tag_of(tag), 0);
        const bool failed = km::control::pool_stats(tag_of(tag)).failures != failures_before;
        failed_rounds += failed ? 1 : 0;
        EXPECT_EQ(status, failed ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS);
        EXPECT_EQ(std::count(made.begin(), made.end(), nullptr), failed ? 1 : 0)
            << "the failing creation hands out nothing; those after it never ran";
        check(failed);
        for (PVOID ctx : made) {
          if (ctx != kUnmade) obj_release(ctx);
        }
        if (!failed) reset();
      }
      EXPECT_GT(failed_rounds, 0) << tag;
    }
  }

  size_t count_lines(std::string_view message) const {
    return corbel_testing::count_lines_ending(debug_lines(), message);
  }
  // The lines that contain the text.
  size_t count_containing(std::string_view text) const {
    return corbel_testing::count_lines_containing(debug_lines(), text);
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
