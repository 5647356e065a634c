/*
 * Asks Corbel's session monitor for its session numbers in two calls, first the size and then the
 * list. It prints the numbers sorted, then reads, prints and releases each session's info
 * snapshot.
 */
#include "sessions.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "corbel/process_monitor.h"
#include "corbel/ts_sessions.h"
#include "km/status.h"
#include "readers/ts_sessions.h"

namespace nphost {

bool report_sessions(const DriverImage& corbel) {
  auto* enumerate = corbel.routine<decltype(TSSessionMon_EnumSessionNums)>("TSSessionMon_EnumSessionNums");
  auto* get_info = corbel.routine<decltype(TSSessionMon_GetSessionInfo)>("TSSessionMon_GetSessionInfo");
  auto* release = corbel.routine<decltype(ProcessMon_ReleaseProcess)>("ProcessMon_ReleaseProcess");

  ULONG64 needed = 0;
  // A null buffer of size 0 asks only for the byte count; both success and STATUS_BUFFER_OVERFLOW
  // carry it.
  NTSTATUS status = enumerate(nullptr, 0, &needed);
  if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW) {
    std::printf("nphost: TSSessionMon_EnumSessionNums failed: 0x%08X\n", static_cast<unsigned>(status));
    return false;
  }
  // needed is in bytes: 12 bytes gives room for 3 sessions.
  std::vector<ULONG> sessions(needed / sizeof(ULONG));
  status = enumerate(sessions.data(), sessions.size() * sizeof(ULONG), &needed);
  if (status != STATUS_SUCCESS) {
    std::printf("nphost: TSSessionMon_EnumSessionNums failed: 0x%08X\n", static_cast<unsigned>(status));
    return false;
  }
  std::sort(sessions.begin(), sessions.end());
  std::string list;
  for (ULONG session : sessions) list += (list.empty() ? "" : ", ") + std::to_string(session);
  std::printf("nphost: terminal sessions: %s\n", list.c_str());

  bool ok = true;
  for (ULONG session : sessions) {
    TSSessionInfo* info = nullptr;
    status = get_info(session, &info);
    // A session whose info fails is skipped with no release, since no snapshot was handed out.
    if (status != STATUS_SUCCESS) {
      std::printf("nphost:   session %lu: TSSessionMon_GetSessionInfo failed: 0x%08X\n",
                  static_cast<unsigned long>(session), static_cast<unsigned>(status));
      ok = false;
      continue;
    }
    const auto reading =
        ts_session_reading::read_session_info(info, kTSSessionInfoFixedSize + std::max<ULONG>(info->variable_size, 4));
    std::printf("nphost:   %s\n", reading.ok() ? ts_session_reading::describe(reading.view).c_str()
                                               : ("snapshot not readable: " + reading.error).c_str());
    ok &= reading.ok();
    // Each snapshot is released once read, whether or not it read back whole.
    release(reinterpret_cast<PVOID*>(&info));
  }
  return ok;
}

}  // namespace nphost
