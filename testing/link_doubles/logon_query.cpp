#include "testing/link_doubles/logon_query.h"

#include <atomic>

#include "corbel/logon_sessions.h"
#include "km/status.h"

namespace logon_query_double {

namespace {

std::atomic<bool> gFailing{false};
std::atomic<int> gAnswersLeft{0};

}  // namespace

void fail_after(int answered) {
  gAnswersLeft = answered;
  gFailing = true;
}

void answer_all() { gFailing = false; }

// The linker's names for the routine itself and for what its callers reach in its place.
NTSTATUS corbel_query(const SessionIdentity* identity, LogonSessionInfo** info) __asm__(
    "__real_LogonSession_QueryInfo");
NTSTATUS wrapped_query(const SessionIdentity* identity, LogonSessionInfo** info) __asm__(
    "__wrap_LogonSession_QueryInfo");

NTSTATUS wrapped_query(const SessionIdentity* identity, LogonSessionInfo** info) {
  if (!gFailing || gAnswersLeft.fetch_sub(1) > 0) return corbel_query(identity, info);
  *info = nullptr;
  return STATUS_UNSUCCESSFUL;
}

}  // namespace logon_query_double
