// The fixture of the SMB handlers' conversation tests: Corbel with Quillon and an audit file, the
// common library's allocators and those the handler uses started, the policy of the checks
// published; after each test, once the conversation has ended, the check that no object of those
// allocators and no string is left. Header only: the test targets link what it uses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/registry.h"
#include "common/auto_init.h"
#include "common/log.h"
#include "corbel/config.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/quillon_fixture.h"
#include "testing/smb/conversation.h"
#include "testing/smb_policies/policies.h"
#include "testing/trafficflt/item_allocators.h"

namespace smb_testing {

class ConversationTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  // `counted`: the allocators of the handler's contexts and of the items it builds.
  explicit ConversationTest(std::vector<const char*> counted) : counted_(std::move(counted)) {}

  void prepare_system() override {
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", "C:\\audit.log");
  }
  void SetUp() override {
    CorbelWithQuillonTest::SetUp();
    std::vector<const char*> names = mem_testing::kMemUtilsTable;
    names.insert(names.end(), counted_.begin(), counted_.end());
    table_ = mem_testing::registered_table(names);
    ASSERT_EQ(process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
    quillon();
    common_testing::set_log_mask(0x3F);
  }
  void TearDown() override {
    end_conversation();
    common_testing::set_log_mask(0);
    for (const char* tag : counted_) EXPECT_EQ(trafficflt_testing::live_objects(tag), 0u) << tag;
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("tUSn")).live_blocks, texts_before_) << "a string left behind";
    km::control::reset_pool_failures();
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    CorbelWithQuillonTest::TearDown();
  }

  // Releases the handler's connection.
  virtual void end_conversation() = 0;
  // At the conversation's start: the strings that exist before it.
  void count_texts_from_now() { texts_before_ = km::control::pool_stats(km::pool_tag("tUSn")).live_blocks; }

  // The policy of the checks, in force once the call returns.
  void publish(const std::vector<SmbRule>& rules) {
    ASSERT_EQ(publish_policy(smb_policy(rules)), STATUS_SUCCESS);
    run_until_idle();
  }

  // The message went on unchanged, the handler sending nothing itself.
  static void expect_passed(const Heard& heard) {
    EXPECT_EQ(heard.status, STATUS_SUCCESS);
    EXPECT_TRUE(heard.passed);
    EXPECT_TRUE(heard.to_client.empty());
    EXPECT_TRUE(heard.to_server.empty());
  }

 private:
  std::vector<const char*> counted_;
  std::vector<const AutoInitEntry*> table_;
  uint64_t texts_before_ = 0;
};

}  // namespace smb_testing
