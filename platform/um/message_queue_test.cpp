/*
 * Checks thread message queues on their own thread and across threads. Posting works only once the
 * receiving thread has made a queue with its first PeekMessageW. Messages come out oldest first
 * within a filter. WM_QUIT makes GetMessageW answer 0, while a window handle or a null message
 * gives -1. A thread's queue goes away when the thread ends.
 */
#include <gtest/gtest.h>

#include "testing/um/user_mode_fixture.h"
#include "um/last_error.h"
#include "um/module.h"
#include "um/synch.h"
#include "um/winuser.h"

namespace message_queue_test {

using testing_support::UserModeTest;

class MessageQueueTest : public UserModeTest {};

// A thread that made its queue, waits for messages and records them until WM_QUIT.
struct Receiver {
  // Manual-reset, so it stays set after its single SetEvent.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD thread_id = 0;
  std::vector<UINT> received;
  // -2 shows that GetMessageW never returned; afterwards it is 0 after WM_QUIT or -1 on failure.
  BOOL last = -2;
};

unsigned Receive(void* argument) {
  auto& receiver = *static_cast<Receiver*>(argument);
  MSG message;
  // Peeking with PM_NOREMOVE makes the queue before the ID is published; a post made any earlier
  // would fail with ERROR_INVALID_THREAD_ID.
  PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  receiver.thread_id = GetCurrentThreadId();
  SetEvent(receiver.ready);
  while ((receiver.last = GetMessageW(&message, nullptr, 0, 0)) > 0) receiver.received.push_back(message.message);
  return 0;
}

TEST_F(MessageQueueTest, PostingToAThreadWithoutAQueueFails) {
  Receiver receiver;
  const HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Receive, &receiver, 0, nullptr));
  // The test's own thread has made no queue.
  EXPECT_FALSE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  WaitForSingleObject(receiver.ready, INFINITE);
  EXPECT_TRUE(PostThreadMessageW(receiver.thread_id, WM_USER + 1, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(receiver.thread_id, WM_USER + 2, 0, 0));
  // WM_QUIT is posted directly because PostQuitMessage would post to the test thread's own queue.
  EXPECT_TRUE(PostThreadMessageW(receiver.thread_id, WM_QUIT, 0, 0));
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(receiver.ready);
  EXPECT_EQ(receiver.received, (std::vector<UINT>{WM_USER + 1, WM_USER + 2}));
  EXPECT_EQ(receiver.last, 0);
  // The queue went with the thread.
  EXPECT_FALSE(PostThreadMessageW(receiver.thread_id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

struct PeekCase {
  const char* name;
  UINT filter_min;
  UINT filter_max;
  UINT remove;
  BOOL found;
  UINT message;
  size_t left;  // messages still queued: counted by draining with PM_REMOVE
};

class PeekMessageTest : public UserModeTest, public ::testing::WithParamInterface<PeekCase> {};

TEST_P(PeekMessageTest, TakesTheOldestInTheFilter) {
  const PeekCase& c = GetParam();
  MSG message{};
  EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE));  // makes the queue: empty
  // WM_USER+5 is posted first and is the oldest, so taking WM_USER+1 shows that a filter passes
  // over an older message.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 1, 2));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 3, 4));
  EXPECT_EQ(PeekMessageW(&message, nullptr, c.filter_min, c.filter_max, c.remove), c.found);
  if (c.found) {
    EXPECT_EQ(message.message, c.message);
  }
  // Draining with PM_REMOVE counts what the peek left: one of the two when it removed a message,
  // both when it did not.
  size_t left = 0;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ++left;
  EXPECT_EQ(left, c.left);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeekMessageTest,
    ::testing::Values(PeekCase{"AnyRemoved", 0, 0, PM_REMOVE, TRUE, WM_USER + 5, 1},
                      PeekCase{"AnyKept", 0, 0, PM_NOREMOVE, TRUE, WM_USER + 5, 2},
                      PeekCase{"FilterSkipsTheOlder", WM_USER, WM_USER + 2, PM_REMOVE, TRUE, WM_USER + 1, 1},
                      PeekCase{"NothingInTheFilter", WM_USER + 6, WM_USER + 9, PM_REMOVE, FALSE, 0, 2}),
    [](const ::testing::TestParamInfo<PeekCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(MessageQueueTest, GetMessageAnswersZeroForQuitAndFailsForAWindow) {
  MSG message{};
  // The exit code travels in wParam, 7 here.
  PostQuitMessage(7);
  EXPECT_EQ(GetMessageW(&message, nullptr, 0, 0), 0);
  EXPECT_EQ(message.message, WM_QUIT);
  EXPECT_EQ(message.wParam, 7u);
  // Both failures return -1 at once, without waiting on the now empty queue.
  EXPECT_EQ(GetMessageW(&message, reinterpret_cast<HWND>(uintptr_t{1}), 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(TranslateMessage(&message));
  EXPECT_EQ(DispatchMessageW(&message), 0);
}

}  // namespace message_queue_test
