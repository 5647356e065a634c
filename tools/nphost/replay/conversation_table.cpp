#include "replay/conversation_table.h"

#include <utility>

namespace nphost::replay {

ConversationTable::ConversationTable(Serves serves, IsPeer is_peer)
    : serves_(std::move(serves)), is_peer_(std::move(is_peer)) {}

Conversation ConversationTable::conversation_of(Transport transport, const RecordedEnd& source,
                                                const RecordedEnd& destination, bool syn) const {
  Conversation conversation;
  conversation.transport = transport;
  // A TCP SYN or a first datagram names its client: the source. Without an opening the served end
  // is the server, else the end of the higher port, which a client's ephemeral port usually is.
  bool source_is_client = true;
  if (transport == Transport::kTcp && !syn) {
    if (serves_(transport, source.port)) {
      source_is_client = false;
    } else if (!serves_(transport, destination.port)) {
      source_is_client = source.port > destination.port;
    }
  }
  const RecordedEnd& client = source_is_client ? source : destination;
  const RecordedEnd& server = source_is_client ? destination : source;
  // The client is the peer when the host serves the other end's port, or when only the client's
  // address is a peer's (a peer's datagram to a port of the host that serves none).
  conversation.inbound =
      serves_(transport, server.port) || (is_peer_(client.address) && !is_peer_(server.address));
  conversation.host = conversation.inbound ? server : client;
  conversation.peer = conversation.inbound ? client : server;
  conversation.tracked = transport == Transport::kUdp || syn;
  return conversation;
}

std::optional<ConversationTable::Ends> ConversationTable::ends_of(const captures::ParsedFrame& frame) {
  const bool tcp = frame.tcp.has_value();
  if (!frame.ip || (!tcp && !frame.udp)) return std::nullopt;
  const Transport transport = tcp ? Transport::kTcp : Transport::kUdp;
  const RecordedEnd source{frame.ip->source, tcp ? frame.tcp->source_port : frame.udp->source_port};
  const RecordedEnd destination{frame.ip->destination, tcp ? frame.tcp->destination_port : frame.udp->destination_port};
  const Key key = source < destination ? Key{transport, source, destination} : Key{transport, destination, source};
  const bool syn = tcp && (frame.tcp->flags & (captures::kTcpSyn | captures::kTcpAck)) == captures::kTcpSyn;
  return Ends{transport, source, destination, key, syn};
}

std::optional<std::size_t> ConversationTable::live(const Ends& ends) const {
  const auto found = live_.find(ends.key);
  if (found == live_.end()) return std::nullopt;
  // A new SYN after an untracked stretch of the same ends starts over, tracked; so does an opening
  // frame after the ends' conversation ended.
  const bool opening = ends.syn || ends.transport == Transport::kUdp;
  if ((ends.syn && !conversations_[found->second].tracked) || (opening && ended_[found->second])) return std::nullopt;
  return found->second;
}

FramePlace ConversationTable::place(const captures::ParsedFrame& frame) {
  FramePlace place;
  const std::optional<Ends> ends = ends_of(frame);
  if (!ends) {
    place.from_host = from_host_by_address(frame);
    return place;
  }
  std::optional<std::size_t> index = live(*ends);
  if (!index) {
    conversations_.push_back(conversation_of(ends->transport, ends->source, ends->destination, ends->syn));
    ended_.push_back(false);
    index = conversations_.size() - 1;
    live_[ends->key] = *index;
    place.opens = true;
  }
  place.conversation = index;
  const Conversation& conversation = conversations_[*index];
  place.from_host = conversation.host == ends->source && conversation.peer == ends->destination;
  return place;
}

std::optional<Conversation> ConversationTable::peek(const captures::ParsedFrame& frame) const {
  const std::optional<Ends> ends = ends_of(frame);
  if (!ends) return std::nullopt;
  const std::optional<std::size_t> index = live(*ends);
  return index ? conversations_[*index] : conversation_of(ends->transport, ends->source, ends->destination, ends->syn);
}

bool ConversationTable::from_host(const captures::ParsedFrame& frame) const {
  const std::optional<Conversation> conversation = peek(frame);
  if (!conversation) return from_host_by_address(frame);
  const Ends ends = *ends_of(frame);
  return conversation->host == ends.source && conversation->peer == ends.destination;
}

bool ConversationTable::from_host_by_address(const captures::ParsedFrame& frame) const {
  const std::optional<captures::Address> source = frame.ip    ? std::optional(frame.ip->source)
                                                  : frame.arp ? std::optional(frame.arp->sender_ip)
                                                              : std::nullopt;
  return !source || !is_peer_(*source);
}

void ConversationTable::end(std::size_t conversation) { ended_[conversation] = true; }

}  // namespace nphost::replay
