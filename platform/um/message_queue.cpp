// Thread message queues: one per thread that asked for one, keyed by its thread ID, each with an
// auto-reset event that GetMessageW waits on.

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "sync_objects.h"
#include "um/module.h"
#include "um/synch.h"
#include "um/time.h"
#include "um/winuser.h"

namespace um {
namespace {

// The owning thread holds a queue through tls_queue, and posters hold it after finding it in
// queues(). The shared_ptr keeps it alive for a poster even after the owner has unregistered it.
struct MessageQueue {
  std::mutex mutex;
  std::deque<MSG> messages;  // under mutex
  HANDLE arrived = nullptr;  // set at each post
};

std::mutex queues_mutex;
std::map<DWORD, std::shared_ptr<MessageQueue>>& queues() {
  // The map is never freed, so QueueOwner destructors running at thread or process exit still find
  // it.
  static auto* all = new std::map<DWORD, std::shared_ptr<MessageQueue>>;
  return *all;
}

std::shared_ptr<MessageQueue> find_queue(DWORD thread_id) {
  std::lock_guard lock(queues_mutex);
  const auto found = queues().find(thread_id);
  return found == queues().end() ? nullptr : found->second;
}

// The calling thread's queue goes with the thread.
struct QueueOwner {
  DWORD thread_id = 0;
  std::shared_ptr<MessageQueue> queue;
  // The entry is erased only if it still points at this queue, so a newer queue registered under
  // the same ID stays.
  void forget() {
    if (!queue) return;
    {
      std::lock_guard lock(queues_mutex);
      const auto found = queues().find(thread_id);
      if (found != queues().end() && found->second == queue) queues().erase(found);
    }
    CloseHandle(queue->arrived);
    queue.reset();
  }
  ~QueueOwner() { forget(); }
};
thread_local QueueOwner tls_queue;

MessageQueue& own_queue() {
  const DWORD thread_id = GetCurrentThreadId();
  // A queue made under a different thread ID is replaced and its event closed.
  if (!tls_queue.queue || tls_queue.thread_id != thread_id) {
    auto queue = std::make_shared<MessageQueue>();
    queue->arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::lock_guard lock(queues_mutex);
    // This overwrites any queue an earlier thread left under this ID.
    queues()[thread_id] = queue;
    if (tls_queue.queue) CloseHandle(tls_queue.queue->arrived);
    tls_queue.thread_id = thread_id;
    tls_queue.queue = std::move(queue);
  }
  return *tls_queue.queue;
}

bool in_filter(UINT message, UINT low, UINT high) {
  // A filter of 0,0 takes anything; otherwise both bounds are inclusive, so WM_USER..WM_USER+2
  // takes WM_USER+1 and skips WM_USER+5.
  return (low == 0 && high == 0) || (message >= low && message <= high);
}

// Takes (or copies) the oldest message in the filter.
bool take(MessageQueue& queue, LPMSG message, UINT low, UINT high, bool remove) {
  std::lock_guard lock(queue.mutex);
  for (auto at = queue.messages.begin(); at != queue.messages.end(); ++at) {
    if (!in_filter(at->message, low, high)) continue;
    *message = *at;
    if (remove) queue.messages.erase(at);
    return true;
  }
  return false;
}

bool post(MessageQueue& queue, UINT message, WPARAM wParam, LPARAM lParam) {
  {
    std::lock_guard lock(queue.mutex);
    queue.messages.push_back(MSG{nullptr, message, wParam, lParam, GetTickCount(), {0, 0}});
  }
  // The event is set after the lock is released; a woken reader rescans under the lock, so it
  // finds the new message.
  return SetEvent(queue.arrived) != FALSE;
}

}  // namespace

// This lets a thread drop its queue early; later posts to its ID fail with
// ERROR_INVALID_THREAD_ID.
void forget_message_queue() { tls_queue.forget(); }

}  // namespace um

BOOL PeekMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
  um::enter_stand_in_call();
  if (window != nullptr) return um::fail_with(ERROR_INVALID_WINDOW_HANDLE);
  // The queue is made before message is checked, so even a call with a null message gives the
  // thread a queue.
  um::MessageQueue& queue = um::own_queue();
  if (message == nullptr) return um::fail_with(ERROR_INVALID_PARAMETER);
  return um::take(queue, message, filterMin, filterMax, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
  um::enter_stand_in_call();
  if (window != nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  if (message == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  um::MessageQueue& queue = um::own_queue();
  // Each wake rescans the whole queue; a post outside the filter wakes it too, and it simply waits
  // again.
  while (!um::take(queue, message, filterMin, filterMax, true)) {
    WaitForSingleObject(queue.arrived, INFINITE);
  }
  // WM_QUIT is removed like any message and answered with 0, so message loops end.
  return message->message == WM_QUIT ? 0 : TRUE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  um::enter_stand_in_call();
  const std::shared_ptr<um::MessageQueue> queue = um::find_queue(threadId);
  // Only a thread that has called PeekMessageW, GetMessageW or PostQuitMessage has a queue.
  if (!queue) return um::fail_with(ERROR_INVALID_THREAD_ID);
  return um::post(*queue, message, wParam, lParam) ? TRUE : FALSE;
}

VOID PostQuitMessage(int exitCode) {
  um::enter_stand_in_call();
  um::post(um::own_queue(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

BOOL TranslateMessage(const MSG* /*message*/) { return FALSE; }

LRESULT DispatchMessageW(const MSG* /*message*/) { return 0; }
