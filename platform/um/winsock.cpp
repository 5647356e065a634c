/*
 * Keeps Winsock's startup bookkeeping. WSAStartup fills the caller's WSADATA, settles on a version
 * no higher than 2.2 and counts each successful start in a process-wide atomic. WSACleanup gives
 * back one start and fails when none are left. The count is exposed through control for tests, and
 * the error calls map onto the thread's last error.
 */
#include "um/winsock.h"

#include <atomic>
#include <cstring>

#include "um/control/winsock.h"
#include "um/last_error.h"

namespace um {
namespace {

// Returned from a function-local static so that it is initialized on first use, whichever caller
// comes first.
std::atomic<unsigned>& winsock_starts() {
  static std::atomic<unsigned> starts{0};
  return starts;
}

constexpr WORD kHighestVersion = MAKEWORD(2, 2);

// A version's order: major first.
constexpr unsigned version_order(WORD version) { return (version & 0xFFu) << 8 | version >> 8; }

}  // namespace

namespace control {

unsigned winsock_start_count() { return winsock_starts().load(); }

}  // namespace control
}  // namespace um

extern "C" {

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (data == nullptr) return WSAEFAULT;
  std::memset(data, 0, sizeof(*data));
  data->wHighVersion = um::kHighestVersion;
  // Ordered with the major byte high: MAKEWORD(3,0) orders as 0x0300, which exceeds 0x0202, and so
  // answers 2.2, while MAKEWORD(1,1) is answered as asked.
  data->wVersion = um::version_order(versionRequested) > um::version_order(um::kHighestVersion) ? um::kHighestVersion
                                                                                                : versionRequested;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  // The data is filled even on refusal, but a refused start is not counted.
  if ((versionRequested & 0xFF) == 0) return WSAVERNOTSUPPORTED;
  ++um::winsock_starts();
  return 0;
}

int WSACleanup() {
  unsigned starts = um::winsock_starts().load();
  // The compare-exchange loop reloads `starts` on failure, so concurrent cleanups never take the
  // count below zero.
  do {
    if (starts == 0) {
      SetLastError(WSANOTINITIALISED);
      return SOCKET_ERROR;
    }
  } while (!um::winsock_starts().compare_exchange_weak(starts, starts - 1));
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

}  // extern "C"
