// The replay of one capture, a class of its own over four files: replay_driver.cpp drives its
// conversations through the host's transport, replay_fragments.cpp puts the datagrams the capture
// carries in fragments back together, replay_passing.cpp passes the frames of no tracked
// conversation and those kept at the MAC layer, replay_printing.cpp prints the conversations' lines
// and the replay's summary. See replay_driver.h and docs/replay.md.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/scheduler.h"
#include "replay/block_reasons.h"
#include "replay/drivers_answer.h"
#include "captures/readdressing.h"
#include "host/life_actions.h"
#include "output/expected_errors.h"
#include "host/simulated_host.h"
#include "hostsim/simulator.h"
#include "ndis/control/shapes.h"
#include "replay/chunker.h"
#include "replay/frame_list_tally.h"
#include "replay/ip_reassembler.h"
#include "replay/replay_driver.h"
#include "replay/replay_outputs.h"
#include "replay/tcp_reassembler.h"
#include "replay/tcp_rebuilder.h"
#include "replay_associations.h"
#include "wfp/control/flows.h"

namespace nphost::replaying {

// Windows' system time counts 100-ns units from 1601, a capture's nanoseconds from 1970.
constexpr UINT64 kUnixEpochAsSystemTime = 116'444'736'000'000'000ULL;
constexpr platform::Time kNanosecondsPerUnit = 100;

hostsim::Address simulated(const captures::Address& address);

captures::Address captured(const hostsim::Address& address);

USHORT family_of(const captures::Address& address);

hostsim::Protocol protocol_of(replay::Transport transport);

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

std::string end_text(const replay::RecordedEnd& end);

// One thing a receiver of a tracked TCP conversation got at the stream layer, when.
struct StreamRecord {
  UINT64 time_ns;
  hostsim::Direction direction;
  wfp::control::StreamEvent event;
  std::vector<UINT8> bytes;
};

// How long the host's stack keeps a datagram's fragments waiting for the rest: longer than the
// drivers' 2 s, so that what they pass whole the host takes whole too.
constexpr UINT64 kFragmentTimeLimitNs = 60'000'000'000;

// How long after a datagram's last fragment came in the drivers may still hand fragments of it to
// the stack: they hold an incomplete datagram's fragments 2 s from its first and give them back at
// their next check (each second). What the stack has not made whole by then it never gets.
constexpr UINT64 kDriversFragmentHoldNs = 4'000'000'000;

// A datagram the capture carries in fragments, while they are not all there.
struct FragmentedDatagram {
  bool from_host = false;
  std::vector<captures::ParsedFrame> fragments;  // as captured, in capture order
  // Coming in: the datagram its fragments make at the stack (re-addressed), and whether they made it
  // whole there.
  std::optional<replay::DatagramKey> at_stack;
  bool reached_stack = false;
};

// A datagram the captured fragments made whole: its fragments and its bytes (the recorded
// addresses), which the frame played at its conversation views.
struct WholeDatagram {
  WholeDatagram(FragmentedDatagram fragmented, std::vector<UINT8> datagram)
      : fragments(std::move(fragmented)), bytes(std::move(datagram)) {}
  WholeDatagram(const WholeDatagram&) = delete;
  WholeDatagram& operator=(const WholeDatagram&) = delete;

  FragmentedDatagram fragments;
  std::vector<UINT8> bytes;
};

// A TCP fragment as a NIC logged it: to its output unless its datagram is a tracked conversation's,
// whose segments are rebuilt.
struct LoggedFragment {
  replay::Output output;
  UINT64 time_ns;
  std::vector<UINT8> bytes;
  replay::DatagramKey key;
};

// A frame of a tracked conversation waiting for its opening to end.
struct WaitingFrame {
  captures::ParsedFrame frame;
  bool from_host;
  bool opening;  // the frame the conversation's opening carries
  // A datagram the capture carries in fragments (`frame` is the whole one): coming in, its fragments
  // met the MAC layer as they came; going out, the NIC sends them once the transport took it.
  const WholeDatagram* datagram = nullptr;
};

// What a direction of a tracked conversation carried, as captured and as received.
struct DirectionCount {
  UINT64 captured = 0;  // in-order bytes (datagrams' payloads)
  UINT64 received = 0;  // what the receiver got (stream sink, or the datagrams delivered)
  BlockPageCount block_page;  // of that, the drivers' own answer to a blocked request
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

size_t direction_index(bool from_host);

// An IPv4 packet the invalid-packet-format detector's checks refuse.
bool refused_by_format_checks(const captures::ParsedFrame& frame);

hostsim::FrameBatch frame_batch(NET_IFINDEX nic, std::vector<UINT8> frame);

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
               [this](const captures::Address& address) { return host_.peer(simulated(address)) != nullptr; }) {
    KeInitializeEvent(&stack_news_, SynchronizationEvent, FALSE);
  }

  bool run();

 private:
  // Lets virtual time reach `due`, releasing the frames of conversations whose opening ends on the
  // way, closing UDP conversations that fall idle and playing the datagrams coming in that the
  // stack gets whole meanwhile, or whose time at the drivers ends.
  void wait_until(platform::Time due);
  // One step of it: until `due` (true), or the first thing on the way.
  bool wait_step(platform::Time due);

  // Lets virtual time go on until no opening is held, at most `longest` and then some.
  void wait_for_openings(platform::Time longest);

  platform::Time next_idle_time() const;

  void close_idle();

  // The conversations whose opening ended: an opened one's waiting frames play now, a refused
  // one's stop at the transport (those that came in passed the MAC layer); it closes with the
  // capture's end, its line then counting what the capture carried.
  void release_decided();

  void feed(const captures::CapturedFrame& captured_frame);

  // A frame, or a datagram whole from its fragments, at its conversation: tracked, or passed.
  void play(const captures::ParsedFrame& frame, const WholeDatagram* datagram);

  // A fragment of a datagram: coming in, it meets the MAC layer at once and what reaches the stack is
  // put together there; going out, it waits for the rest. Once the captured fragments make the
  // datagram whole, it plays at its conversation.
  void feed_fragment(const captures::ParsedFrame& fragment);

  // Puts together the fragments the NICs passed or the drivers injected toward the stack; a datagram
  // coming in that the captured fragments made whole plays once the stack has made it whole too.
  void take_stack_fragments();

  // A datagram the captured fragments made whole, at its conversation: coming in, once the stack has
  // it whole (now, later when the drivers hold fragments of it, or never: see decide_overdue).
  void play_whole(const replay::DatagramKey& key, std::vector<UINT8> bytes);
  void play_datagram(const WholeDatagram& whole);

  // The datagrams coming in that the stack has not made whole within the drivers' hold after their
  // last fragment: they play as kept from the stack. next_stack_deadline() is the first one's time.
  void decide_overdue();
  platform::Time next_stack_deadline();

  // Drops the datagrams whose time is up, or every one still in fragments (the capture's end): the
  // fragments the host would have sent pass the MAC layer only.
  void expire_fragments();
  void end_fragments();
  void drop_fragments(const replay::DatagramKey& key);

  // A fragment of no tracked conversation (its datagram's, had it one) at the MAC layer.
  void pass_fragment(const captures::ParsedFrame& fragment, bool from_host);

  // The TCP fragments the NICs logged to the outputs, but those of tracked conversations.
  void add_logged_fragments();

  // Sends what the host sent as captured (the frame, or the datagram's fragments) at the NIC.
  void send_captured(Tracked& t, const WaitingFrame& waiting);

  // A frame that brings error lines of the drivers' (expected_errors.h), counted as their cause.
  void note_frame_cause(SetUp cause);

  Tracked* tracked_of(size_t conversation);

  // A tracked conversation's first frame: its connection opens; an inbound one's frame passes the
  // MAC layer first and opens nothing when that layer keeps it from the stack.
  Tracked* start(size_t index, const captures::ParsedFrame& frame);

  // Opens the conversation's connection, its inspector scripted first.
  void open(Tracked& t);

  void deliver(Tracked& t, const WaitingFrame& waiting);

  // Whether the frame coming in reached the stack: passed, or absorbed by the MAC layer and
  // injected toward the stack in its place (a frame a transform was taken off), which happens on
  // the classifying thread, inside the call.
  bool reaches_stack(NET_IFINDEX nic, std::vector<UINT8> bytes);

  // What a conversation refused its connection carried, counted as captured. Its opening datagram
  // was counted when the connection opened; it comes here too when the refusal came after it waited.
  void count_captured(Tracked& t, const WaitingFrame& waiting);

  // A conversation's opening frame as the connection's: a TCP SYN's sequence numbers and options,
  // a UDP datagram counted (the connection sends it).
  void account_opening(Tracked& t, const captures::ParsedFrame& frame);

  // The frame at the host's transport: a TCP segment's bytes put in order, cut as the chunking says
  // and played at the stream layer, its FIN or RST after them; a UDP datagram played as it came.
  void transport(Tracked& t, const captures::ParsedFrame& frame, bool from_host, bool opening);

  // Tells the conversation's withholding what each receiver got since it was last told.
  void tell_received(Tracked& t);

  std::vector<UINT8> rewritten(const captures::ParsedFrame& frame, const captures::Readdressing& how);

  NET_IFINDEX first_nic() const;

  // A frame of no tracked conversation at the MAC layer of the NIC of its family, moved onto the
  // host's and the peers' addresses where the description names them.
  void pass_untracked(const captures::ParsedFrame& frame, const replay::FramePlace& place);

  // A frame of no tracked conversation moved onto the host's and the peers' addresses where the
  // description names them (the conversation's server port mapped), unchanged and counted where it
  // names none; the NIC of its family, the first one else.
  struct Passing {
    std::vector<UINT8> bytes;
    NET_IFINDEX nic;
  };
  Passing untracked_passing(const captures::ParsedFrame& frame, bool from_host,
                            const replay::Conversation* conversation);

  void pass_mac_layer(std::vector<UINT8> bytes, bool from_host, NET_IFINDEX nic);

  // Each frame a NIC logs as reaching the stack or the wire goes to that output, but those of
  // tracked TCP conversations after their SYNs: their segments are rebuilt from what each side got.
  void log_frames(const hostsim::FrameRecord& record);

  bool rebuilt(const captures::ParsedFrame& frame);

  // Closes the conversation's connection (waiting for a held opening to end), rebuilds its TCP
  // segments for the outputs and prints its line.
  bool close(Tracked& t);

  // The conversation's segments from what each receiver got: the bytes a receiver got one after
  // another in MSS-sized segments, its FIN and RST where they came.
  bool rebuild(Tracked& t);

  // The conversation's line, said to the terminal, and its event (run_events.h).
  void print(Tracked& t);

  // The messages the drivers made themselves in the conversation's streams and the captured answers
  // withheld, as its withholding counted them; nothing when there were none.
  void print_own(Tracked& t);

  // The SMB gate's status once a policy switched it on (it stays loaded, not activated, without),
  // when the capture had a connection the gate serves (inbound to port 139 or 445).
  void report_smb_gate();

  // How a TCP direction ended for its receiver, as the stream layer told.
  const char* received_end(const Tracked& t, size_t d);

  void report_untracked();

  bool write_outputs();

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
  BlockReasons* block_reasons_ = nullptr;
  std::optional<ReplayClock> clock_;
  std::vector<std::unique_ptr<Tracked>> tracked_;  // in the order they opened
  std::map<size_t, Tracked*> tracked_by_conversation_;
  std::map<size_t, size_t> untracked_frames_;  // by conversation
  // The conversations with an opening that the description gives no place (no NIC, peer line or
  // endpoint line): untracked too, their frames at the MAC layer only.
  std::set<size_t> unplaced_;
  // By recorded address: the MAC its first ARP came from.
  std::map<captures::Address, captures::Mac> arp_stations_;
  std::mutex tracked_mutex_;
  std::set<Tuple> tracked_tuples_;  // the re-addressed ends of tracked TCP conversations, host first
  replay::ReplayOutputs outputs_;
  replay::FrameListTally lists_;
  std::atomic<size_t> injected_to_stack_ = 0;  // frames injected toward the stack so far
  // Datagrams in fragments as captured, put together by their recorded key: those not whole yet, and
  // the whole ones (waiting frames point into them)...
  replay::IpReassembler captured_fragments_{kFragmentTimeLimitNs};
  std::map<replay::DatagramKey, FragmentedDatagram> fragmented_;
  std::deque<WholeDatagram> whole_datagrams_;
  // ...and as the host's stack got them, by their re-addressed key, which names the captured one;
  // the whole ones coming in that wait for the stack, by that key and by their deadline (capture
  // time), the kDriversFragmentHoldNs after the fragment that made them whole.
  replay::IpReassembler stack_fragments_{kFragmentTimeLimitNs};
  std::map<replay::DatagramKey, replay::DatagramKey> recorded_by_stack_key_;
  std::map<replay::DatagramKey, WholeDatagram*> awaiting_stack_;
  struct StackDeadline {
    UINT64 time_ns;
    replay::DatagramKey at_stack;
    const WholeDatagram* whole;
  };
  std::deque<StackDeadline> stack_deadlines_;  // in time order; those the stack made whole stay, stale
  // What the NICs' sinks gather: the fragments' IP packets that reached the stack (each signalling
  // `stack_news_`, which ends the replay's waits), and the TCP fragments logged.
  KEVENT stack_news_;
  std::mutex fragments_mutex_;
  std::vector<std::vector<UINT8>> fragments_at_stack_;
  std::vector<LoggedFragment> tcp_fragments_;
  std::set<std::pair<replay::Output, replay::DatagramKey>> rebuilt_datagrams_;  // tracked conversations'
  size_t overlapping_ = 0;  // datagrams discarded for overlapping fragments
  size_t unparsable_ = 0;  // but those the snap length cut
  size_t cut_ = 0;         // unparsable, the snap length having cut them
  size_t mac_only_ = 0;
  size_t not_rewritten_ = 0;
  size_t withheld_ = 0;
  bool ok_ = true;
};

}  // namespace nphost::replaying
