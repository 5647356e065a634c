// The replay. See replay_driver.h, capture_replay.h and docs/replay.md.

#include "replay/replay_driver.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "capture_replay.h"
#include "host/gatrel_reports.h"
#include "host/intrusion_lines.h"
#include "ndis/control/ledger.h"
#include "netio/control/interfaces.h"
#include "output/audit_file.h"
#include "output/report.h"
#include "output/run_events.h"
#include "output/run_output.h"
#include "packet_filter_lines.h"
#include "pkt_check/pkt_check.h"
#include "replay_local_addresses.h"
#include "stream_handlers.h"
#include "stream_reports.h"
#include "tracked_flows.h"

namespace nphost::replaying {

// Builds the simulator's address from a captured one: IPv4 takes the first four bytes, and any
// other version is treated as IPv6 over the whole byte array.
hostsim::Address simulated(const captures::Address& address) {
  if (address.version == captures::IpVersion::k4) {
    return hostsim::Address::v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
  }
  return hostsim::Address::v6(address.bytes);
}

// Does the reverse of simulated(): any family other than kFamilyV4 becomes an IPv6 address built
// from all the bytes.
captures::Address captured(const hostsim::Address& address) {
  if (address.family == hostsim::kFamilyV4) {
    return captures::Address::v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
  }
  return captures::Address::v6(address.bytes);
}

// Picks the host NIC in start(), whose address must be of the same family as the conversation's
// host end.
USHORT family_of(const captures::Address& address) {
  return address.version == captures::IpVersion::k4 ? hostsim::kFamilyV4 : hostsim::kFamilyV6;
}

// Any transport other than TCP maps to UDP.
hostsim::Protocol protocol_of(replay::Transport transport) {
  return transport == replay::Transport::kTcp ? hostsim::Protocol::kTcp : hostsim::Protocol::kUdp;
}

// Formats a recorded end for the message start() prints when a conversation cannot be placed.
std::string end_text(const replay::RecordedEnd& end) {
  return hostsim::Endpoint{simulated(end.address), end.port}.text();
}

// Index 0 is the host-sent direction and 1 the received one; counts, reassemblers, chunkers and
// rebuild's fin_given all use this order, and close() fills counts[0] from outbound deliveries.
size_t direction_index(bool from_host) { return from_host ? 0 : 1; }

// Only IPv4 frames with a network part are checked, so every other frame returns false; a refusal
// only notes a cause, and the frame is still played.
bool refused_by_format_checks(const captures::ParsedFrame& frame) {
  if (frame.ether_type != captures::kEtherTypeIpv4 || frame.network.empty()) return false;
  PktCheckResult result;
  return !PktCheckIPv4(frame.network.data(), static_cast<ULONG>(frame.network.size()), FALSE, &result, nullptr);
}

// Wraps one frame in a batch for one NIC, moving its bytes rather than copying them.
hostsim::FrameBatch frame_batch(NET_IFINDEX nic, std::vector<UINT8> frame) {
  hostsim::FrameBatch batch;
  batch.nic = nic;
  batch.frames.push_back(ndis::control::NetBufferShape{std::move(frame)});
  return batch;
}

// Sets up one simulated host, feeds the capture's frames at their recorded pace, drains held
// datagrams and openings, closes whatever is still tracked, then prints and checks reports;
// outputs and the leak check come after the simulator's scope ends.
bool CaptureReplay::run() {
  // An empty capture still runs the reports, outputs and leak check below; only the timed loop is
  // skipped.
  if (capture_.capture.frames.empty()) {
    say("nphost: replaying %s: the capture holds no frames, nothing to replay\n", capture_.file.string().c_str());
  } else {
    say("nphost: replaying %s: %zu frame(s)\n", capture_.file.string().c_str(), capture_.capture.frames.size());
  }
  // Each step folds into ok with &=, so one failure makes the result false while the remaining
  // steps still run.
  bool ok = true;
  {
    ScriptProcesses processes(host_.processes);
    VirtualClock clock;
    hostsim::HostConfig config;
    config.nics = description_nics(host_);
    hostsim::Simulator simulator(config);
    simulator.set_mac_injections_reclassified(true);
    // Gatrel learns of the NICs on NETIO's notification threads: its adapters are there before
    // the first frame, which would otherwise be blocked as one of no adapter.
    netio::control::wait_for_notifications();
    // The stream sinks see every byte; the logs need not keep them.
    wfp::control::set_stream_bytes_kept(false);
    // simulator_, block_reasons_ and associations_ point at locals of this block; they are reset
    // before it closes, because the methods called from feed() reach them through these members.
    simulator_ = &simulator;
    // The sinks capture this, which is why each one is replaced with an empty one before the
    // simulator goes.
    for (const HostNic& nic : host_.nics) {
      simulator.set_frame_sink(nic.index, [this](const hostsim::FrameRecord& record) { log_frames(record); });
    }
    // Taken before any frame is fed; the audit printing and the stream reports below receive it as
    // their starting count.
    const size_t audit_lines = audit_line_count();
    const IntrusionLines intrusion(session_.corbel);
    PacketFilterLines filter_lines(session_.gatrel, filter_lines_);
    BlockReasons block_reasons;
    block_reasons_ = &block_reasons;
    ReplayAssociations associations(session_.corbel, host_);
    const ReplayLocalAddresses local_addresses(session_.corbel, host_);
    ok &= local_addresses.ok();
    associations_ = &associations;
    if (!capture_.capture.frames.empty()) {
      // The clock is anchored at the first frame's time, and each frame's due time comes from
      // clock_->due() for its own time.
      clock_.emplace(capture_.capture.frames.front().time_ns);
      size_t number = 0;
      for (const captures::CapturedFrame& frame : capture_.capture.frames) {
        // wait_until() handles openings, idle UDP closes and stack deadlines that fall before this
        // frame is due.
        wait_until(clock_->due(frame.time_ns));
        feed(frame);
        // number counts frames from 1, in capture order.
        filter_lines.frame_done(capture_.name, ++number);
      }
      // Datagrams the drivers still hold reach the stack after the capture's last frame, or never.
      while (!awaiting_stack_.empty()) wait_step(std::numeric_limits<platform::Time>::max());
      end_fragments();
      // Held openings end before the capture's last conversations close, their frames played then.
      wait_for_openings(config.pend_timeout);
      // Conversations that are still open are closed here, so each tracked conversation gets
      // exactly one close() and one printed line.
      for (const std::unique_ptr<Tracked>& tracked : tracked_) {
        if (!tracked->closed) ok &= close(*tracked);
      }
    }
    report_untracked();
    // A closed virtual connection goes 5 to 7 s after its close; the audit writer writes every 3 s.
    platform::scheduler().advance(platform::seconds(8));
    print_audit_lines(audit_lines, "  audit: ");
    block_reasons.print_arp_spoofs();
    ok &= report_stream_reports(session_.corbel, audit_lines);
    ok &= intrusion.report();
    ok &= report_tracked_flows(session_.gatrel);
    report_smb_gate();
    ok &= associations.ok();
    associations_ = nullptr;
    block_reasons_ = nullptr;
    for (const HostNic& nic : host_.nics) simulator.set_frame_sink(nic.index, {});
    wfp::control::set_stream_bytes_kept(true);
    simulator_ = nullptr;
  }
  // Runs after the simulator's block, so the outputs are written once the simulator has been
  // destroyed.
  ok &= write_outputs();
  // Checked last, after the simulator is gone: the ledger and the live flows must both be empty.
  ok &= report(ndis::control::ledger().empty() && wfp::control::live_flows().empty(),
               "the replay of " + capture_.name + " left no flow, list or MDL behind");
  return ok;
}

// Repeats wait_step() until it reports that due itself was the deadline it reached.
void CaptureReplay::wait_until(platform::Time due) {
  while (!wait_step(due)) {
  }
}

// Waits until the earliest of due, the next UDP idle time and the next stack deadline, for example
// due 100 and idle 40 gives 40. An opening that wakes it releases decided conversations and
// returns false so the caller recomputes. On a tie with due it returns true without closing idle
// conversations.
bool CaptureReplay::wait_step(platform::Time due) {
  const platform::Time deadline = std::min({due, next_idle_time(), next_stack_deadline()});
  if (simulator_->wait_for_opening(deadline, &stack_news_)) {
    release_decided();
    take_stack_fragments();
    return false;
  }
  if (deadline == due) return true;
  close_idle();
  decide_overdue();
  return false;
}

// Waits while any tracked conversation is still opening, giving up at now + longest + 1 s even if
// some remain held.
void CaptureReplay::wait_for_openings(platform::Time longest) {
  const platform::Time deadline = platform::scheduler().interrupt_time() + longest + platform::seconds(1);
  const auto held = [this] {
    return std::any_of(tracked_.begin(), tracked_.end(), [](const std::unique_ptr<Tracked>& t) { return t->opening; });
  };
  while (held() && simulator_->wait_for_opening(deadline)) release_decided();
}

// Returns the earliest time at which an open, decided UDP conversation goes idle, or the largest
// Time when there is none. For example, udp_idle_ms 30000 with a last datagram at T gives T +
// 30000 × kTimeUnitsPerMillisecond.
platform::Time CaptureReplay::next_idle_time() const {
  platform::Time next = std::numeric_limits<platform::Time>::max();
  const platform::Time idle = static_cast<platform::Time>(host_.udp_idle_ms) * platform::kTimeUnitsPerMillisecond;
  for (const std::unique_ptr<Tracked>& tracked : tracked_) {
    if (tracked->recorded.transport == replay::Transport::kUdp && !tracked->closed && !tracked->opening) {
      next = std::min(next, tracked->last_datagram + idle);
    }
  }
  return next;
}

// Uses the same condition as next_idle_time(), closing each conversation whose idle time is at or
// before now.
void CaptureReplay::close_idle() {
  const platform::Time now = platform::scheduler().interrupt_time();
  const platform::Time idle = static_cast<platform::Time>(host_.udp_idle_ms) * platform::kTimeUnitsPerMillisecond;
  for (const std::unique_ptr<Tracked>& tracked : tracked_) {
    if (tracked->recorded.transport == replay::Transport::kUdp && !tracked->closed && !tracked->opening &&
        tracked->last_datagram + idle <= now) {
      ok_ &= close(*tracked);
    }
  }
}

// Applies the verdict to each held conversation whose connection has left kOpening. A state other
// than kOpen counts as refused, and the idle timer restarts at the decision. Queued frames are
// moved out first and then delivered in arrival order.
void CaptureReplay::release_decided() {
  for (const std::unique_ptr<Tracked>& tracked : tracked_) {
    if (!tracked->opening || tracked->connection->state() == hostsim::ConnectionState::kOpening) continue;
    tracked->opening = false;
    tracked->decided_at = platform::scheduler().interrupt_time();
    tracked->refused = tracked->connection->state() != hostsim::ConnectionState::kOpen;
    tracked->last_datagram = tracked->decided_at;
    std::vector<WaitingFrame> waiting = std::move(tracked->waiting);
    for (const WaitingFrame& frame : waiting) deliver(*tracked, frame);
  }
}

// Notes the cause only when the hosted image reports what Gatrel decided.
void CaptureReplay::note_frame_cause(SetUp cause) {
  // Only the hosted image lets the run see what Gatrel decided: with another, the lines such a
  // frame brings cannot be told from a fault's.
  if (gatrel_tells_reports()) note_set_up(cause);
}

// A frame that cannot be parsed is counted as cut or unparsable, noted as malformed and passed
// inbound to the first NIC's MAC layer. Overdue decisions and expired fragments are handled before
// any new frame, and fragments go to reassembly instead of play().
void CaptureReplay::feed(const captures::CapturedFrame& captured_frame) {
  std::string fault;
  const std::optional<captures::ParsedFrame> frame =
      captures::parse_frame(capture_.capture.link, captured_frame.bytes, &fault);
  if (!frame) {
    ++(captured_frame.cut ? cut_ : unparsable_);
    note_frame_cause(SetUp::kMalformedPackets);
    pass_mac_layer(captured_frame.bytes, /*from_host=*/false, first_nic());
    return;
  }
  if (refused_by_format_checks(*frame)) note_frame_cause(SetUp::kMalformedPackets);
  decide_overdue();
  expire_fragments();
  if (frame->ip && replay::needs_reassembly(*frame->ip)) {
    feed_fragment(*frame);
    return;
  }
  play(*frame, nullptr);
}

// datagram is non-null when frame stands for a reassembled datagram. The frame is delivered to its
// tracked conversation, or else passed untracked.
void CaptureReplay::play(const captures::ParsedFrame& frame, const WholeDatagram* datagram) {
  const replay::FramePlace place = table_.place(frame);
  // A datagram's fragments met the MAC layer as they came in, or wait to go out; they were counted
  // at the MAC layer only as they came.
  const bool from_host = datagram ? datagram->fragments.from_host : place.from_host;
  const size_t frames = datagram ? datagram->fragments.fragments.size() : 1;
  // For a datagram, only host-sent fragments pass here, because inbound ones already met the MAC
  // layer as they arrived.
  const auto pass = [&] {
    if (!datagram) {
      ++mac_only_;
      pass_untracked(frame, place);
    } else if (from_host) {
      for (const captures::ParsedFrame& fragment : datagram->fragments.fragments) pass_untracked(fragment, place);
    }
  };
  // Frames of an untracked conversation are counted per conversation, with a datagram counting as
  // all of its fragments.
  if (!place.conversation || !table_.conversation(*place.conversation).tracked) {
    if (place.conversation) untracked_frames_[*place.conversation] += frames;
    pass();
    return;
  }
  // An opening frame starts tracking; any other frame looks up its conversation. Either yields
  // null when the conversation was unplaced, so its frames pass untracked.
  Tracked* tracked = place.opens ? start(*place.conversation, frame) : tracked_of(*place.conversation);
  if (tracked == nullptr) {
    pass();
    return;
  }
  // Takes back the MAC-layer-only count of the datagram's fragments, so a three-fragment datagram
  // lowers mac_only_ by 3 once it is delivered.
  if (datagram) mac_only_ -= frames;
  deliver(*tracked, {frame, from_host, place.opens, datagram});
}

// Returns null for conversations that were never started or could not be placed.
Tracked* CaptureReplay::tracked_of(size_t conversation) {
  auto found = tracked_by_conversation_.find(conversation);
  return found == tracked_by_conversation_.end() ? nullptr : found->second;
}

// Places a conversation on the host. Its NIC is chosen by address family, its peer by address, and
// its process by protocol and host port. Inbound conversations map the host port and outbound ones
// map the peer port. If anything is missing, the conversation goes into unplaced_ and null is
// returned.
Tracked* CaptureReplay::start(size_t index, const captures::ParsedFrame& frame) {
  const replay::Conversation& conversation = table_.conversation(index);
  const HostNic* nic = host_.nic_for(family_of(conversation.host.address));
  const HostPeer* peer = host_.peer(simulated(conversation.peer.address));
  const hostsim::Protocol protocol = protocol_of(conversation.transport);
  const USHORT host_port =
      conversation.inbound ? host_.mapped(protocol, conversation.host.port) : conversation.host.port;
  const std::optional<ULONG_PTR> process = host_.process_of(protocol, host_port);
  if (nic == nullptr || peer == nullptr || !process) {
    // Conversations are numbered from 1 in this message and in life.name.
    say("nphost: conversation %zu: %s %s -> %s: %s; its frames pass the MAC layer only\n", index + 1,
        conversation.transport == replay::Transport::kTcp ? "tcp" : "udp", end_text(conversation.host).c_str(),
        end_text(conversation.peer).c_str(),
        nic == nullptr    ? "no NIC has an address of its family"
        : peer == nullptr ? "no peer line names the other end"
                          : "no endpoint line names the host's process");
    unplaced_.insert(index);
    return nullptr;
  }
  auto tracked = std::make_unique<Tracked>(index, conversation, chunking_);
  Tracked& t = *tracked;
  t.nic = nic->index;
  t.host = {captured(*nic->address(family_of(conversation.host.address))), nic->mac};
  t.peer = {captured(peer->address), peer->mac};
  t.host_port = host_port;
  t.peer_port = conversation.inbound ? conversation.peer.port : host_.mapped(protocol, conversation.peer.port);
  // Gives no rewrite when the port is unchanged; otherwise it gives the pair, for example recorded
  // 80 mapped to 8080 gives {80, 8080}.
  const auto map = [](UINT16 recorded, UINT16 mapped) {
    return recorded == mapped ? std::nullopt : std::optional(std::pair<UINT16, UINT16>{recorded, mapped});
  };
  t.outgoing = {t.host, t.peer, map(conversation.host.port, t.host_port), true,
                map(conversation.peer.port, t.peer_port)};
  // incoming repeats outgoing's rewrite with the host as destination rather than source.
  t.incoming = t.outgoing;
  t.incoming.host_is_source = false;
  // A conversation that matches a host transform is marked as_passed: it stays out of
  // tracked_tuples_, and rebuild() emits no segments for it.
  t.as_passed = host_.transform(simulated(conversation.peer.address), static_cast<UCHAR>(protocol), t.host_port,
                                t.peer_port) != nullptr;
  if (conversation.transport == replay::Transport::kTcp) {
    if (withhold_) t.withholding = withhold_(conversation);
    // tracked_tuples_ is written under tracked_mutex_, which guards it against access from other
    // threads.
    std::lock_guard lock(tracked_mutex_);
    if (!t.as_passed) tracked_tuples_.insert({t.host.ip, t.host_port, t.peer.ip, t.peer_port});
  }
  hostsim::LifeScript& life = t.life;
  life.name = "conversation " + std::to_string(index + 1);
  life.protocol = protocol;
  life.direction = conversation.inbound ? hostsim::Direction::kInbound : hostsim::Direction::kOutbound;
  life.process_id = *process;
  life.local = {simulated(t.host.ip), t.host_port};
  life.remote = {simulated(t.peer.ip), t.peer_port};
  life.nic = t.nic;
  // For TCP, the sink stamps each stream chunk with the replay clock and appends it under
  // sink_mutex, because it can run on another thread. For UDP, the first datagram's payload
  // becomes the script's first step instead.
  if (protocol == hostsim::Protocol::kTcp) {
    Tracked* sink_owner = &t;
    life.stream_sink = [this, sink_owner](hostsim::Direction direction, const wfp::control::StreamChunk& chunk) {
      std::lock_guard lock(sink_owner->sink_mutex);
      sink_owner->stream.push_back(
          {clock_->now_ns(), direction, chunk.event, {chunk.bytes.begin(), chunk.bytes.end()}});
    };
  } else {
    const bool from_host = !conversation.inbound;
    life.steps.push_back({from_host ? hostsim::Step::Kind::kSend : hostsim::Step::Kind::kReceive,
                          0,
                          {frame.udp->payload.begin(), frame.udp->payload.end()}});
  }
  tracked_by_conversation_[index] = &t;
  tracked_.push_back(std::move(tracked));
  return &t;
}

// The inspection script and the component-1 answer are set before the connection opens, so the
// opening sees them. run_until_idle() lets the opening's thread reach a decision or hold before
// the next frame.
void CaptureReplay::open(Tracked& t) {
  const InspectionScript* inspection =
      t.recorded.transport == replay::Transport::kTcp ? host_.inspection_of(t.host_port) : nullptr;
  if (session_.inspectors != nullptr) session_.inspectors->script(inspection ? *inspection : InspectionScript{});
  if (session_.component1 != nullptr) {
    const UserModeAnswer* answer =
        t.recorded.transport == replay::Transport::kTcp ? host_.user_mode_of(t.host_port) : nullptr;
    session_.component1->answer_connections(answer ? *answer : default_user_mode_answer());
  }
  associations_->push(simulated(t.recorded.peer.address), t.recorded.inbound, net_addr(t.life.protocol, t.life.local),
                      net_addr(t.life.protocol, t.life.remote));
  t.opened_at = platform::scheduler().interrupt_time();
  if (inspection != nullptr) t.actions = std::make_unique<LifeActions>(*inspection, session_.inspectors, t.opened_at);
  t.connection = simulator_->open(t.life);
  t.opening = true;
  // The opening's thread runs until it waits: decided, or held.
  platform::scheduler().run_until_idle();
}

// Routes a frame to its tracked conversation. While the conversation is opening, frames queue.
// Once it is closed or refused, frames bypass the transport. Inbound frames must reach the stack
// before they open or play anything. An outbound opening frame that is still held goes to the
// front of the queue, so it is sent before any later frames.
void CaptureReplay::deliver(Tracked& t, const WaitingFrame& waiting) {
  if (t.opening) {
    t.waiting.push_back(waiting);
    return;
  }
  const captures::ParsedFrame& frame = waiting.frame;
  if (t.closed || t.refused) {
    // The transport has no connection for it: what comes in passes the MAC layer; what the host
    // sends after the close (a last ACK) leaves, what it would send for a refused one never does.
    if (t.refused) count_captured(t, waiting);
    if (waiting.from_host && !t.refused) send_captured(t, waiting);
    // Datagram fragments are left out here because they already passed the MAC layer as they came
    // in.
    if (!waiting.from_host && waiting.datagram == nullptr) pass_mac_layer(rewritten(frame, t.incoming), false, t.nic);
    return;
  }
  if (!waiting.from_host) {
    const bool reached = waiting.datagram ? waiting.datagram->fragments.reached_stack
                                          : reaches_stack(t.nic, rewritten(frame, t.incoming));
    if (!reached) {
      // An opening the MAC layer kept from the stack opens nothing.
      if (t.connection == nullptr) t.refused = true;
      return;
    }
    if (waiting.opening && t.connection == nullptr) {
      open(t);
      account_opening(t, frame);
    }
    transport(t, frame, false, waiting.opening);
    return;
  }
  if (waiting.opening && t.connection == nullptr) {
    open(t);
    account_opening(t, frame);
    if (t.opening) {
      // Its frame leaves once the authorization permits it.
      t.waiting.insert(t.waiting.begin(), waiting);
      return;
    }
  }
  transport(t, frame, true, waiting.opening);
  if (!t.refused) send_captured(t, waiting);
}

// Counts as reaching the stack when the fate is kStack, or when the frame was absorbed but
// injected_to_stack_ moved during the call, which marks a reinjection.
bool CaptureReplay::reaches_stack(NET_IFINDEX nic, std::vector<UINT8> bytes) {
  const size_t injected_before = injected_to_stack_.load();
  const hostsim::FrameFate fate = simulator_->receive_frames(frame_batch(nic, std::move(bytes))).fate;
  return fate == hostsim::FrameFate::kStack ||
         (fate == hostsim::FrameFate::kAbsorbed && injected_to_stack_.load() != injected_before);
}

// For UDP, the opening datagram is skipped because account_opening() counts it; for TCP, only the
// bytes the reassembler delivers are counted.
void CaptureReplay::count_captured(Tracked& t, const WaitingFrame& waiting) {
  const captures::ParsedFrame& frame = waiting.frame;
  const size_t d = direction_index(waiting.from_host);
  if (frame.udp) {
    if (!waiting.opening) t.counts[d].captured += frame.udp->payload.size();
    return;
  }
  t.counts[d].captured += t.reassemblers[d].add({frame.tcp->seq, frame.tcp->flags, frame.tcp->payload}).bytes.size();
}

// release_decided() runs first so a verdict reached during open() takes effect before the
// opening's UDP payload is counted in its script direction.
void CaptureReplay::account_opening(Tracked& t, const captures::ParsedFrame& frame) {
  release_decided();
  if (t.recorded.transport == replay::Transport::kUdp) {
    const bool from_host = !t.recorded.inbound;
    t.counts[direction_index(from_host)].captured += frame.udp->payload.size();
  }
}

// Plays captured bytes into the connection. For UDP, an opening frame only refreshes
// last_datagram, because its payload is already the script's first step. For TCP, the reassembled
// bytes pass the withholding rule, are cut by the chunker into Send or Receive steps, and are
// followed by any FIN or reset steps. The conversation closes on a reset or once both directions
// have seen a FIN.
void CaptureReplay::transport(Tracked& t, const captures::ParsedFrame& frame, bool from_host, bool opening) {
  const size_t d = direction_index(from_host);
  if (t.recorded.transport == replay::Transport::kUdp) {
    t.last_datagram = platform::scheduler().interrupt_time();
    if (opening) return;
    t.counts[d].captured += frame.udp->payload.size();
    t.connection->play({from_host ? hostsim::Step::Kind::kSend : hostsim::Step::Kind::kReceive,
                        0,
                        {frame.udp->payload.begin(), frame.udp->payload.end()}});
    return;
  }
  const captures::TcpPart& tcp = *frame.tcp;
  // The sender is the client when from_host differs from inbound; for example, a host-sent segment
  // of an inbound conversation comes from the server.
  const replay::TcpSide side = from_host != t.recorded.inbound ? replay::TcpSide::kClient : replay::TcpSide::kServer;
  if (tcp.flags & captures::kTcpSyn) {
    t.rebuilder.handshake(side, {tcp.seq, tcp.ack, tcp.flags, tcp.window, {tcp.options.begin(), tcp.options.end()}});
  }
  const replay::Delivery delivery = t.reassemblers[d].add({tcp.seq, tcp.flags, tcp.payload});
  t.counts[d].captured += delivery.bytes.size();
  std::vector<UINT8> bytes = delivery.bytes;
  if (t.withholding) {
    // Tells the rule what the drivers delivered so far before it judges this segment.
    tell_received(t);
    bytes = t.withholding->pass(from_host, delivery.bytes);
    if (delivery.fin || delivery.reset) {
      const std::vector<UINT8> rest = t.withholding->end(from_host);
      bytes.insert(bytes.end(), rest.begin(), rest.end());
    }
  }
  for (std::span<const UINT8> piece : t.chunkers[d].cut(bytes)) {
    t.connection->play(
        {from_host ? hostsim::Step::Kind::kSend : hostsim::Step::Kind::kReceive, 0, {piece.begin(), piece.end()}});
  }
  if (delivery.fin) {
    t.counts[d].fin = true;
    t.connection->play({from_host ? hostsim::Step::Kind::kFin : hostsim::Step::Kind::kPeerFin, 0, {}});
  }
  if (delivery.reset) {
    t.counts[d].reset = true;
    t.connection->play({from_host ? hostsim::Step::Kind::kReset : hostsim::Step::Kind::kPeerReset, 0, {}});
  }
  if (delivery.reset || (t.counts[0].fin && t.counts[1].fin)) ok_ &= close(t);
}

// records_told keeps its place in the stream, so each delivered or injected record reaches the
// rule once, with inbound records marked true.
void CaptureReplay::tell_received(Tracked& t) {
  std::lock_guard lock(t.sink_mutex);
  for (; t.records_told < t.stream.size(); ++t.records_told) {
    const StreamRecord& record = t.stream[t.records_told];
    if (record.event == wfp::control::StreamEvent::kDelivered || record.event == wfp::control::StreamEvent::kInjected) {
      t.withholding->received(record.direction == hostsim::Direction::kInbound, record.bytes);
    }
  }
}

// Marks the conversation closed before anything can throw. An exception from close or finish is
// reported, and the bookkeeping continues. A held opening is cleared. TCP rebuilds its segments,
// while UDP takes its received counts from the connection's result.
bool CaptureReplay::close(Tracked& t) {
  bool ok = true;
  t.closed = true;
  table_.end(t.number);
  try {
    if (t.connection) t.result = t.connection->close();
    if (t.actions) t.actions->finish();
  } catch (const std::exception& error) {
    ok = report(false, t.life.name + ": " + error.what());
  }
  if (t.opening) {
    t.opening = false;
    t.decided_at = platform::scheduler().interrupt_time();
  }
  if (t.withholding) withheld_ += t.withholding->withheld();
  if (t.recorded.transport == replay::Transport::kTcp) {
    ok &= rebuild(t);
  } else {
    t.counts[0].received = t.result.outbound.delivered.size();
    t.counts[1].received = t.result.inbound.delivered.size();
  }
  print(t);
  if (t.result.unsettled) {
    ok = report(false, t.life.name + " did not settle: what the engine's thread still had queued is missing");
  }
  return ok;
}

// Walks the recorded stream under sink_mutex. Consecutive data records in one direction merge into
// one run stamped with the first record's time; for example, 10 and 5 bytes outbound, then 3
// inbound, emit 15 and then 3. A run is flushed on a change of direction, a FIN, a reset or the
// end. A logic_error reports the conversation and returns false.
bool CaptureReplay::rebuild(Tracked& t) {
  std::lock_guard lock(t.sink_mutex);
  struct Run {
    bool from_host = false;
    UINT64 time_ns = 0;
    std::vector<UINT8> bytes;
  } run;
  const auto emit = [&](bool from_host, UINT64 time_ns, const std::vector<replay::RebuiltSegment>& segments) {
    if (t.as_passed) return;
    outputs_.add_segments(from_host, time_ns, t.host, t.host_port, t.peer, t.peer_port, segments);
  };
  const auto sender = [&](bool from_host) {
    return from_host != t.recorded.inbound ? replay::TcpSide::kClient : replay::TcpSide::kServer;
  };
  const auto flush = [&] {
    if (run.bytes.empty()) return;
    emit(run.from_host, run.time_ns, t.rebuilder.data(sender(run.from_host), run.bytes));
    run.bytes.clear();
  };
  // A receiver whose stream the drivers ended (an injected answer with its end) sees the
  // sender's own FIN after it as nothing more: its end came once.
  bool fin_given[2] = {false, false};
  try {
    for (const StreamRecord& record : t.stream) {
      const bool from_host = record.direction == hostsim::Direction::kOutbound;
      switch (record.event) {
        case wfp::control::StreamEvent::kDelivered:
        case wfp::control::StreamEvent::kInjected:
          t.counts[direction_index(from_host)].received += record.bytes.size();
          t.counts[direction_index(from_host)].block_page.add(record.event, record.bytes);
          if (run.from_host != from_host) flush();
          if (run.bytes.empty()) run = {from_host, record.time_ns, {}};
          run.bytes.insert(run.bytes.end(), record.bytes.begin(), record.bytes.end());
          break;
        case wfp::control::StreamEvent::kFin:
          if (fin_given[direction_index(from_host)]) break;
          fin_given[direction_index(from_host)] = true;
          flush();
          emit(from_host, record.time_ns, {t.rebuilder.fin(sender(from_host))});
          break;
        case wfp::control::StreamEvent::kReset:
          flush();
          emit(from_host, record.time_ns, {t.rebuilder.reset(sender(from_host))});
          break;
        default:
          break;
      }
    }
    flush();
  } catch (const std::logic_error& error) {
    return report(false, t.life.name + ": its segments cannot be rebuilt: " + error.what());
  }
  return true;
}

}  // namespace nphost::replaying

namespace nphost {

using replaying::CaptureReplay;

// The stream handlers stay in place across all captures, while each capture gets a fresh
// CaptureReplay. A capture that throws is reported, and the remaining captures are still replayed.
bool run_replay(HostSession& session, const ReplayInputs& inputs, const replay::WithholdRule& withhold) {
  bool ok = true;
  const StreamHandlers handlers(session.gatrel, inputs.host.stream_handlers);
  for (const ReplayCapture& capture : inputs.captures) {
    try {
      ok &= CaptureReplay(session, inputs, capture, withhold).run();
    } catch (const std::exception& error) {
      ok = report(false, "the replay of " + capture.file.string() + ": " + error.what());
    }
  }
  return ok;
}

}  // namespace nphost
