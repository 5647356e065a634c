// A waiting file lock made visible to a test, without sleeps: while a LockWaitSignal lives, a
// thread that finds the range it locks held by another handle (um/file_lock.h) writes a byte to a
// pipe just before it waits, and WaitForWaiter() reads it. A child forked meanwhile keeps the hook
// and writes to the same pipe, so the parent learns when the child waits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "um/control/file_lock.h"

namespace testing_support {

class LockWaitSignal {
 public:
  LockWaitSignal() {
    EXPECT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    um::control::set_lock_wait_hook([this] {
      const char byte = 'w';
      (void)!::write(pipe_[1], &byte, 1);
    });
  }
  ~LockWaitSignal() {
    um::control::set_lock_wait_hook({});
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  LockWaitSignal(const LockWaitSignal&) = delete;
  LockWaitSignal& operator=(const LockWaitSignal&) = delete;

  // Returns once a locker has found its range held (at once when one did already).
  bool WaitForWaiter() {
    char byte = 0;
    return ::read(pipe_[0], &byte, 1) == 1;
  }

 private:
  int pipe_[2] = {-1, -1};
};

}  // namespace testing_support
