#include "replay/conversation_table.h"

#include <utility>

namespace nphost::replay {

ConversationTable::ConversationTable(Serves serves, IsPeer is_peer)
    : serves_(std::move(serves)), is_peer_(std::move(is_peer)) {}

std::size_t ConversationTable::open(Transport transport, const RecordedEnd& source, const RecordedEnd& destination,
                                    bool syn) {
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
  conversations_.push_back(conversation);
  ended_.push_back(false);
  return conversations_.size() - 1;
}

FramePlace ConversationTable::place(const captures::ParsedFrame& frame) {
  FramePlace place;
  const bool tcp = frame.tcp.has_value();
  if (!frame.ip || (!tcp && !frame.udp)) {
    const std::optional<captures::Address> source = frame.ip    ? std::optional(frame.ip->source)
                                                    : frame.arp ? std::optional(frame.arp->sender_ip)
                                                                : std::nullopt;
    place.from_host = !source || !is_peer_(*source);
    return place;
  }
  const Transport transport = tcp ? Transport::kTcp : Transport::kUdp;
  const RecordedEnd source{frame.ip->source, tcp ? frame.tcp->source_port : frame.udp->source_port};
  const RecordedEnd destination{frame.ip->destination, tcp ? frame.tcp->destination_port : frame.udp->destination_port};
  const Key key = source < destination ? Key{transport, source, destination} : Key{transport, destination, source};
  const bool syn = tcp && (frame.tcp->flags & (captures::kTcpSyn | captures::kTcpAck)) == captures::kTcpSyn;
  auto found = live_.find(key);
  // A new SYN after an untracked stretch of the same ends starts over, tracked; so does an opening
  // frame after the ends' conversation ended.
  const bool opening = syn || transport == Transport::kUdp;
  if (found != live_.end() && ((syn && !conversations_[found->second].tracked) || (opening && ended_[found->second]))) {
    live_.erase(found);
    found = live_.end();
  }
  if (found == live_.end()) {
    found = live_.emplace(key, open(transport, source, destination, syn)).first;
    place.opens = true;
  }
  place.conversation = found->second;
  const Conversation& conversation = conversations_[found->second];
  place.from_host = conversation.host == source && conversation.peer == destination;
  return place;
}

void ConversationTable::end(std::size_t conversation) { ended_[conversation] = true; }

}  // namespace nphost::replay
