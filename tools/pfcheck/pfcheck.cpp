// pfcheck: a self-check of the stand-in platform on the wall clock, the way host programs run it.
// It loads the registry files it is given, runs a system thread, a periodic timer with its DPC
// and a timed wait through the pump, and stops the kernel, failing on anything left behind.
//
//   pfcheck <registry file>...

#include <cstdio>
#include <exception>
#include <string>

#include "base/registry.h"
#include "base/scheduler.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/km.h"

namespace {

// Shared by the DPC, which counts ticks, and the system thread, which waits for the third one. It
// lives on run_checks' stack, so the timer is cancelled and queued DPCs are flushed before it goes
// away.
struct Ticks {
  KTIMER timer;
  KDPC dpc;
  KEVENT third_tick;
  LONG count = 0;
};

void on_tick(PKDPC, PVOID context, PVOID, PVOID) {
  auto& ticks = *static_cast<Ticks*>(context);
  // Only the third tick sets the event. Being a notification event, it stays set, and later ticks
  // only keep counting.
  if (++ticks.count == 3) KeSetEvent(&ticks.third_tick, 0, FALSE);
}

// The thread's whole body: it ends once the third tick sets the event, which is what the main wait
// below detects.
void wait_for_ticks(PVOID context) {
  auto& ticks = *static_cast<Ticks*>(context);
  KeWaitForSingleObject(&ticks.third_tick, Executive, KernelMode, FALSE, nullptr);
}

bool check(bool ok, const char* what) {
  std::printf("pfcheck: %-48s %s\n", what, ok ? "ok" : "FAILED");
  return ok;
}

bool run_checks() {
  bool ok = true;
  Ticks ticks;
  KeInitializeEvent(&ticks.third_tick, NotificationEvent, FALSE);
  KeInitializeTimer(&ticks.timer);
  KeInitializeDpc(&ticks.dpc, on_tick, &ticks);
  LARGE_INTEGER due;
  // Negative means relative, so the first tick comes after 10 ms, then one every 10 ms, and the
  // third comes at about 30 ms.
  due.QuadPart = -platform::milliseconds(10);
  KeSetTimerEx(&ticks.timer, due, 10, &ticks.dpc);

  HANDLE handle = nullptr;
  ok &= check(NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                              wait_for_ticks, &ticks)),
              "system thread created");
  PVOID thread = nullptr;
  // The reference is taken before the handle is closed so that the thread object can still be
  // waited on.
  ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr);
  ZwClose(handle);
  LARGE_INTEGER timeout;
  timeout.QuadPart = -platform::seconds(10);
  // Waits up to 10 seconds for the thread to end; STATUS_WAIT_0 means it ended, so three ticks
  // came through the DPC.
  ok &= check(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0,
              "periodic timer ticked three times through its DPC");
  ObDereferenceObject(thread);
  // Cancelled and then flushed, so no DPC touches `ticks` after run_checks returns.
  KeCancelTimer(&ticks.timer);
  KeFlushQueuedDpcs();

  ULONGLONG before = KeQueryInterruptTime();
  LARGE_INTEGER interval;
  interval.QuadPart = -platform::milliseconds(20);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  // Interrupt time and platform::milliseconds use the same units, so the delay must have covered
  // at least 20 ms of wall time.
  ok &= check(KeQueryInterruptTime() - before >= static_cast<ULONGLONG>(platform::milliseconds(20)),
              "timed wait on the wall clock");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Loaded before the kernel starts, so the kernel runs with the given values.
    for (int i = 1; i < argc; ++i) platform::registry().load_file(argv[i]);
    std::printf("pfcheck: loaded %d registry file(s)\n", argc - 1);

    km::control::KernelConfig config;
    // Wall-clock mode makes the timer, the timeout and the delay follow real time.
    config.clock.mode = platform::ClockMode::WallClock;
    km::control::start_kernel(config);
    bool ok = run_checks();
    // Each problem the kernel reports on stopping is printed as a failed check.
    for (const std::string& problem : km::control::stop_kernel()) {
      ok = check(false, problem.c_str());
    }
    ok &= check(km::control::describe_pool_leaks().empty(), "no pool block left");
    std::printf("pfcheck: %s\n", ok ? "the platform works" : "the platform is broken");
    return ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pfcheck: %s\n", error.what());
    return 1;
  }
}
