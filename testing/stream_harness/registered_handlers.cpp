/*
 * Owns the scripted handlers a test makes and tracks which of them it registered with the
 * provider, so that unregister_all unregisters exactly those.
 */
#include "testing/stream_harness/registered_handlers.h"

#include <algorithm>

#include "trafficflt/ff_traffic.h"

namespace stream_testing {

ScriptedHandler& RegisteredHandlers::make(const std::string& name, ULONG64 order_key) {
  made_.push_back(std::make_unique<ScriptedHandler>(name, order_key));
  return *made_.back();
}

NTSTATUS RegisteredHandlers::enable(ScriptedHandler& handler) {
  const NTSTATUS status = ff_traffic_handler_register(provider_guid_, handler.descriptor());
  // Only a successful registration is tracked, so a handler that failed to register is never
  // unregistered.
  if (NT_SUCCESS(status)) registered_.push_back(&handler);
  return status;
}

// Drops the handler from the list without unregistering it.
void RegisteredHandlers::forget(ScriptedHandler& handler) { std::erase(registered_, &handler); }

void RegisteredHandlers::unregister_all() {
  for (ScriptedHandler* handler : registered_) ff_traffic_handler_unregister(provider_guid_, handler->descriptor());
  registered_.clear();
}

}  // namespace stream_testing
