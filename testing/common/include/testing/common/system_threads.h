// Runs a routine on several system threads at once and waits until every one has ended, for the
// tests of containers that several threads use together.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"

namespace common_testing {

// Each thread gets its own context; the routine returns normally or ends with
// PsTerminateSystemThread.
template <typename Context>
void run_system_threads(PKSTART_ROUTINE routine, std::vector<Context>& contexts) {
  std::vector<PVOID> threads;
  for (Context& context : contexts) {
    HANDLE handle;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &context);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status)) break;
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    if (thread != nullptr) threads.push_back(thread);
  }
  for (PVOID thread : threads) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
}

}  // namespace common_testing
