// The replay's frames of no tracked conversation, and those kept at the MAC layer. See
// capture_replay.h.

#include "capture_replay.h"
#include "output/report.h"

namespace nphost::replaying {

std::vector<UINT8> CaptureReplay::rewritten(const captures::ParsedFrame& frame, const captures::Readdressing& how) {
  std::string fault;
  std::optional<std::vector<UINT8>> bytes = captures::readdress(frame, how, &fault);
  if (bytes) return std::move(*bytes);
  ++not_rewritten_;
  return {frame.bytes.begin(), frame.bytes.end()};
}

NET_IFINDEX CaptureReplay::first_nic() const { return host_.nics.front().index; }

void CaptureReplay::pass_untracked(const captures::ParsedFrame& frame, const replay::FramePlace& place) {
  std::optional<captures::Address> source;
  std::optional<captures::Address> destination;
  if (frame.ip) {
    source = frame.ip->source;
    destination = frame.ip->destination;
  } else if (frame.arp) {
    source = frame.arp->sender_ip;
    destination = frame.arp->target_ip;
  }
  const HostNic* nic = source ? host_.nic_for(family_of(*source)) : nullptr;
  const HostPeer* peer = source ? host_.peer(simulated(place.from_host ? *destination : *source)) : nullptr;
  if (nic == nullptr || peer == nullptr) {
    ++not_rewritten_;
    pass_mac_layer({frame.bytes.begin(), frame.bytes.end()}, place.from_host, nic ? nic->index : first_nic());
    return;
  }
  captures::Readdressing how{{captured(*nic->address(family_of(*source))), nic->mac},
                             {captured(peer->address), peer->mac},
                             std::nullopt,
                             place.from_host,
                             std::nullopt};
  // The first MAC a peer's address speaks ARP from stands for the peer; ARP from that address
  // with another MAC is another station's claim to it, and keeps that MAC.
  if (frame.arp && !place.from_host) {
    const auto [station, first] = arp_stations_.emplace(frame.arp->sender_ip, frame.arp->sender_mac);
    how.keep_source_mac = !first && station->second != frame.arp->sender_mac;
  }
  if (place.conversation) {
    const replay::Conversation& conversation = table_.conversation(*place.conversation);
    const hostsim::Protocol protocol = protocol_of(conversation.transport);
    const UINT16 server = conversation.inbound ? conversation.host.port : conversation.peer.port;
    const UINT16 mapped = host_.mapped(protocol, server);
    if (mapped != server) {
      (conversation.inbound ? how.port_map : how.peer_port_map) = std::pair<UINT16, UINT16>{server, mapped};
    }
  }
  pass_mac_layer(rewritten(frame, how), place.from_host, nic->index);
}

void CaptureReplay::pass_mac_layer(std::vector<UINT8> bytes, bool from_host, NET_IFINDEX nic) {
  if (bytes.empty()) return;
  const hostsim::FrameBatch batch = frame_batch(nic, std::move(bytes));
  if (from_host) {
    simulator_->send_frames(batch);
  } else {
    simulator_->receive_frames(batch);
  }
}

void CaptureReplay::log_frames(const hostsim::FrameRecord& record) {
  lists_.add(record.injected                                ? replay::ListFate::kInjected
             : record.fate == hostsim::FrameFate::kAbsorbed ? replay::ListFate::kAbsorbed
             : record.fate == hostsim::FrameFate::kBlocked  ? replay::ListFate::kBlocked
                                                            : replay::ListFate::kPassed,
             record.frames.size());
  if (record.fate != hostsim::FrameFate::kStack && record.fate != hostsim::FrameFate::kWire) return;
  if (record.injected && record.fate == hostsim::FrameFate::kStack) injected_to_stack_ += record.frames.size();
  const UINT64 time_ns = clock_ ? clock_->now_ns() : 0;
  for (const std::vector<UCHAR>& frame : record.frames) {
    if (rebuilt(frame)) continue;
    outputs_.add(record.fate == hostsim::FrameFate::kStack ? replay::Output::kStack : replay::Output::kWire, time_ns,
                 frame);
  }
}

bool CaptureReplay::rebuilt(std::span<const UINT8> bytes) {
  const std::optional<captures::ParsedFrame> frame = captures::parse_frame(captures::LinkType::kEthernet, bytes);
  if (!frame || !frame->tcp || (frame->tcp->flags & captures::kTcpSyn) != 0) return false;
  const Tuple forward{frame->ip->source, frame->tcp->source_port, frame->ip->destination, frame->tcp->destination_port};
  const Tuple backward{frame->ip->destination, frame->tcp->destination_port, frame->ip->source,
                       frame->tcp->source_port};
  std::lock_guard lock(tracked_mutex_);
  return tracked_tuples_.contains(forward) || tracked_tuples_.contains(backward);
}

}  // namespace nphost::replaying
