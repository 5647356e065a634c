// The replay's frames of no tracked conversation, and those kept at the MAC layer. See
// capture_replay.h.

#include "capture_replay.h"
#include "output/report.h"

namespace nphost::replaying {

// Readdresses the frame as `how` says; when readdressing fails, the fault text is dropped,
// not_rewritten_ counts the frame, and the captured bytes are returned unchanged, so the frame
// still passes in its captured form.
std::vector<UINT8> CaptureReplay::rewritten(const captures::ParsedFrame& frame, const captures::Readdressing& how) {
  std::string fault;
  std::optional<std::vector<UINT8>> bytes = captures::readdress(frame, how, &fault);
  if (bytes) return std::move(*bytes);
  ++not_rewritten_;
  return {frame.bytes.begin(), frame.bytes.end()};
}

// Uses front(), so the host needs at least one NIC; the preparation refuses a host description
// with no nic line.
NET_IFINDEX CaptureReplay::first_nic() const { return host_.nics.front().index; }

// When the frame's place names a conversation, its table entry is passed along so that a mapped
// server port is rewritten too; the result goes to the MAC layer in the frame's own direction.
void CaptureReplay::pass_untracked(const captures::ParsedFrame& frame, const replay::FramePlace& place) {
  const Passing passing = untracked_passing(frame, place.from_host,
                                            place.conversation ? &table_.conversation(*place.conversation) : nullptr);
  pass_mac_layer(passing.bytes, place.from_host, passing.nic);
}

CaptureReplay::Passing CaptureReplay::untracked_passing(const captures::ParsedFrame& frame, bool from_host,
                                                        const replay::Conversation* conversation) {
  // IP frames give their header's addresses and ARP frames give their sender and target IPs; any
  // other frame has no source, so it gets neither NIC nor peer and passes unchanged on the first
  // NIC.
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
  // The peer is looked up by the far end: the destination of a frame the host sends, or the source
  // of one it receives. Both addresses are always set together, so dereferencing destination here
  // is sound when source is set.
  const HostPeer* peer = source ? host_.peer(simulated(from_host ? *destination : *source)) : nullptr;
  // No NIC for the address family or no simulated peer for the far address: the captured bytes
  // pass as they are, on the family's NIC when there is one, or else on the first NIC.
  if (nic == nullptr || peer == nullptr) {
    ++not_rewritten_;
    return {{frame.bytes.begin(), frame.bytes.end()}, nic ? nic->index : first_nic()};
  }
  // The host side takes the NIC's address of the frame's family and its MAC, and the peer side
  // takes the peer's address and MAC. The port maps start empty and are filled below only when the
  // host maps the server port.
  captures::Readdressing how{{captured(*nic->address(family_of(*source))), nic->mac},
                             {captured(peer->address), peer->mac},
                             std::nullopt,
                             from_host,
                             std::nullopt};
  // The first MAC a peer's address speaks ARP from stands for the peer; ARP from that address
  // with another MAC is another station's claim to it, and keeps that MAC.
  if (frame.arp && !from_host) {
    const auto [station, first] = arp_stations_.emplace(frame.arp->sender_ip, frame.arp->sender_mac);
    // The first sighting, or a repeat with the first MAC, is rewritten to the peer's MAC.
    how.keep_source_mac = !first && station->second != frame.arp->sender_mac;
  }
  if (conversation != nullptr) {
    const hostsim::Protocol protocol = protocol_of(conversation->transport);
    // The server port is the host's port for an inbound conversation and the peer's port for an
    // outbound one. For example, with the host mapping TCP 445 to 8445, an inbound conversation to
    // 445 gets port_map {445, 8445}.
    const UINT16 server = conversation->inbound ? conversation->host.port : conversation->peer.port;
    const UINT16 mapped = host_.mapped(protocol, server);
    if (mapped != server) {
      (conversation->inbound ? how.port_map : how.peer_port_map) = std::pair<UINT16, UINT16>{server, mapped};
    }
  }
  return {rewritten(frame, how), nic->index};
}

// An empty frame is not handed to the simulator; a frame from the host goes out through
// send_frames and any other frame comes in through receive_frames.
void CaptureReplay::pass_mac_layer(std::vector<UINT8> bytes, bool from_host, NET_IFINDEX nic) {
  if (bytes.empty()) return;
  const hostsim::FrameBatch batch = frame_batch(nic, std::move(bytes));
  if (from_host) {
    simulator_->send_frames(batch);
  } else {
    simulator_->receive_frames(batch);
  }
}

// Injection is checked before the fate, so an injected frame counts as injected whatever its fate;
// stack and wire frames count as passed.
void CaptureReplay::log_frames(const hostsim::FrameRecord& record) {
  lists_.add(record.injected                                ? replay::ListFate::kInjected
             : record.fate == hostsim::FrameFate::kAbsorbed ? replay::ListFate::kAbsorbed
             : record.fate == hostsim::FrameFate::kBlocked  ? replay::ListFate::kBlocked
                                                            : replay::ListFate::kPassed,
             record.frames.size());
  // Only frames that reached the stack or the wire are written out. When there is no clock, they
  // are stamped with time 0.
  if (record.fate != hostsim::FrameFate::kStack && record.fate != hostsim::FrameFate::kWire) return;
  if (record.injected && record.fate == hostsim::FrameFate::kStack) injected_to_stack_ += record.frames.size();
  const UINT64 time_ns = clock_ ? clock_->now_ns() : 0;
  const replay::Output output =
      record.fate == hostsim::FrameFate::kStack ? replay::Output::kStack : replay::Output::kWire;
  for (const std::vector<UCHAR>& bytes : record.frames) {
    const std::optional<captures::ParsedFrame> frame = captures::parse_frame(captures::LinkType::kEthernet, bytes);
    const bool is_rebuilt = frame && rebuilt(*frame);
    const std::optional<replay::DatagramKey> fragment = frame ? replay::fragment_key(*frame) : std::nullopt;
    // Fragments that reach the stack are kept under fragments_mutex_, and stack_news_ is
    // signalled. TCP fragments are held in tcp_fragments_ instead of the outputs, and the
    // datagrams of tracked conversations are marked in rebuilt_datagrams_.
    if (fragment) {
      std::lock_guard lock(fragments_mutex_);
      if (output == replay::Output::kStack) {
        fragments_at_stack_.emplace_back(frame->network.begin(), frame->network.end());
        KeSetEvent(&stack_news_, 0, FALSE);
      }
      if (replay::named_protocol(*frame) == captures::kProtocolTcp) {
        if (is_rebuilt) rebuilt_datagrams_.insert({output, *fragment});
        tcp_fragments_.push_back({output, time_ns, bytes, *fragment});
        continue;
      }
    }
    // Whole segments of tracked TCP conversations are left out of the outputs; every other frame
    // is written as it arrived.
    if (is_rebuilt) continue;
    outputs_.add(output, time_ns, bytes);
  }
}

// True when the frame's addresses and TCP ports match a tracked tuple in either direction. A SYN
// never counts, so it is written as it was sent.
bool CaptureReplay::rebuilt(const captures::ParsedFrame& frame) {
  UINT16 source_port = 0;
  UINT16 destination_port = 0;
  if (frame.tcp) {
    if ((frame.tcp->flags & captures::kTcpSyn) != 0) return false;
    source_port = frame.tcp->source_port;
    destination_port = frame.tcp->destination_port;
  } else {
    // A first TCP fragment that ends inside its header: its ports, when it holds them.
    if (!frame.ip || !frame.ip->fragment_part || frame.ip->later_fragment ||
        replay::named_protocol(frame) != captures::kProtocolTcp) {
      return false;
    }
    const std::span<const UINT8> data = frame.network.subspan(frame.ip->fragment_part->data_at);
    // With fewer than 4 data bytes the ports are unknown. For example, data starting 0x00 0x50
    // 0xC0 0x00 gives source port 80 and destination port 49152.
    if (data.size() < 4) return false;
    source_port = static_cast<UINT16>(data[0] << 8 | data[1]);
    destination_port = static_cast<UINT16>(data[2] << 8 | data[3]);
  }
  const Tuple forward{frame.ip->source, source_port, frame.ip->destination, destination_port};
  const Tuple backward{frame.ip->destination, destination_port, frame.ip->source, source_port};
  std::lock_guard lock(tracked_mutex_);
  return tracked_tuples_.contains(forward) || tracked_tuples_.contains(backward);
}

}  // namespace nphost::replaying
