// The replay's lines: each conversation's, the SMB gate's, the untracked conversations' and the
// summary. See capture_replay.h.

#include <algorithm>
#include <cstdio>

#include "capture_replay.h"
#include "corbel/components.h"
#include "host/component_statuses.h"
#include "output/report.h"
#include "output/run_events.h"
#include "output/run_output.h"

namespace nphost::replaying {
namespace {

// The ports the SMB gate serves: NetBIOS sessions and SMB over TCP.
constexpr USHORT kSmbSessionPort = 139;
constexpr USHORT kSmbDirectPort = 445;

}  // namespace

// Builds the terminal line and the "conversation" event side by side from the same counts. It
// records the event, prints the line numbered from 1, then adds the own-messages line through
// print_own.
void CaptureReplay::print(Tracked& t) {
  const bool inbound = t.recorded.inbound;
  const char* transport = t.recorded.transport == replay::Transport::kTcp ? "tcp" : "udp";
  // A tracked conversation without a connection never reached the stack, so its verdict reads as
  // kept at the MAC layer instead of an outcome.
  const std::string verdict =
      t.connection ? hostsim::outcome_text(t.result.outcome) : "kept from the stack at the MAC layer";
  // Without a block-reason source, no conversation gets a blocked_by or block_report.
  const std::optional<BlockReason> blocked =
      block_reasons_ != nullptr ? block_reasons_->take(t.life.local, t.life.remote) : std::nullopt;
  // A block page in either direction, or a flow the drivers dropped, changes how verdict_text
  // words the decision.
  const bool page_given = t.counts[0].block_page.bytes() != 0 || t.counts[1].block_page.bytes() != 0;
  const std::string decided = verdict_text(blocked, page_given || dropped_by_the_drivers(t.result.flow_id), verdict);
  // Time from opening to decision. For example, a conversation waiting 2 s for component 1's
  // answer prints "held 2.000 s", and the event gets held_ms 2000.
  const platform::Time held = t.decided_at - t.opened_at;
  std::string line = std::string(transport) + " " + (inbound ? "in " : "out ") + t.life.local.text() +
                     (inbound ? " <- " : " -> ") + t.life.remote.text() + " (recorded " + end_text(t.recorded.host) +
                     (inbound ? " <- " : " -> ") + end_text(t.recorded.peer) + "), process " +
                     std::to_string(t.life.process_id) + ": " + decided + "; held " + seconds_text(held);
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
  if (blocked) {
    event["blocked_by"] = blocked->kind;
    event["block_report"] = blocked->what;
  }
  // Index 0 counts what reached the peer and index 1 what reached the application; received_end
  // maps these to the outbound and inbound stream records.
  const char* receivers[2] = {"peer", "application"};
  for (size_t d = 0; d < 2; ++d) {
    const DirectionCount& count = t.counts[d];
    const char* end = received_end(t, d);
    // The drivers' answer to a blocked request comes apart from what the capture carried.
    const UINT64 page = count.block_page.bytes();
    // The received count includes the block page. For example, 300 received with a 200-byte page
    // means 100 of the capture's bytes got through.
    const UINT64 carried_received = count.received - page;
    line += "; to the " + std::string(receivers[d]) + " " + std::to_string(carried_received) + " of " +
            std::to_string(count.captured) + " byte(s)";
    if (page != 0) {
      // Captured bytes that did not arrive are floored at zero. For example, 178 captured and 87
      // carried means a page in place of 91.
      line += ", block page of " + std::to_string(page) + " byte(s) in place of " +
              std::to_string(count.captured > carried_received ? count.captured - carried_received : 0);
    }
    line += end;
    Event& side = event[d == 0 ? "to_peer" : "to_application"];
    // Skipping the two-character ", " prefix leaves "FIN" or "RST" in the event; a conversation
    // with no end stores "".
    side = {{"delivered", count.received}, {"carried", count.captured}, {"end", *end ? end + 2 : ""}};
    if (page != 0) side["block_page"] = page;
  }
  record_event(event);
  say("nphost: conversation %zu: %s\n", t.number + 1, line.c_str());
  print_own(t);
}

void CaptureReplay::print_own(Tracked& t) {
  // Only conversations with a withholding record have own messages to report.
  if (!t.withholding) return;
  // The received counts are told before the own-message counts are read.
  tell_received(t);
  const size_t to_peer = t.withholding->own(false);
  const size_t to_application = t.withholding->own(true);
  const size_t withheld = t.withholding->withheld();
  // The line is left out when there were no own messages and nothing was withheld.
  if (to_peer == 0 && to_application == 0 && withheld == 0) return;
  say("  own messages: %zu to the peer, %zu to the application; %zu captured answer(s) withheld\n", to_peer,
      to_application, withheld);
}

// Prints each SMB gate activation or deactivation reported for this session, but only when the
// capture held a connection the gate serves.
void CaptureReplay::report_smb_gate() {
  // The gate serves inbound connections to the SMB ports alone: a policy with SMB rules switches it
  // on whatever the capture holds, which is news of the capture only when it had such a connection.
  const bool served = std::any_of(tracked_.begin(), tracked_.end(), [](const std::unique_ptr<Tracked>& t) {
    return t->life.protocol == hostsim::Protocol::kTcp && t->life.direction == hostsim::Direction::kInbound &&
           (t->life.local.port == kSmbSessionPort || t->life.local.port == kSmbDirectPort);
  });
  if (!served) return;
  // Statuses other than activated and deactivated are skipped.
  for (ULONG status : component_statuses(session_.corbel, COMPONENT_SMB_SRV_PROXY).statuses) {
    if (status == COMPONENT_ACTIVATED || status == COMPONENT_DEACTIVATED) {
      say("nphost: %s: SMB gate %s\n", capture_.name.c_str(),
          status == COMPONENT_ACTIVATED ? "activated" : "deactivated");
    }
  }
}

// Returns the last FIN or RST seen in one direction, so a reset after a FIN prints ", RST". UDP
// conversations, and TCP ones with neither record, get "".
const char* CaptureReplay::received_end(const Tracked& t, size_t d) {
  if (t.recorded.transport != replay::Transport::kTcp) return "";
  // d 0 (to the peer) reads the outbound records, and d 1 (to the application) reads the inbound
  // ones.
  const hostsim::Direction direction = d == 0 ? hostsim::Direction::kOutbound : hostsim::Direction::kInbound;
  const char* end = "";
  for (const StreamRecord& record : t.stream) {
    if (record.direction != direction) continue;
    if (record.event == wfp::control::StreamEvent::kFin) end = ", FIN";
    if (record.event == wfp::control::StreamEvent::kReset) end = ", RST";
  }
  return end;
}

void CaptureReplay::report_untracked() {
  // Each entry pairs a conversation's index in the table with its frame count, numbered from 1
  // like the tracked conversations.
  for (const auto& [index, frames] : untracked_frames_) {
    const replay::Conversation& conversation = table_.conversation(index);
    say("nphost: conversation %zu: %s %s -- %s: no opening captured; %zu frame(s) at the MAC layer only\n", index + 1,
        conversation.transport == replay::Transport::kTcp ? "tcp" : "udp", end_text(conversation.host).c_str(),
        end_text(conversation.peer).c_str(), frames);
  }
}

// Records the "replayed" event, writes the stack and wire captures, then prints the summary lines.
// It returns false when writing throws, when the replay already failed, or when the capture was
// truncated.
bool CaptureReplay::write_outputs() {
  const std::filesystem::path stack = out_ / (capture_.name + ".stack.pcap");
  const std::filesystem::path wire = out_ / (capture_.name + ".wire.pcap");
  const captures::Capture& capture = capture_.capture;
  // The event is recorded before writing, so it appears even if writing fails. Its untracked count
  // adds the conversations without a captured opening to the unplaced frames.
  record_event({{"event", "replayed"},
                {"capture", capture_.name},
                {"frames", capture.frames.size()},
                {"mac_layer_only", mac_only_},
                {"not_readdressed", not_rewritten_},
                {"unparsable", unparsable_},
                {"cut_by_snap_length", cut_},
                {"untracked", untracked_frames_.size() + unplaced_.size()}});
  std::pair<size_t, size_t> written{0, 0};
  // Logged fragments are added to the outputs before they are written, so both files include them.
  add_logged_fragments();
  try {
    // Returns the frame counts written to the stack and wire files, in that order.
    written = outputs_.write(stack, wire);
  } catch (const std::exception& error) {
    // A write failure ends the method here, before any summary line is printed.
    return report(false, error.what());
  }
  const std::string overlapping =
      overlapping_ == 0 ? "" : ", " + std::to_string(overlapping_) + " datagram(s) of overlapping fragments discarded";
  say("nphost: replayed %s: %zu frame(s), %zu at the MAC layer only, %zu unparsable, %zu cut by the snap length, "
      "%zu not re-addressed, %zu answer(s) withheld%s; %zu conversation(s), %zu tracked; %zu frame(s) to %s, %zu to "
      "%s\n",
      capture_.name.c_str(), capture.frames.size(), mac_only_, unparsable_, cut_, not_rewritten_, withheld_,
      overlapping.c_str(), table_.size(), tracked_.size(), written.first, stack.filename().string().c_str(),
      written.second, wire.filename().string().c_str());
  say("nphost: %s: %s\n", capture_.name.c_str(), lists_.text().c_str());
  if (capture.times_went_back != 0) {
    say("nphost: %s: %zu frame(s) went back in time and took the latest time before them\n", capture_.name.c_str(),
        capture.times_went_back);
  }
  // What was there is replayed, but not the whole capture: the run fails.
  if (capture.truncated) say("nphost: %s ends inside a frame: %s\n", capture_.name.c_str(), capture.fault.c_str());
  return ok_ && !capture.truncated;
}

}  // namespace nphost::replaying
