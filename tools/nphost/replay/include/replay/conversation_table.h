// The conversations of a capture: each frame's TCP or UDP pair of ends, which end is the protected
// host's, and whether the replay tracks the conversation through the host's transport or passes
// its frames at the MAC layer only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "captures/frame.h"

namespace nphost::replay {

enum class Transport : std::uint8_t { kTcp = 6, kUdp = 17 };

// One end of a recorded conversation.
struct RecordedEnd {
  captures::Address address;
  std::uint16_t port = 0;
  auto operator<=>(const RecordedEnd&) const = default;
};

// A conversation of the capture: the host's end and the peer's as recorded.
struct Conversation {
  Transport transport = Transport::kTcp;
  RecordedEnd host;
  RecordedEnd peer;
  bool inbound = false;  // the peer opened it (the host serves its port, or only the client is a peer)
  // Tracked: TCP from its SYN, UDP from its first datagram, through the host's transport; else
  // (TCP whose opening the capture lacks) its frames pass the MAC layer only.
  bool tracked = false;
};

// Where a frame belongs.
struct FramePlace {
  std::optional<std::size_t> conversation;  // none: no TCP or UDP (ARP, neighbour messages, others)
  bool from_host = false;                   // the frame leaves the protected host
  bool opens = false;                       // it opened its conversation
};

class ConversationTable {
 public:
  // Whether the host serves the recorded port of that transport.
  using Serves = std::function<bool(Transport, std::uint16_t)>;
  // Whether the recorded address is a peer's: a frame without TCP or UDP from it comes in.
  using IsPeer = std::function<bool(const captures::Address&)>;
  ConversationTable(Serves serves, IsPeer is_peer);

  // The frame's place, a new conversation made for a pair of ends not seen before, and for one whose
  // last conversation ended when the frame opens one (a TCP SYN, any UDP datagram).
  FramePlace place(const captures::ParsedFrame& frame);
  // The conversation the frame would be placed in, found or as it would open, changing nothing;
  // nullopt for a frame of no TCP or UDP.
  std::optional<Conversation> peek(const captures::ParsedFrame& frame) const;
  // Whether the frame leaves the protected host, as place() would answer, changing nothing.
  bool from_host(const captures::ParsedFrame& frame) const;
  // The conversation ended: frames of its ends that open no other (a last ACK) still belong to it.
  void end(std::size_t conversation);

  const Conversation& conversation(std::size_t index) const { return conversations_[index]; }
  std::size_t size() const { return conversations_.size(); }

 private:
  using Key = std::tuple<Transport, RecordedEnd, RecordedEnd>;  // the lower end first
  // What place() reads of a TCP or UDP frame.
  struct Ends {
    Transport transport;
    RecordedEnd source;
    RecordedEnd destination;
    Key key;
    bool syn;
  };
  static std::optional<Ends> ends_of(const captures::ParsedFrame& frame);
  // The live conversation the frame's ends keep, unless the frame opens another.
  std::optional<std::size_t> live(const Ends& ends) const;
  // A frame of no TCP or UDP comes in from a peer's address, and leaves the host otherwise.
  bool from_host_by_address(const captures::ParsedFrame& frame) const;
  Conversation conversation_of(Transport transport, const RecordedEnd& source, const RecordedEnd& destination,
                               bool syn) const;

  Serves serves_;
  IsPeer is_peer_;
  std::vector<Conversation> conversations_;
  std::vector<bool> ended_;          // by conversation
  std::map<Key, std::size_t> live_;  // the conversation of each pair of ends, until it ends
};

}  // namespace nphost::replay
