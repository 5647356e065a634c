/*
 * Drives an SMB2 handler over a test stream through talk_ and regroups what the handler injected
 * into whole messages per direction, with their 4-byte frame headers removed. When
 * answer_own_requests has enabled it, client also answers each request the handler sent under its
 * own process ID. It builds each answer from that request's header and passes it back through
 * server. Call answer_own_requests before client for its status and credits to apply.
 */
#include "testing/smb/smb2_conversation.h"

#include "smb2_processing.h"

namespace smb_testing {

namespace {

// Length of the frame header in front of each SMB2 message.
constexpr size_t kFrameHeaderSize = 4;

}  // namespace

Smb2Conversation::Smb2Conversation(SmbTestStream& stream) : stream_(stream), talk_(smb2_handler, stream) {}

void Smb2Conversation::answer_own_requests(bool answer, ULONG status, USHORT credits) {
  answer_ = answer;
  status_ = status;
  credits_ = credits;
}

// A close request gets a close response and any other request a short body, but any nonzero status
// replaces either with an error body.
std::string Smb2Conversation::answer_to(const std::string& own_request, ULONG status, USHORT credits) {
  const smb_messages::Smb2Header asked = smb_messages::smb2_parse_header(own_request);
  std::string body = asked.command == smb_messages::kSmb2Close ? smb_messages::smb2_close_response()
                                                               : smb_messages::smb2_short_body();
  if (status != 0) body = smb_messages::smb2_error_body();
  return smb_messages::smb2_message(smb_messages::smb2_response_header(asked, status, credits), body);
}

// Rebuilds both lists from injected chunks starting at `first`. A lone 4-byte chunk is joined with
// the next chunk of the same direction, treating them as a frame header and its body. Direction 0
// goes to the client, and a chunk shorter than 4 bytes yields an empty message.
Heard Smb2Conversation::joined(Heard heard, size_t first) {
  heard.to_client.clear();
  heard.to_server.clear();
  const std::vector<InjectedChunk>& injected = stream_.injected();
  for (size_t i = first; i < injected.size(); ++i) {
    std::string bytes = injected[i].bytes;
    if (bytes.size() == kFrameHeaderSize && i + 1 < injected.size() && injected[i + 1].in == injected[i].in) {
      bytes += injected[++i].bytes;
    }
    (injected[i].in == 0 ? heard.to_client : heard.to_server)
        .push_back(bytes.size() >= kFrameHeaderSize ? bytes.substr(kFrameHeaderSize) : std::string());
  }
  // Marks every chunk so far as seen.
  injected_seen_ = injected.size();
  return heard;
}

Smb2Heard Smb2Conversation::client(const std::string& message) {
  Smb2Heard heard;
  // Fills only the Heard part; own_answers stays empty unless answering is on.
  static_cast<Heard&>(heard) = joined(talk_.client(message));
  if (!answer_) return heard;
  for (const std::string& sent : heard.to_server) {
    // Requests whose process ID differs are left unanswered.
    if (smb_messages::smb2_parse_header(sent).process_id != kSmb2OwnProcessId) continue;
    heard.own_answers.push_back(server(answer_to(sent, status_, credits_)));
  }
  return heard;
}

}  // namespace smb_testing
