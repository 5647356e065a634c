// The withholding of SMB conversations (over port 445's framing or a NetBIOS session on 139): the
// server's captured answers to the requests the drivers absorbed are withheld, whole messages. A
// request counts as absorbed when the server never got it at the stream layer: no message of the
// same SMB2 MessageId and command (SMB1: MID, PID and command) reached it, so a request the drivers
// replaced by one of their own (an ECHO of that MessageId) counts too. The server's answers are
// held until each message is whole; the drivers' own requests have no captured answer to withhold.
// What either side got that is no captured message passed on counts as the drivers' own.
// A conversation whose bytes are not SMB in that framing passes untouched from there on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "replay/withholding.h"

namespace nphost::replay {

// An SMB message's request key: the dialect's marker (1 or 2), the SMB2 MessageId (SMB1: the MID),
// the SMB1 PID (SMB2: 0) and the command.
using SmbMessageKey = std::tuple<std::uint8_t, std::uint64_t, std::uint32_t, std::uint16_t>;

// The session messages of one direction, cut from its bytes as they come: a 4-byte header (type,
// 24-bit big-endian length) and its body.
class SmbMessageCutter {
 public:
  // The whole messages the bytes complete, each with its header; the rest waits.
  std::vector<std::vector<std::uint8_t>> add(std::span<const std::uint8_t> bytes);
  // What waits for the rest of its message.
  std::vector<std::uint8_t> take_rest();
  // A header that no session message has (a type other than a message, a request, an answer or a
  // keep-alive) was seen: the bytes are not SMB.
  bool foreign() const { return foreign_; }

 private:
  std::vector<std::uint8_t> pending_;
  bool foreign_ = false;
};

// The request keys of a session message (each of an SMB2 compound; none for a session request,
// keep-alive or a message too short); nullopt when its body is not SMB.
std::optional<std::vector<SmbMessageKey>> smb_message_keys(std::span<const std::uint8_t> message);

class SmbWithholding final : public Withholding {
 public:
  // host_serves: the host is the conversation's server (it is inbound).
  explicit SmbWithholding(bool host_serves) : host_serves_(host_serves) {}

  std::vector<std::uint8_t> pass(bool from_host, std::span<const std::uint8_t> bytes) override;
  void received(bool by_host, std::span<const std::uint8_t> bytes) override;
  std::vector<std::uint8_t> end(bool from_host) override;
  std::size_t withheld() const override { return withheld_; }
  std::size_t own(bool to_host) const override { return own_[to_host ? 1 : 0]; }

 private:
  using Message = std::vector<std::uint8_t>;
  // The messages' keys into `keys`, or the stream given up when one is not SMB.
  void note(const std::vector<Message>& messages, std::set<SmbMessageKey>* keys);
  // Counts what a side got that is none of the captured messages passed to it.
  void count_own(const std::vector<Message>& got, std::deque<Message>& passed, bool to_host);

  bool host_serves_;
  bool foreign_ = false;
  SmbMessageCutter requests_;   // the client's as captured
  SmbMessageCutter delivered_;  // what the server got
  SmbMessageCutter answers_;    // the server's as captured
  SmbMessageCutter answered_;   // what the client got
  std::set<SmbMessageKey> asked_;
  std::set<SmbMessageKey> got_;
  std::deque<Message> requests_passed_;  // captured, not yet seen at the server, in order
  std::deque<Message> answers_passed_;   // captured and passed, not yet seen at the client, in order
  std::size_t withheld_ = 0;
  std::size_t own_[2] = {0, 0};  // to the peer, to the host
};

// The rule of nphost replay: SMB withholding for every TCP conversation.
std::unique_ptr<Withholding> smb_withholding(const Conversation& conversation);

}  // namespace nphost::replay
