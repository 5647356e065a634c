// The conversation runner speaking SMB2: client requests and server answers played through
// smb2_handler (see conversation.h), with the server answering the proxy's own requests as the
// test scripts it, right after the message that made the proxy send them. For each message it
// records what reached each side (a frame injected as its transport header and then its message,
// as a rebuilt compound is, counts as one message) and what came of each scripted answer.
#pragma once

#include <string>
#include <vector>

#include "km/types.h"
#include "smb2_contexts.h"
#include "smb_messages/smb2_builder.h"
#include "testing/smb/conversation.h"
#include "testing/smb/test_stream.h"

namespace smb_testing {

// What came of one message and of the server's answers to the own requests it caused, in the
// order the proxy sent them.
struct Smb2Heard : Heard {
  std::vector<Heard> own_answers;
};

class Smb2Conversation {
 public:
  explicit Smb2Conversation(SmbTestStream& stream);

  // A client message; each own request the handler sends the server is answered as scripted.
  Smb2Heard client(const std::string& message);
  // A server message.
  Heard server(const std::string& message) { return joined(talk_.server(message)); }

  // The script of the server's answers to own requests: from now on each is answered (or, with
  // `answer` false, left unanswered) with `status` and `credits` granted.
  void answer_own_requests(bool answer, ULONG status = 0, USHORT credits = 1);

  // The server's answer to an own request: its header turned round and the command's body.
  static std::string answer_to(const std::string& own_request, ULONG status, USHORT credits);

  Smb2ConnCtx* conn() const { return reinterpret_cast<Smb2ConnCtx*>(talk_.context()); }

 private:
  // The heard message with what the handler injected since `first` regrouped into messages.
  Heard joined(Heard heard, size_t first);
  Heard joined(Heard heard) { return joined(std::move(heard), injected_seen_); }

  SmbTestStream& stream_;
  Conversation talk_;
  size_t injected_seen_ = 0;
  bool answer_ = true;
  ULONG status_ = 0;
  USHORT credits_ = 1;
};

}  // namespace smb_testing
