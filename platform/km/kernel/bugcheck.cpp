// Bug checks stop the process with the fault named in words, where Windows would stop the machine.

#include "km/bugcheck.h"

#include <cstdio>
#include <cstdlib>

#include "base/scheduler.h"

namespace km {

// Writes the stop code, the four parameters, the text and the scheduler's thread list to stderr in
// one call, then aborts.
[[noreturn]] void bugcheck(ULONG code, const char* what, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  std::fprintf(stderr,
               "*** STOP: 0x%08X (0x%016llX, 0x%016llX, 0x%016llX, 0x%016llX)\n"
               "*** bug check: %s\n%s",
               code, static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
               static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4), what,
               platform::scheduler().describe_threads().c_str());
  // std::abort need not flush stdio streams, so the report is flushed first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace km

extern "C" {

VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  km::bugcheck(code, "KeBugCheckEx called", p1, p2, p3, p4);
}

// The parameters not given here take bugcheck's defaults from its declaration.
VOID KeBugCheck(ULONG code) { km::bugcheck(code, "KeBugCheck called"); }

VOID RtlFailFast(ULONG code) {
  char what[64];
  // snprintf truncates the text to 63 characters. The same code is also passed as the first stop
  // parameter.
  std::snprintf(what, sizeof what, "fast fail (FAST_FAIL code %u)", code);
  km::bugcheck(KERNEL_SECURITY_CHECK_FAILURE, what, code);
}

}  // extern "C"
