// A function run on a system thread of its own while the test goes on, for tests where one thread
// must block in the code under test while another acts: the test moves virtual time or sets
// events, looks at finished(), and join() waits for the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <utility>

#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"

namespace testing_support {

class BackgroundThread {
 public:
  explicit BackgroundThread(std::function<void()> body) : body_(std::move(body)) {
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, run, this);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) return;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread_, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
  }
  ~BackgroundThread() { join(); }
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  bool finished() const { return finished_; }

  void join() {
    if (thread_ == nullptr) return;
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
  }

 private:
  static VOID run(PVOID context) {
    auto* self = static_cast<BackgroundThread*>(context);
    self->body_();
    self->finished_ = true;
  }

  std::function<void()> body_;
  PVOID thread_ = nullptr;
  std::atomic<bool> finished_{false};
};

}  // namespace testing_support
