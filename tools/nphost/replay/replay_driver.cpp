// The replay. See replay_driver.h and docs/replay.md.

#include "replay/replay_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/scheduler.h"
#include "captures/readdressing.h"
#include "corbel/components.h"
#include "host/component_statuses.h"
#include "host/intrusion_lines.h"
#include "host/life_actions.h"
#include "host/simulated_host.h"
#include "hostsim/simulator.h"
#include "ndis/control/ledger.h"
#include "ndis/control/shapes.h"
#include "netio/control/interfaces.h"
#include "output/audit_file.h"
#include "output/report.h"
#include "output/run_events.h"
#include "output/run_output.h"
#include "packet_filter_lines.h"
#include "pkt_check/pkt_check.h"
#include "replay/chunker.h"
#include "replay/frame_list_tally.h"
#include "replay/replay_outputs.h"
#include "replay/tcp_reassembler.h"
#include "replay/tcp_rebuilder.h"
#include "replay_associations.h"
#include "replay_local_addresses.h"
#include "stream_handlers.h"
#include "stream_reports.h"
#include "tracked_flows.h"
#include "wfp/control/flows.h"

namespace nphost {
namespace {

// Windows' system time counts 100-ns units from 1601, a capture's nanoseconds from 1970.
constexpr UINT64 kUnixEpochAsSystemTime = 116'444'736'000'000'000ULL;
constexpr platform::Time kNanosecondsPerUnit = 100;

hostsim::Address simulated(const captures::Address& address) {
  if (address.version == captures::IpVersion::k4) {
    return hostsim::Address::v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
  }
  return hostsim::Address::v6(address.bytes);
}

captures::Address captured(const hostsim::Address& address) {
  if (address.family == hostsim::kFamilyV4) {
    return captures::Address::v4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
  }
  return captures::Address::v6(address.bytes);
}

USHORT family_of(const captures::Address& address) {
  return address.version == captures::IpVersion::k4 ? hostsim::kFamilyV4 : hostsim::kFamilyV6;
}

hostsim::Protocol protocol_of(replay::Transport transport) {
  return transport == replay::Transport::kTcp ? hostsim::Protocol::kTcp : hostsim::Protocol::kUdp;
}

// Capture time against the virtual clock: system time starts at the first frame's time, and a frame
// is due when the clock has gone as far from the start as the frame from the first.
class ReplayClock {
 public:
  explicit ReplayClock(UINT64 first_ns) : first_ns_(first_ns), start_(platform::scheduler().interrupt_time()) {
    platform::scheduler().set_system_time(
        static_cast<platform::Time>(kUnixEpochAsSystemTime + first_ns / kNanosecondsPerUnit));
  }
  platform::Time due(UINT64 time_ns) const {
    return start_ + static_cast<platform::Time>((time_ns - first_ns_) / kNanosecondsPerUnit);
  }
  UINT64 capture_ns(platform::Time time) const {
    return first_ns_ + static_cast<UINT64>(time - start_) * kNanosecondsPerUnit;
  }
  UINT64 now_ns() const { return capture_ns(platform::scheduler().interrupt_time()); }

 private:
  UINT64 first_ns_;
  platform::Time start_;
};

std::string end_text(const replay::RecordedEnd& end) {
  return hostsim::Endpoint{simulated(end.address), end.port}.text();
}

// One thing a receiver of a tracked TCP conversation got at the stream layer, when.
struct StreamRecord {
  UINT64 time_ns;
  hostsim::Direction direction;
  wfp::control::StreamEvent event;
  std::vector<UINT8> bytes;
};

// A frame of a tracked conversation waiting for its opening to end.
struct WaitingFrame {
  captures::ParsedFrame frame;
  bool from_host;
  bool opening;  // the frame the conversation's opening carries
};

// What a direction of a tracked conversation carried, as captured and as received.
struct DirectionCount {
  UINT64 captured = 0;  // in-order bytes (datagrams' payloads)
  UINT64 received = 0;  // what the receiver got (stream sink, or the datagrams delivered)
  bool fin = false;
  bool reset = false;
};

// A conversation the replay plays through the host's transport as a connection of the simulator.
struct Tracked {
  Tracked(size_t index, const replay::Conversation& conversation, const replay::Chunking& chunking)
      : number(index),
        recorded(conversation),
        chunkers{replay::Chunker(chunking), replay::Chunker(chunking)},
        rebuilder(conversation.host.address.version == captures::IpVersion::k4 ? replay::IpVersion::kV4
                                                                               : replay::IpVersion::kV6) {}

  size_t number;  // the conversation's index in the capture's table
  replay::Conversation recorded;
  captures::EndAddressing host;  // the NIC's
  captures::EndAddressing peer;  // the peer line's
  UINT16 host_port = 0;          // after mapping
  UINT16 peer_port = 0;
  NET_IFINDEX nic = 0;
  captures::Readdressing outgoing;  // host to peer
  captures::Readdressing incoming;
  hostsim::LifeScript life;
  std::unique_ptr<hostsim::Connection> connection;
  std::unique_ptr<LifeActions> actions;
  platform::Time opened_at = 0;
  platform::Time decided_at = 0;
  bool opening = false;  // its ALE authorization has not ended
  bool refused = false;  // its opening ended without a connection
  bool closed = false;
  // A flow with a transform goes to the outputs as its frames passed the NICs, transformed on the
  // wire: a rebuilt segment would be plain.
  bool as_passed = false;
  std::vector<WaitingFrame> waiting;
  replay::TcpReassembler reassemblers[2];  // by hostsim::Direction: from the host, to it
  replay::Chunker chunkers[2];
  replay::TcpRebuilder rebuilder;
  DirectionCount counts[2];
  platform::Time last_datagram = 0;
  hostsim::LifeResult result;
  std::mutex sink_mutex;
  std::vector<StreamRecord> stream;  // the stream sink's, in order
  std::unique_ptr<replay::Withholding> withholding;
  size_t records_told = 0;  // the stream records the withholding was told of
};

size_t direction_index(bool from_host) { return from_host ? 0 : 1; }

constexpr UCHAR kIpv4HeaderWords = 5;

// An IPv4 packet as no transform sends it: ICMP, TCP or UDP (the frame's transport) and no options
// (a marked packet carries its mark as one).
bool plain_ipv4(const captures::ParsedFrame& frame) {
  return frame.ether_type == captures::kEtherTypeIpv4 && !frame.network.empty() &&
         (frame.network[0] & 0x0F) == kIpv4HeaderWords;
}

// An IPv4 packet the invalid-packet-format detector's checks refuse.
bool refused_by_format_checks(const captures::ParsedFrame& frame) {
  if (frame.ether_type != captures::kEtherTypeIpv4 || frame.network.empty()) return false;
  PktCheckResult result;
  return !PktCheckIPv4(frame.network.data(), static_cast<ULONG>(frame.network.size()), FALSE, &result, nullptr);
}

hostsim::FrameBatch frame_batch(NET_IFINDEX nic, std::vector<UINT8> frame) {
  hostsim::FrameBatch batch;
  batch.nic = nic;
  batch.frames.push_back(ndis::control::NetBufferShape{std::move(frame)});
  return batch;
}

class CaptureReplay {
 public:
  CaptureReplay(HostSession& session, const ReplayInputs& inputs, const ReplayCapture& capture,
                const replay::WithholdRule& withhold)
      : session_(session),
        host_(inputs.host),
        capture_(capture),
        chunking_(inputs.chunking),
        filter_lines_(inputs.filter_lines),
        withhold_(withhold),
        out_(inputs.out),
        table_([this](replay::Transport transport, UINT16 port) { return host_.serves(protocol_of(transport), port); },
               [this](const captures::Address& address) { return host_.peer(simulated(address)) != nullptr; }) {}

  bool run() {
    say("nphost: replaying %s: %zu frame(s)\n", capture_.file.string().c_str(), capture_.capture.frames.size());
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
      simulator_ = &simulator;
      for (const HostNic& nic : host_.nics) {
        simulator.set_frame_sink(nic.index, [this](const hostsim::FrameRecord& record) { log_frames(record); });
      }
      const size_t audit_lines = audit_line_count();
      const IntrusionLines intrusion(session_.corbel);
      PacketFilterLines filter_lines(session_.gatrel, filter_lines_);
      ReplayAssociations associations(session_.corbel, host_);
      const ReplayLocalAddresses local_addresses(session_.corbel, host_);
      ok &= local_addresses.ok();
      associations_ = &associations;
      if (!capture_.capture.frames.empty()) {
        clock_.emplace(capture_.capture.frames.front().time_ns);
        size_t number = 0;
        for (const captures::CapturedFrame& frame : capture_.capture.frames) {
          wait_until(clock_->due(frame.time_ns));
          feed(frame);
          filter_lines.frame_done(capture_.name, ++number);
        }
        // Held openings end before the capture's last conversations close, their frames played then.
        wait_for_openings(config.pend_timeout);
        for (const std::unique_ptr<Tracked>& tracked : tracked_) {
          if (!tracked->closed) ok &= close(*tracked);
        }
      }
      report_untracked();
      // A closed virtual connection goes 5 to 7 s after its close; the audit writer writes every 3 s.
      platform::scheduler().advance(platform::seconds(8));
      print_audit_lines(audit_lines, "  audit: ");
      ok &= report_stream_reports(session_.corbel, audit_lines);
      ok &= intrusion.report();
      ok &= report_tracked_flows(session_.gatrel);
      report_smb_gate();
      ok &= associations.ok();
      associations_ = nullptr;
      for (const HostNic& nic : host_.nics) simulator.set_frame_sink(nic.index, {});
      wfp::control::set_stream_bytes_kept(true);
      simulator_ = nullptr;
    }
    ok &= write_outputs();
    ok &= report(ndis::control::ledger().empty() && wfp::control::live_flows().empty(),
                 "the replay of " + capture_.name + " left no flow, list or MDL behind");
    return ok;
  }

 private:
  // Lets virtual time reach `due`, releasing the frames of conversations whose opening ends on the
  // way and closing UDP conversations that fall idle.
  void wait_until(platform::Time due) {
    for (;;) {
      const platform::Time idle = next_idle_time();
      const platform::Time deadline = std::min(due, idle);
      if (simulator_->wait_for_opening(deadline)) {
        release_decided();
        continue;
      }
      if (deadline == due) return;
      close_idle();
    }
  }

  // Lets virtual time go on until no opening is held, at most `longest` and then some.
  void wait_for_openings(platform::Time longest) {
    const platform::Time deadline = platform::scheduler().interrupt_time() + longest + platform::seconds(1);
    const auto held = [this] {
      return std::any_of(tracked_.begin(), tracked_.end(),
                         [](const std::unique_ptr<Tracked>& t) { return t->opening; });
    };
    while (held() && simulator_->wait_for_opening(deadline)) release_decided();
  }

  platform::Time next_idle_time() const {
    platform::Time next = std::numeric_limits<platform::Time>::max();
    const platform::Time idle = static_cast<platform::Time>(host_.udp_idle_ms) * platform::kTimeUnitsPerMillisecond;
    for (const std::unique_ptr<Tracked>& tracked : tracked_) {
      if (tracked->recorded.transport == replay::Transport::kUdp && !tracked->closed && !tracked->opening) {
        next = std::min(next, tracked->last_datagram + idle);
      }
    }
    return next;
  }

  void close_idle() {
    const platform::Time now = platform::scheduler().interrupt_time();
    const platform::Time idle = static_cast<platform::Time>(host_.udp_idle_ms) * platform::kTimeUnitsPerMillisecond;
    for (const std::unique_ptr<Tracked>& tracked : tracked_) {
      if (tracked->recorded.transport == replay::Transport::kUdp && !tracked->closed && !tracked->opening &&
          tracked->last_datagram + idle <= now) {
        ok_ &= close(*tracked);
      }
    }
  }

  // The conversations whose opening ended: an opened one's waiting frames play now, a refused
  // one's stop at the transport (those that came in passed the MAC layer); it closes with the
  // capture's end, its line then counting what the capture carried.
  void release_decided() {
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

  void feed(const captures::CapturedFrame& captured_frame) {
    std::string fault;
    const std::optional<captures::ParsedFrame> frame =
        captures::parse_frame(capture_.capture.link, captured_frame.bytes, &fault);
    if (!frame) {
      ++unparsable_;
      note_set_up(SetUp::kMalformedPackets);
      pass_mac_layer(captured_frame.bytes, /*from_host=*/false, first_nic());
      return;
    }
    if (refused_by_format_checks(*frame)) note_set_up(SetUp::kMalformedPackets);
    const replay::FramePlace place = table_.place(*frame);
    if (!place.conversation || !table_.conversation(*place.conversation).tracked) {
      ++mac_only_;
      if (place.conversation) ++untracked_frames_[*place.conversation];
      if (!place.from_host && frame->ip && frame->ip->protocol == captures::kProtocolIcmp &&
          host_.transform(simulated(frame->ip->source), captures::kProtocolIcmp, 0, 0) != nullptr &&
          plain_ipv4(*frame)) {
        note_set_up(SetUp::kUnprotectedPeer);
      }
      pass_untracked(*frame, place);
      return;
    }
    Tracked* tracked = place.opens ? start(*place.conversation, *frame) : tracked_of(*place.conversation);
    if (tracked != nullptr && tracked->as_passed && !place.from_host && plain_ipv4(*frame)) {
      note_set_up(SetUp::kUnprotectedPeer);
    }
    if (tracked == nullptr) {
      ++mac_only_;
      pass_untracked(*frame, place);
      return;
    }
    deliver(*tracked, {*frame, place.from_host, place.opens});
  }

  Tracked* tracked_of(size_t conversation) {
    auto found = tracked_by_conversation_.find(conversation);
    return found == tracked_by_conversation_.end() ? nullptr : found->second;
  }

  // A tracked conversation's first frame: its connection opens; an inbound one's frame passes the
  // MAC layer first and opens nothing when that layer keeps it from the stack.
  Tracked* start(size_t index, const captures::ParsedFrame& frame) {
    const replay::Conversation& conversation = table_.conversation(index);
    const HostNic* nic = host_.nic_for(family_of(conversation.host.address));
    const HostPeer* peer = host_.peer(simulated(conversation.peer.address));
    const hostsim::Protocol protocol = protocol_of(conversation.transport);
    const USHORT host_port =
        conversation.inbound ? host_.mapped(protocol, conversation.host.port) : conversation.host.port;
    const std::optional<ULONG_PTR> process = host_.process_of(protocol, host_port);
    if (nic == nullptr || peer == nullptr || !process) {
      say("nphost: conversation %zu: %s %s -> %s: %s; its frames pass the MAC layer only\n", index + 1,
          conversation.transport == replay::Transport::kTcp ? "tcp" : "udp", end_text(conversation.host).c_str(),
          end_text(conversation.peer).c_str(),
          nic == nullptr    ? "no NIC has an address of its family"
          : peer == nullptr ? "no peer line names the other end"
                            : "no endpoint line names the host's process");
      return nullptr;
    }
    auto tracked = std::make_unique<Tracked>(index, conversation, chunking_);
    Tracked& t = *tracked;
    t.nic = nic->index;
    t.host = {captured(*nic->address(family_of(conversation.host.address))), nic->mac};
    t.peer = {captured(peer->address), peer->mac};
    t.host_port = host_port;
    t.peer_port = conversation.inbound ? conversation.peer.port : host_.mapped(protocol, conversation.peer.port);
    const auto map = [](UINT16 recorded, UINT16 mapped) {
      return recorded == mapped ? std::nullopt : std::optional(std::pair<UINT16, UINT16>{recorded, mapped});
    };
    t.outgoing = {t.host, t.peer, map(conversation.host.port, t.host_port), true,
                  map(conversation.peer.port, t.peer_port)};
    t.incoming = t.outgoing;
    t.incoming.host_is_source = false;
    t.as_passed = host_.transform(simulated(conversation.peer.address), static_cast<UCHAR>(protocol), t.host_port,
                                  t.peer_port) != nullptr;
    if (conversation.transport == replay::Transport::kTcp) {
      if (withhold_) t.withholding = withhold_(conversation);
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

  // Opens the conversation's connection, its inspector scripted first.
  void open(Tracked& t) {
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

  void deliver(Tracked& t, const WaitingFrame& waiting) {
    if (t.opening) {
      t.waiting.push_back(waiting);
      return;
    }
    const captures::ParsedFrame& frame = waiting.frame;
    if (t.closed || t.refused) {
      // The transport has no connection for it: what comes in passes the MAC layer; what the host
      // sends after the close (a last ACK) leaves, what it would send for a refused one never does.
      if (t.refused) count_captured(t, waiting);
      if (!waiting.from_host || !t.refused) {
        pass_mac_layer(rewritten(frame, waiting.from_host ? t.outgoing : t.incoming), waiting.from_host, t.nic);
      }
      return;
    }
    const std::vector<UINT8> bytes = rewritten(frame, waiting.from_host ? t.outgoing : t.incoming);
    if (!waiting.from_host) {
      if (!reaches_stack(t.nic, bytes)) {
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
        t.waiting.insert(t.waiting.begin(), {frame, true, true});
        return;
      }
    }
    transport(t, frame, true, waiting.opening);
    if (!t.refused) simulator_->send_frames(frame_batch(t.nic, bytes));
  }

  // Whether the frame coming in reached the stack: passed, or absorbed by the MAC layer and
  // injected toward the stack in its place (a frame a transform was taken off), which happens on
  // the classifying thread, inside the call.
  bool reaches_stack(NET_IFINDEX nic, std::vector<UINT8> bytes) {
    const size_t injected_before = injected_to_stack_.load();
    const hostsim::FrameFate fate = simulator_->receive_frames(frame_batch(nic, std::move(bytes))).fate;
    return fate == hostsim::FrameFate::kStack ||
           (fate == hostsim::FrameFate::kAbsorbed && injected_to_stack_.load() != injected_before);
  }

  // What a conversation refused its connection carried, counted as captured. Its opening datagram
  // was counted when the connection opened; it comes here too when the refusal came after it waited.
  void count_captured(Tracked& t, const WaitingFrame& waiting) {
    const captures::ParsedFrame& frame = waiting.frame;
    const size_t d = direction_index(waiting.from_host);
    if (frame.udp) {
      if (!waiting.opening) t.counts[d].captured += frame.udp->payload.size();
      return;
    }
    t.counts[d].captured +=
        t.reassemblers[d].add({frame.tcp->seq, frame.tcp->flags, frame.tcp->payload}).bytes.size();
  }

  // A conversation's opening frame as the connection's: a TCP SYN's sequence numbers and options,
  // a UDP datagram counted (the connection sends it).
  void account_opening(Tracked& t, const captures::ParsedFrame& frame) {
    release_decided();
    if (t.recorded.transport == replay::Transport::kUdp) {
      const bool from_host = !t.recorded.inbound;
      t.counts[direction_index(from_host)].captured += frame.udp->payload.size();
    }
  }

  // The frame at the host's transport: a TCP segment's bytes put in order, cut as the chunking says
  // and played at the stream layer, its FIN or RST after them; a UDP datagram played as it came.
  void transport(Tracked& t, const captures::ParsedFrame& frame, bool from_host, bool opening) {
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
    const replay::TcpSide side = from_host != t.recorded.inbound ? replay::TcpSide::kClient : replay::TcpSide::kServer;
    if (tcp.flags & captures::kTcpSyn) {
      t.rebuilder.handshake(side, {tcp.seq, tcp.ack, tcp.flags, tcp.window, {tcp.options.begin(), tcp.options.end()}});
    }
    const replay::Delivery delivery = t.reassemblers[d].add({tcp.seq, tcp.flags, tcp.payload});
    t.counts[d].captured += delivery.bytes.size();
    std::vector<UINT8> bytes = delivery.bytes;
    if (t.withholding) {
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

  // Tells the conversation's withholding what each receiver got since it was last told.
  void tell_received(Tracked& t) {
    std::lock_guard lock(t.sink_mutex);
    for (; t.records_told < t.stream.size(); ++t.records_told) {
      const StreamRecord& record = t.stream[t.records_told];
      if (record.event == wfp::control::StreamEvent::kDelivered ||
          record.event == wfp::control::StreamEvent::kInjected) {
        t.withholding->received(record.direction == hostsim::Direction::kInbound, record.bytes);
      }
    }
  }

  std::vector<UINT8> rewritten(const captures::ParsedFrame& frame, const captures::Readdressing& how) {
    std::string fault;
    std::optional<std::vector<UINT8>> bytes = captures::readdress(frame, how, &fault);
    if (bytes) return std::move(*bytes);
    ++not_rewritten_;
    return {frame.bytes.begin(), frame.bytes.end()};
  }

  NET_IFINDEX first_nic() const { return host_.nics.front().index; }

  // A frame of no tracked conversation at the MAC layer of the NIC of its family, moved onto the
  // host's and the peers' addresses where the description names them.
  void pass_untracked(const captures::ParsedFrame& frame, const replay::FramePlace& place) {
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

  void pass_mac_layer(std::vector<UINT8> bytes, bool from_host, NET_IFINDEX nic) {
    if (bytes.empty()) return;
    const hostsim::FrameBatch batch = frame_batch(nic, std::move(bytes));
    if (from_host) {
      simulator_->send_frames(batch);
    } else {
      simulator_->receive_frames(batch);
    }
  }

  // Each frame a NIC logs as reaching the stack or the wire goes to that output, but those of
  // tracked TCP conversations after their SYNs: their segments are rebuilt from what each side got.
  void log_frames(const hostsim::FrameRecord& record) {
    lists_.add(record.injected                                 ? replay::ListFate::kInjected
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

  bool rebuilt(std::span<const UINT8> bytes) {
    const std::optional<captures::ParsedFrame> frame = captures::parse_frame(captures::LinkType::kEthernet, bytes);
    if (!frame || !frame->tcp || (frame->tcp->flags & captures::kTcpSyn) != 0) return false;
    const Tuple forward{frame->ip->source, frame->tcp->source_port, frame->ip->destination,
                        frame->tcp->destination_port};
    const Tuple backward{frame->ip->destination, frame->tcp->destination_port, frame->ip->source,
                         frame->tcp->source_port};
    std::lock_guard lock(tracked_mutex_);
    return tracked_tuples_.contains(forward) || tracked_tuples_.contains(backward);
  }

  // Closes the conversation's connection (waiting for a held opening to end), rebuilds its TCP
  // segments for the outputs and prints its line.
  bool close(Tracked& t) {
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

  // The conversation's segments from what each receiver got: the bytes a receiver got one after
  // another in MSS-sized segments, its FIN and RST where they came.
  bool rebuild(Tracked& t) {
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

  // The conversation's line, said to the terminal, and its event (run_events.h).
  void print(Tracked& t) {
    const bool inbound = t.recorded.inbound;
    const char* transport = t.recorded.transport == replay::Transport::kTcp ? "tcp" : "udp";
    const char* verdict =
        t.connection ? hostsim::outcome_text(t.result.outcome) : "kept from the stack at the MAC layer";
    const platform::Time held = t.decided_at - t.opened_at;
    std::string line = std::string(transport) + " " + (inbound ? "in " : "out ") + t.life.local.text() +
                       (inbound ? " <- " : " -> ") + t.life.remote.text() + " (recorded " + end_text(t.recorded.host) +
                       (inbound ? " <- " : " -> ") + end_text(t.recorded.peer) + "), process " +
                       std::to_string(t.life.process_id) + ": " + verdict + "; held " + seconds_text(held);
    Event event{{"event", "conversation"},
                {"capture", capture_.name},
                {"number", t.number + 1},
                {"transport", transport},
                {"direction", inbound ? "in" : "out"},
                {"local", t.life.local.text()},
                {"remote", t.life.remote.text()},
                {"process", t.life.process_id},
                {"verdict", verdict},
                {"held_ms", held / platform::kTimeUnitsPerMillisecond}};
    const char* receivers[2] = {"peer", "application"};
    for (size_t d = 0; d < 2; ++d) {
      const DirectionCount& count = t.counts[d];
      const char* end = received_end(t, d);
      line += "; to the " + std::string(receivers[d]) + " " + std::to_string(count.received) + " of " +
              std::to_string(count.captured) + " byte(s)" + end;
      event[d == 0 ? "to_peer" : "to_application"] = {
          {"delivered", count.received}, {"carried", count.captured}, {"end", *end ? end + 2 : ""}};
    }
    record_event(event);
    say("nphost: conversation %zu: %s\n", t.number + 1, line.c_str());
    print_own(t);
  }

  // The messages the drivers made themselves in the conversation's streams and the captured answers
  // withheld, as its withholding counted them; nothing when there were none.
  void print_own(Tracked& t) {
    if (!t.withholding) return;
    tell_received(t);
    const size_t to_peer = t.withholding->own(false);
    const size_t to_application = t.withholding->own(true);
    const size_t withheld = t.withholding->withheld();
    if (to_peer == 0 && to_application == 0 && withheld == 0) return;
    say("  own messages: %zu to the peer, %zu to the application; %zu captured answer(s) withheld\n", to_peer,
        to_application, withheld);
  }

  // The SMB gate's status once a policy switched it on (it stays loaded, not activated, without).
  void report_smb_gate() {
    for (ULONG status : component_statuses(session_.corbel, COMPONENT_SMB_SRV_PROXY).statuses) {
      if (status == COMPONENT_ACTIVATED || status == COMPONENT_DEACTIVATED) {
        say("nphost: %s: SMB gate %s\n", capture_.name.c_str(),
            status == COMPONENT_ACTIVATED ? "activated" : "deactivated");
      }
    }
  }

  // How a TCP direction ended for its receiver, as the stream layer told.
  const char* received_end(const Tracked& t, size_t d) {
    if (t.recorded.transport != replay::Transport::kTcp) return "";
    const hostsim::Direction direction = d == 0 ? hostsim::Direction::kOutbound : hostsim::Direction::kInbound;
    const char* end = "";
    for (const StreamRecord& record : t.stream) {
      if (record.direction != direction) continue;
      if (record.event == wfp::control::StreamEvent::kFin) end = ", FIN";
      if (record.event == wfp::control::StreamEvent::kReset) end = ", RST";
    }
    return end;
  }

  void report_untracked() {
    for (const auto& [index, frames] : untracked_frames_) {
      const replay::Conversation& conversation = table_.conversation(index);
      say("nphost: conversation %zu: %s %s -- %s: no opening captured; %zu frame(s) at the MAC layer only\n", index + 1,
          conversation.transport == replay::Transport::kTcp ? "tcp" : "udp", end_text(conversation.host).c_str(),
          end_text(conversation.peer).c_str(), frames);
    }
  }

  bool write_outputs() {
    const std::filesystem::path stack = out_ / (capture_.name + ".stack.pcap");
    const std::filesystem::path wire = out_ / (capture_.name + ".wire.pcap");
    std::pair<size_t, size_t> written{0, 0};
    try {
      written = outputs_.write(stack, wire);
    } catch (const std::exception& error) {
      return report(false, error.what());
    }
    const captures::Capture& capture = capture_.capture;
    say("nphost: replayed %s: %zu frame(s), %zu at the MAC layer only, %zu unparsable, %zu not re-addressed, "
        "%zu answer(s) withheld; %zu conversation(s), %zu tracked; %zu frame(s) to %s, %zu to %s\n",
        capture_.name.c_str(), capture.frames.size(), mac_only_, unparsable_, not_rewritten_, withheld_, table_.size(),
        tracked_.size(), written.first, stack.filename().string().c_str(), written.second,
        wire.filename().string().c_str());
    say("nphost: %s: %s\n", capture_.name.c_str(), lists_.text().c_str());
    if (capture.times_went_back != 0) {
      say("nphost: %s: %zu frame(s) went back in time and took the latest time before them\n", capture_.name.c_str(),
          capture.times_went_back);
    }
    // What was there is replayed, but not the whole capture: the run fails.
    if (capture.truncated) say("nphost: %s ends inside a frame: %s\n", capture_.name.c_str(), capture.fault.c_str());
    return ok_ && !capture.truncated;
  }

  using Tuple = std::tuple<captures::Address, UINT16, captures::Address, UINT16>;

  HostSession& session_;
  const HostDescription& host_;
  const ReplayCapture& capture_;
  const replay::Chunking chunking_;
  const bool filter_lines_;
  const replay::WithholdRule& withhold_;
  const std::filesystem::path out_;
  replay::ConversationTable table_;
  hostsim::Simulator* simulator_ = nullptr;
  ReplayAssociations* associations_ = nullptr;
  std::optional<ReplayClock> clock_;
  std::vector<std::unique_ptr<Tracked>> tracked_;  // in the order they opened
  std::map<size_t, Tracked*> tracked_by_conversation_;
  std::map<size_t, size_t> untracked_frames_;  // by conversation
  // By recorded address: the MAC its first ARP came from.
  std::map<captures::Address, captures::Mac> arp_stations_;
  std::mutex tracked_mutex_;
  std::set<Tuple> tracked_tuples_;  // the re-addressed ends of tracked TCP conversations, host first
  replay::ReplayOutputs outputs_;
  replay::FrameListTally lists_;
  std::atomic<size_t> injected_to_stack_ = 0;  // frames injected toward the stack so far
  size_t unparsable_ = 0;
  size_t mac_only_ = 0;
  size_t not_rewritten_ = 0;
  size_t withheld_ = 0;
  bool ok_ = true;
};

}  // namespace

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
