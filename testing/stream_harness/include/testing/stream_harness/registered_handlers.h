// Scripted handlers a test makes and registers with a provider's GUID (ff_traffic_handler_register):
// each handler lives as long as the table; the ones still registered are taken away by
// unregister_all (before their traffic type goes, so while Gatrel's items run).
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "km/types.h"
#include "testing/stream_harness/scripted_handler.h"

namespace stream_testing {

class RegisteredHandlers {
 public:
  explicit RegisteredHandlers(const GUID* provider_guid) : provider_guid_(provider_guid) {}
  RegisteredHandlers(const RegisteredHandlers&) = delete;
  RegisteredHandlers& operator=(const RegisteredHandlers&) = delete;

  ScriptedHandler& make(const std::string& name, ULONG64 order_key = kFFHandlerOrderKey);
  // The registration's status; the handler counts as registered when it succeeded.
  NTSTATUS enable(ScriptedHandler& handler);
  // The test took it away itself (while streams ran, say): unregister_all leaves it.
  void forget(ScriptedHandler& handler);
  void unregister_all();

  const std::deque<std::unique_ptr<ScriptedHandler>>& made() const { return made_; }

 private:
  const GUID* provider_guid_;
  std::deque<std::unique_ptr<ScriptedHandler>> made_;
  std::vector<ScriptedHandler*> registered_;
};

}  // namespace stream_testing
