/*
 * Prints each message component 1 receives. The constructor builds the quillon peer from Corbel's
 * exports, looked up by name, and registers a handler that prints the message type and size.
 */
#include "component1.h"

#include <cstdio>

namespace nphost {

namespace {

peers::quillon::CorbelRoutines exports_of(const DriverImage& corbel) {
  return peers::quillon::CorbelRoutines::by_name([&](const char* name) { return corbel.routine<void>(name); });
}

}  // namespace

Component1::Component1(const DriverImage& corbel) : quillon_(exports_of(corbel)) {
  quillon_.on_message([](const peers::quillon::ReceivedMessage& message) {
    std::printf("nphost: component 1 received message 0x%08X, %zu bytes\n", message.type, message.bytes.size());
  });
}

}  // namespace nphost
