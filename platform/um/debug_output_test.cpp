/*
 * Tests OutputDebugStringW against the collection controls: texts are kept in order and handed out
 * once by take_debug_output, dropped while collection is off, and none are lost when threads write
 * at once. The tests expect collection to be on when each one starts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "um/control/debug.h"
#include "um/debug.h"

namespace um_debug_output_test {

using testing_support::UserModeTest;
using Texts = std::vector<std::u16string>;

class DebugOutputTest : public UserModeTest {};

TEST_F(DebugOutputTest, TextsAreKeptInOrderAndTakenOnce) {
  OutputDebugStringW(u"Error writing log file (Can't open)\n");
  // A null pointer is skipped, while an empty string is kept as an empty entry.
  OutputDebugStringW(nullptr);
  OutputDebugStringW(u"");
  OutputDebugStringW(u"second");
  EXPECT_EQ(um::control::take_debug_output(), (Texts{u"Error writing log file (Can't open)\n", u"", u"second"}));
  EXPECT_EQ(um::control::take_debug_output(), Texts{});
}

TEST_F(DebugOutputTest, DroppedWhileNotCollecting) {
  OutputDebugStringW(u"kept until collection stops");
  // Turning collection off also clears what was kept, so the first text is gone too.
  um::control::collect_debug_output(false);
  OutputDebugStringW(u"dropped");
  um::control::collect_debug_output(true);
  OutputDebugStringW(u"kept");
  EXPECT_EQ(um::control::take_debug_output(), Texts{u"kept"});
}

TEST_F(DebugOutputTest, ThreadsWritingAtOnceLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::u16string text(1, static_cast<char16_t>(u'a' + t));
      for (int i = 0; i < kTexts; ++i) OutputDebugStringW(text.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Texts texts = um::control::take_debug_output();
  // 4 threads each writing 200 texts must leave 800 entries; order between threads is not checked,
  // only each letter's count.
  ASSERT_EQ(texts.size(), size_t{kThreads * kTexts});
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), std::u16string(1, static_cast<char16_t>(u'a' + t))), kTexts);
  }
}

}  // namespace um_debug_output_test
