/*
 * Checks that the process and thread identifiers follow Linux's until fixed. A fixed thread
 * identifier holds only on the thread that fixed it, while a fixed process identifier holds on
 * every thread, and passing nullopt brings Linux's identifiers back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "um/control/modules.h"
#include "um/module.h"

namespace um_process_ids_test {

TEST(ProcessIdsTest, RealUnlessFixed) {
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
  um::control::set_current_process_id(4242);
  // Zero is kept as a fixed value, not read as "none".
  um::control::set_current_thread_id(0);
  EXPECT_EQ(GetCurrentProcessId(), 4242u);
  EXPECT_EQ(GetCurrentThreadId(), 0u) << "0 is a fixed identifier too";
  um::control::set_current_process_id(std::nullopt);
  um::control::set_current_thread_id(std::nullopt);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
  EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(gettid()));
}

TEST(ProcessIdsTest, AFixedThreadIdIsTheFixingThreadsAlone) {
  um::control::set_current_thread_id(17);
  um::control::set_current_process_id(4242);
  DWORD other_thread = 0;
  // Starts different from other_thread, so the equality below fails if the thread never ran.
  DWORD other_real = 1;
  DWORD other_process = 0;
  std::thread other([&] {
    other_thread = GetCurrentThreadId();
    other_real = static_cast<DWORD>(gettid());
    other_process = GetCurrentProcessId();
  });
  other.join();
  EXPECT_EQ(other_thread, other_real);
  EXPECT_NE(other_thread, 17u);
  EXPECT_EQ(other_process, 4242u) << "the process identifier is every thread's";
  EXPECT_EQ(GetCurrentThreadId(), 17u);
  // Both fixings outlive the test, so they are undone here.
  um::control::set_current_thread_id(std::nullopt);
  um::control::set_current_process_id(std::nullopt);
}

}  // namespace um_process_ids_test
