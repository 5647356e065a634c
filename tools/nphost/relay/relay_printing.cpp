// The relay's lines and outputs: each connection's line and event, and the segments rebuilt for
// the captures with --out. See relay.h.

#include "relay.h"

namespace nphost::relaying {

// Prints each relayed connection's outcome as one line and one conversation event, and feeds the
// output captures with TCP segments rebuilt from the relayed stream. open_output creates a
// connection's rebuilt state and writes a made-up three-way handshake for it. rebuild then turns
// each delivered, injected, FIN or reset chunk into segments from the side that sent it, and
// write_outputs writes the stack and wire captures into the --out folder. rebuild dereferences the
// rebuilt state, so open_output must have run first for that connection.
bool Relay::write_outputs() {
  const std::filesystem::path stack = inputs_.out / "relay.stack.pcap";
  const std::filesystem::path wire = inputs_.out / "relay.wire.pcap";
  try {
    // The first count is the stack capture's frames, the second the wire capture's, as the line
    // below prints them.
    const std::pair<size_t, size_t> written = outputs_.write(stack, wire);
    say("nphost: relay output: %zu frame(s) to %s, %zu to %s\n", written.first, stack.string().c_str(), written.second,
        wire.string().c_str());
  } catch (const std::exception& error) {
    // A failed write goes to report instead of leaving the method as an exception.
    return report(false, error.what());
  }
  return true;
}

// Adds the segments for one stream chunk to the captures, sent by the side that from_host picks.
void Relay::rebuild(Relayed& r, bool from_host, const wfp::control::StreamChunk& chunk) {
  Rebuilt& rebuilt = *r.rebuilt;
  const replay::TcpSide sender = rebuilt.sender(from_host);
  std::vector<replay::RebuiltSegment> segments;
  try {
    switch (chunk.event) {
      case wfp::control::StreamEvent::kDelivered:
      case wfp::control::StreamEvent::kInjected:
        segments = rebuilt.rebuilder.data(sender, chunk.bytes);
        break;
      case wfp::control::StreamEvent::kFin:
        segments.push_back(rebuilt.rebuilder.fin(sender));
        break;
      case wfp::control::StreamEvent::kReset:
        segments.push_back(rebuilt.rebuilder.reset(sender));
        break;
      // Any other event adds nothing to the captures.
      default:
        return;
    }
  } catch (const std::logic_error& error) {
    if (rebuilt.fault.empty()) rebuilt.fault = error.what();
    return;
  }
  // All segments of one chunk share one wall-clock time and the connection's local and remote
  // ports.
  outputs_.add_segments(from_host, wall_ns(), rebuilt.host, r.life.local.port, rebuilt.peer, r.life.remote.port,
                        segments);
}

// Creates the connection's rebuilt state and writes a SYN, SYN-ACK and ACK for it, so each
// capture's stream starts as a TCP connection does.
void Relay::open_output(Relayed& r) {
  // A TCP MSS option: kind 2, length 4, value 0x05B4, which is 1460; only the two SYNs carry it.
  static constexpr UINT8 kMss1460[] = {2, 4, 0x05, 0xB4};
  const std::vector<UINT8> mss(std::begin(kMss1460), std::end(kMss1460));
  const USHORT family = r.life.local.address.family;
  const HostNic& nic = *host_.nic_for(family);
  // The rebuilt state is made under the connection's mutex, which print also takes.
  std::lock_guard lock(r.mutex);
  Rebuilt& rebuilt = r.rebuilt.emplace(family == hostsim::kFamilyV4, r.outbound());
  rebuilt.host = {captures_address(r.life.local.address), nic.mac};
  rebuilt.peer = {captures_address(r.life.remote.address), host_.peer(r.line->peer_address())->mac};
  // Initial sequence numbers come from the connection number. Connection 1 gives a client ISN of
  // 0x01000193, and the server's is its bitwise complement, 0xFEFFFE6C. An odd multiplier keeps
  // different numbers from giving the same ISN.
  const UINT32 client_isn = static_cast<UINT32>(r.number) * 0x01000193u;
  const UINT32 server_isn = ~client_isn;
  const struct {
    replay::TcpSide sender;
    replay::TcpHeaderFields header;
  } handshake[] = {
      {replay::TcpSide::kClient, {client_isn, 0, captures::kTcpSyn, 65535, mss}},
      {replay::TcpSide::kServer,
       {server_isn, client_isn + 1, static_cast<UINT8>(captures::kTcpSyn | captures::kTcpAck), 65535, mss}},
      {replay::TcpSide::kClient, {client_isn + 1, server_isn + 1, captures::kTcpAck, 65535, {}}},
  };
  for (const auto& segment : handshake) {
    // from_host holds when the segment's sender is the side the host plays, which picks the
    // capture direction.
    const bool from_host = segment.sender == rebuilt.host_side;
    outputs_.add_segments(from_host, wall_ns(), rebuilt.host, r.life.local.port, rebuilt.peer, r.life.remote.port,
                          {rebuilt.rebuilder.handshake(segment.sender, segment.header)});
  }
}

// Builds the connection's report line and its conversation event from the same counts, then says
// the line and records the event.
void Relay::print(Relayed& r, const hostsim::LifeResult& result, const std::string& why, bool dropped) {
  const bool outbound = r.outbound();
  const std::optional<BlockReason> blocked = block_reasons_->take(r.life.local, r.life.remote);
  std::lock_guard lock(r.mutex);
  // Time held runs from accept to decision in platform time units; the event gives it in
  // milliseconds.
  const platform::Time held = r.decided_at - r.accepted_at;
  const char* outcome = hostsim::outcome_text(result.outcome);
  // A block page toward either side counts like a drop in the verdict text.
  const bool page_given = r.toward[kPeer].block_page.bytes() != 0 || r.toward[kApp].block_page.bytes() != 0;
  std::string line = std::string("tcp ") + (outbound ? "out " : "in ") + r.life.local.text() + (outbound ? " -> " : " <- ") +
                     r.life.remote.text() + " (client " + r.client.text() + ", server " + r.line->server.text() +
                     "), process " + std::to_string(r.life.process_id) + ": " +
                     verdict_text(blocked, page_given || dropped, outcome) + "; held " + seconds_text(held);
  Event event{{"event", "conversation"},
              {"relay", r.number},
              {"transport", "tcp"},
              {"direction", outbound ? "out" : "in"},
              {"local", r.life.local.text()},
              {"remote", r.life.remote.text()},
              {"process", r.life.process_id},
              {"verdict", outcome},
              {"held_ms", held / platform::kTimeUnitsPerMillisecond}};
  if (blocked) {
    event["blocked_by"] = blocked->kind;
    event["block_report"] = blocked->what;
  }
  for (Side side : {kPeer, kApp}) {
    const Outgoing& out = r.toward[side];
    // The drivers' answer to a blocked request comes apart from what the other side sent.
    const UINT64 page = std::min<UINT64>(out.block_page.bytes(), out.written);
    line += std::string("; to the ") + (side == kPeer ? "peer " : "application ") +
            std::to_string(out.written - page) + " byte(s)";
    if (page != 0) line += ", block page of " + std::to_string(page) + " byte(s)";
    if (out.shut) line += ", FIN";
    Event& told = event[side == kPeer ? "to_peer" : "to_application"];
    // end is "FIN" when that side was shut, and an empty string otherwise.
    told = {{"delivered", out.written}, {"end", out.shut ? "FIN" : ""}};
    if (page != 0) told["block_page"] = page;
  }
  // Reports the larger of the two directions' peak waiting bytes.
  line += "; most waiting " + std::to_string(std::max(r.toward[kPeer].most_waiting, r.toward[kApp].most_waiting)) +
          " byte(s); " + why;
  event["why"] = why;
  say("nphost: relay connection %zu: %s\n", r.number, line.c_str());
  record_event(event);
}

}  // namespace nphost::relaying
