/*
 * Compares DrvLogLine's output with exact strings captured through debug_lines, and checks that
 * the LOG_ and TRACE_ macros respect the log mask. The fixture saves the mask in SetUp and
 * restores it in TearDown, so each test can set its own mask without affecting later tests.
 */
#include "common/log.h"

#include <cstdio>
#include <string>

#include "km/irql.h"
#include "km/thread.h"
#include "testing/common/log_mask.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

class LogTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    saved_mask_ = common_testing::log_mask();
  }
  void TearDown() override {
    common_testing::set_log_mask(saved_mask_);
    KernelTest::TearDown();
  }
  // Builds the expected thread field the same way DrvLogLine does: the low 16 bits as four hex
  // digits. Eight bytes hold those four digits and the terminating NUL.
  static std::string thread_number() {
    char text[8];
    std::snprintf(text, sizeof text, "%04X",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()) & 0xFFFF));
    return text;
  }

 private:
  ULONG saved_mask_ = 0;
};

TEST_F(LogTest, LineMatchesTheSystemFormatByteForByte) {
  common_testing::set_log_mask(LOG_LEVEL_WARN);
  KIRQL old_irql;
  // At DISPATCH_LEVEL the mark is '^'. The IRQL is lowered right after the call so the assertions
  // run at the old level.
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  DrvLogLine(LOG_LEVEL_WARN, "/src/drivers/corbel/framework/internal_state.cpp", 42, "value %u of %s", 7u, "mask");
  KeLowerIrql(old_irql);
  ASSERT_EQ(debug_lines().size(), 1u);
  // Host process 1000 is 03E8; the file is cut to its last 20 characters; the line number is
  // padded to four places and the level word to four.
  EXPECT_EQ(debug_lines()[0],
            "[Test] | 03E8." + thread_number() + "^| k/internal_state.cpp:42  | warn | value 7 of mask");
}

TEST_F(LogTest, IrqlMarksAndLevelWords) {
  common_testing::set_log_mask(0x3F);
  struct Case {
    KIRQL irql;
    ULONG level;
    std::string expected_middle;
  };
  for (const Case& c : {Case{PASSIVE_LEVEL, LOG_LEVEL_ERR, " | f.cpp:1   | err  | "},
                        Case{APC_LEVEL, LOG_LEVEL_INFO, "`| f.cpp:1   | info | "},
                        Case{DISPATCH_LEVEL, LOG_LEVEL_DBG2, "^| f.cpp:1   | dbg2 | "},
                        Case{HIGH_LEVEL, LOG_LEVEL_DBG3, "%| f.cpp:1   | dbg3 | "}}) {
    // Cleared so that index 0 holds this case's line only.
    clear_debug_lines();
    KIRQL old_irql;
    KeRaiseIrql(c.irql, &old_irql);
    DrvLogLine(c.level, "f.cpp", 1, "x");
    KeLowerIrql(old_irql);
    ASSERT_EQ(debug_lines().size(), 1u);
    EXPECT_EQ(debug_lines()[0], "[Test] | 03E8." + thread_number() + c.expected_middle + "x");
  }
}

TEST_F(LogTest, MaskedOffLevelsWriteNothing) {
  common_testing::set_log_mask(LOG_LEVEL_ERR);
  LOG_DBG("hidden %d", 1);
  LOG_WARN("hidden");
  LOG_ERR("shown %d", 2);
  LOG_FAILED("ZwOpenKey", 0xC0000034);
  // Only the ERR line and the LOG_FAILED line get through a mask of LOG_LEVEL_ERR, so LOG_FAILED
  // writes at a level that mask lets pass.
  ASSERT_EQ(debug_lines().size(), 2u);
  EXPECT_NE(debug_lines()[0].find("| err  | shown 2"), std::string::npos);
  EXPECT_NE(debug_lines()[1].find("ZwOpenKey failed: 0xC0000034"), std::string::npos);
}

TEST_F(LogTest, TracingNamesTheFunction) {
  common_testing::set_log_mask(LOG_LEVEL_DBG);
  TRACE_ENTER();
  TRACE_LEAVE();
  ASSERT_EQ(debug_lines().size(), 2u);
  // Inside a gtest TEST_F the function is TestBody. "Leaving function" is followed by two spaces
  // so both lines align with "Entering function".
  EXPECT_NE(debug_lines()[0].find("| dbg  | Entering function (TestBody)"), std::string::npos);
  EXPECT_NE(debug_lines()[1].find("| dbg  | Leaving function  (TestBody)"), std::string::npos);
}

}  // namespace
