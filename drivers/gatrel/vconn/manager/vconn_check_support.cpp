// The client's callbacks of the connection checks.

#include "vconn_check_support.h"

namespace {

// Handles only the request for the process ID, and only when a client record is set and its filled
// flag is exactly 1. Every other code, or a missing or unfilled record, returns FALSE and leaves
// the callbacks unchanged.
BOOLEAN AnswerClientProcess(ULONG code, AccessCheckCallbacks* callbacks) {
  const auto* client = static_cast<const ConnClientInfo*>(callbacks->prepare_context);
  if (code != AccessCheckFillProcessId || client == nullptr || client->filled != 1) return FALSE;
  callbacks->process_id = client->process_id;
  callbacks->process_ready = 1;
  return TRUE;
}

}  // namespace

AccessCheckCallbacks VconnClientCallbacks(const ConnClientInfo* client) {
  AccessCheckCallbacks callbacks = {};
  callbacks.prepare = AnswerClientProcess;
  // The context slot is non-const, but AnswerClientProcess only reads the record through it.
  callbacks.prepare_context = const_cast<ConnClientInfo*>(client);
  return callbacks;
}
