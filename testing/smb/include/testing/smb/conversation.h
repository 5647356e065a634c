// A conversation runner for the SMB processors' tests: client messages and server answers, each in
// a transport frame of port 445 delivered whole as one chunk, played through a stream handler the
// way the framework delivers them (one frame per call), recording for each step what reached the
// other side (the message itself, unless absorbed) and what the handler sent each side itself.
// The handler's connection is made by the runner and released when it goes.
#pragma once

#include <string>
#include <vector>

#include "km/types.h"
#include "testing/smb/test_stream.h"
#include "trafficflt/ff_stream.h"
#include "trafficflt/ff_traffic.h"

namespace smb_testing {

// What came of one message.
struct Heard {
  NTSTATUS status;     // the data call's
  bool passed;         // the message went on to the other side
  std::vector<std::string> to_client;  // frames the handler sent the client, their SMB messages
  std::vector<std::string> to_server;  // and the server
};

class Conversation {
 public:
  // Connects `handler` over the test stream.
  Conversation(const FFStreamHandler& handler, SmbTestStream& stream);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // An SMB message from the client or from the server, framed.
  Heard client(const std::string& message) { return deliver(message, true); }
  Heard server(const std::string& message) { return deliver(message, false); }
  // A whole frame's payload as it comes, framed (for instance raw data).
  Heard deliver(const std::string& payload, bool from_client);

  // The handler's context of the connection.
  ULONG64 context() const { return context_; }

 private:
  const FFStreamHandler& handler_;
  SmbTestStream& stream_;
  ULONG64 context_ = 0;
};

}  // namespace smb_testing
