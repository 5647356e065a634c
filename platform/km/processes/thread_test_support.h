// For the kernel's tests that start system threads: waiting for one to end.
#pragma once

#include <gtest/gtest.h>

#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"

namespace km::testing_support {

// Waits until the thread behind `handle` has ended, and closes the handle.
inline void join_system_thread(HANDLE handle) {
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
  ObDereferenceObject(thread);
  ZwClose(handle);
}

}  // namespace km::testing_support
