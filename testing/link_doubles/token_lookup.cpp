#include "testing/link_doubles/token_lookup.h"

#include <atomic>

#include "corbel/access_tokens.h"
#include "km/status.h"

namespace token_lookup_double {

namespace {

std::atomic<NTSTATUS> gFailure{STATUS_SUCCESS};

}  // namespace

void fail_with(NTSTATUS status) { gFailure = status; }

void answer_all() { gFailure = STATUS_SUCCESS; }

// The linker's names for the routine itself and for what its callers reach in its place.
NTSTATUS corbel_lookup(ULONG64 id, const AccessTokenRecord** record,
                       AccessToken** token) __asm__("__real_LookupAccessTokenByID");
NTSTATUS wrapped_lookup(ULONG64 id, const AccessTokenRecord** record,
                        AccessToken** token) __asm__("__wrap_LookupAccessTokenByID");

NTSTATUS wrapped_lookup(ULONG64 id, const AccessTokenRecord** record, AccessToken** token) {
  const NTSTATUS failure = gFailure;
  if (failure == STATUS_SUCCESS) return corbel_lookup(id, record, token);
  *record = nullptr;
  *token = nullptr;
  return failure;
}

}  // namespace token_lookup_double
