/*
 * Plays each scripted connection life through the host simulator and prints what the drivers did
 * with it. For each life, run_lives scripts the inspector and user-mode peers, optionally pushes a
 * security association, marks the engine's pended-operation and injection lists and the filters
 * present, runs the life, then lets virtual time pass so closes, removals and audit writes
 * complete. print_life then prints the life's header, records it as a "conversation" event, merges
 * the timed actions into the classification trace, and lists holds, injections, stream events and
 * per-direction deliveries; connection notices and new audit lines follow. A failing life is
 * reported and the loop goes on; at the end no flow or ledger entry may remain.
 */
#include "lives.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/scheduler.h"
#include "host/associations.h"
#include "host/connection_notices.h"
#include "host/life_actions.h"
#include "host/simulated_host.h"
#include "hostsim/simulator.h"
#include "km/km.h"
#include "ndis/control/ledger.h"
#include "output/audit_file.h"
#include "output/report.h"
#include "output/run_events.h"
#include "wfp/control/engine.h"
#include "wfp/control/flows.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"

namespace nphost {
namespace {

const char* verdict_action_text(FWP_ACTION_TYPE action) {
  // Action types not listed print as "other".
  switch (action) {
    case FWP_ACTION_PERMIT:
      return "permit";
    case FWP_ACTION_BLOCK:
      return "block";
    case FWP_ACTION_NONE:
      return "none";
    case FWP_ACTION_NONE_NO_MATCH:
      return "no filter";
    default:
      return "other";
  }
}

// Bytes as a C string literal, cut after 48 of them.
std::string quoted(const std::vector<UINT8>& bytes) {
  // Example: bytes 0x01 'A' print as \x01\x41, because "\x01A" would read as a single escape; 50
  // bytes show the first 48, followed by "..." outside the quotes.
  std::string text = "\"";
  const size_t shown = std::min<size_t>(bytes.size(), 48);
  bool after_hex = false;  // a hex digit right after \xHH would read as part of it
  for (size_t i = 0; i < shown; ++i) {
    const UINT8 c = bytes[i];
    // A hex digit is treated as unprintable only right after a \x escape, which forces it to be
    // escaped too.
    const bool printable = c >= 0x20 && c < 0x7F && !(after_hex && std::isxdigit(c));
    after_hex = false;
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (printable) {
      text += static_cast<char>(c);
    } else {
      // Room for "\xHH" and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
      after_hex = true;
    }
  }
  text += "\"";
  if (shown < bytes.size()) text += "...";
  return text;
}

// How a TCP direction ended for its receiver; empty while it is open.
const char* stream_end(const wfp::control::StreamLog& stream) {
  // Checked in this order, so a direction with more than one flag shows only the first that is
  // set.
  if (stream.dropped) return "; the connection dropped";
  if (stream.reset) return "; RST";
  if (stream.fin) return "; FIN";
  return "";
}

// `stream`: the direction's stream log, for a TCP life with a flow.
void print_direction(const char* who, const hostsim::DirectionLog& log, const wfp::control::StreamLog* stream) {
  std::printf("  %s got %zu byte(s)", who, log.delivered.size());
  if (!log.delivered.empty()) std::printf(": %s", quoted(log.delivered).c_str());
  // Each count is printed only when nonzero; the stream's end is shown only for a TCP life with a
  // flow.
  if (log.blocked != 0) std::printf("; %zu blocked", log.blocked);
  if (log.absorbed != 0) std::printf("; %zu absorbed", log.absorbed);
  if (log.deferred != 0) std::printf("; %zu still deferred", log.deferred);
  if (log.after_close != 0) std::printf("; %zu after its close", log.after_close);
  if (stream != nullptr) std::printf("%s", stream_end(*stream));
  std::printf("\n");
}

const char* event_text(wfp::control::StreamEvent event) {
  switch (event) {
    case wfp::control::StreamEvent::kDelivered:
      return "delivered";
    case wfp::control::StreamEvent::kInjected:
      return "injected";
    case wfp::control::StreamEvent::kBlocked:
      return "blocked";
    case wfp::control::StreamEvent::kAbsorbed:
      return "absorbed";
    case wfp::control::StreamEvent::kHeld:
      return "held";
    case wfp::control::StreamEvent::kContinued:
      return "continued";
    case wfp::control::StreamEvent::kFin:
      return "FIN";
    case wfp::control::StreamEvent::kReset:
      return "RST";
    case wfp::control::StreamEvent::kDropped:
      return "dropped";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// An inspected direction's stream in the order things happened to it, a run of events of one kind
// summed: "absorbed 40, injected 40, FIN".
void print_stream_events(const char* to, const wfp::control::StreamLog& stream) {
  std::printf("  stream to the %s:", to);
  if (stream.entries.empty()) std::printf(" nothing");
  // The inner loop advances `i` over a whole run of equal events, which is why this loop has no
  // increment: absorbed 10, absorbed 30, injected 40, FIN prints "absorbed 40, injected 40, FIN".
  for (size_t i = 0; i < stream.entries.size();) {
    const bool first = i == 0;
    const wfp::control::StreamEvent event = stream.entries[i].event;
    size_t bytes = 0;
    for (; i < stream.entries.size() && stream.entries[i].event == event; ++i) bytes += stream.entries[i].bytes;
    // FIN, RST and drops carry no byte count.
    const bool counted = event != wfp::control::StreamEvent::kFin && event != wfp::control::StreamEvent::kReset &&
                         event != wfp::control::StreamEvent::kDropped;
    std::printf("%s %s", first ? "" : ",", event_text(event));
    if (counted) std::printf(" %zu", bytes);
  }
  std::printf("\n");
}

// What the engine recorded of one life: the classifications it pended and the transport injections
// that followed, in order, and the filters there were before it (a filter Gatrel adds during a life
// is a disconnected connection's, gone with the connection by the life's end).
struct EngineRecord {
  std::vector<wfp::control::PendedOperationInfo> holds;
  std::vector<wfp::control::TransportInjectionInfo> injections;
  std::set<UINT64> filters_before;
};

// The engine's records from the given counts on.
class EngineRecordMark {
 public:
  // Must be constructed before the life runs: it keeps the current lengths of the global pended
  // and injection lists and the IDs of the filters present now.
  EngineRecordMark()
      : holds_(wfp::control::pended_operations().size()), injections_(wfp::control::transport_injections().size()) {
    for (const wfp::control::FilterInfo& filter : wfp::control::engine_objects().filters) filters_.insert(filter.id);
  }

  // Takes fresh copies of both lists and skips the entries counted at marking, which holds only
  // while the lists are appended to and not shortened between the two calls.
  EngineRecord since() const {
    std::vector<wfp::control::PendedOperationInfo> holds = wfp::control::pended_operations();
    std::vector<wfp::control::TransportInjectionInfo> injections = wfp::control::transport_injections();
    return {{holds.begin() + static_cast<std::ptrdiff_t>(holds_), holds.end()},
            {injections.begin() + static_cast<std::ptrdiff_t>(injections_), injections.end()},
            filters_};
  }

 private:
  size_t holds_;
  size_t injections_;
  std::set<UINT64> filters_;
};

// The layer's name as the trace gives it.
std::string layer_text(const hostsim::LifeResult& result, UINT16 layer_id) {
  // The first trace entry with the layer's ID gives its name; a layer the trace never reached
  // prints as "layer <id>".
  for (const hostsim::TraceEntry& entry : result.trace) {
    if (entry.layer_id == layer_id) return entry.layer;
  }
  return "layer " + std::to_string(layer_id);
}

std::string hold_text(const wfp::control::PendedOperationInfo& hold) {
  switch (hold.state) {
    case wfp::control::PendState::kParked:
      return "still held";
    case wfp::control::PendState::kAwaitingInjection:
      return "completed, its packet not re-injected";
    case wfp::control::PendState::kReauthorizing:
      return "completed, not re-authorized yet";
    case wfp::control::PendState::kReauthorized:
      // A re-authorized hold falls through to report the re-authorization's action, or "?" when
      // none was recorded.
      break;
  }
  return std::string("completed, re-authorized: ") +
         (hold.reauthorization ? verdict_action_text(hold.reauthorization->action) : "?");
}

void print_engine_record(const hostsim::LifeResult& result, const EngineRecord& record) {
  for (const wfp::control::PendedOperationInfo& hold : record.holds) {
    std::printf("  held at %s: %s\n", layer_text(result, hold.layer_id).c_str(), hold_text(hold).c_str());
  }
  for (const wfp::control::TransportInjectionInfo& injection : record.injections) {
    std::printf("  re-injected as %s: %zu list(s), %s\n",
                injection.direction == wfp::control::TransportDirection::kSend ? "sent" : "received",
                injection.lists.size(), injection.delivered ? "delivered" : "not delivered");
  }
}

// "+1.040 s": an interrupt time counted from the life's start.
std::string life_time(platform::Time time, platform::Time start) { return "+" + seconds_text(time - start); }

void print_trace_entry(const hostsim::TraceEntry& entry, const EngineRecord& record, platform::Time start) {
  // The suffix marks a re-authorization first; otherwise only STREAM layers get "(sent)" or
  // "(received)" by direction, and other layers none.
  std::printf("  %s %s%s: %s", life_time(entry.time, start).c_str(), entry.layer.c_str(),
              entry.reauthorization                              ? " (re-authorization)"
              : !entry.layer.starts_with("STREAM")               ? ""
              : entry.direction == hostsim::Direction::kOutbound ? " (sent)"
                                                                 : " (received)",
              verdict_action_text(entry.verdict.action));
  if (entry.verdict.filter_id != 0) {
    // A filter ID not present at the mark is flagged as added during the life.
    std::printf(" by filter %llu%s", static_cast<unsigned long long>(entry.verdict.filter_id),
                record.filters_before.contains(entry.verdict.filter_id) ? "" : " (added during the life)");
  }
  if (entry.verdict.pended_operation != 0) std::printf(", pended");
  if (entry.out_flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) std::printf(", absorbed");
  std::printf(" (%zu callout(s))\n", entry.verdict.callouts.size());
}

// What nphost's lines scripted for the life and what came of it besides the simulator's result.
struct LifeScripting {
  // Borrowed from the caller's Lives, which must outlive this record.
  const LifeLines* lines;
  std::vector<ActionRecord> actions;  // in time order
};

void print_life(const hostsim::LifeScript& life, const LifeScripting& scripting, const hostsim::LifeResult& result,
                const EngineRecord& record, platform::Time start) {
  // The same facts go both to the printed header and to the recorded event, with each direction's
  // delivered byte count.
  std::printf("nphost: life \"%s\" %s %s %s %s %s (process %lu): %s\n", life.name.c_str(),
              life.protocol == hostsim::Protocol::kTcp ? "tcp" : "udp",
              life.direction == hostsim::Direction::kOutbound ? "out" : "in", life.local.text().c_str(),
              life.direction == hostsim::Direction::kOutbound ? "->" : "<-", life.remote.text().c_str(),
              static_cast<unsigned long>(life.process_id), hostsim::outcome_text(result.outcome));
  record_event(Event{{"event", "conversation"},
                     {"life", life.name},
                     {"transport", life.protocol == hostsim::Protocol::kTcp ? "tcp" : "udp"},
                     {"direction", life.direction == hostsim::Direction::kOutbound ? "out" : "in"},
                     {"local", life.local.text()},
                     {"remote", life.remote.text()},
                     {"process", life.process_id},
                     {"verdict", hostsim::outcome_text(result.outcome)},
                     {"to_peer", {{"delivered", result.outbound.delivered.size()}}},
                     {"to_application", {{"delivered", result.inbound.delivered.size()}}}});
  if (scripting.lines->user_mode) std::printf("  user-mode: %s\n", scripting.lines->user_mode->text.c_str());
  const bool inspected = !scripting.lines->inspection.answers.empty();
  if (inspected) std::printf("  inspector: %s\n", scripting.lines->inspection.text.c_str());
  // The timed actions among the classifications, before those of the same time (which they cause).
  auto action = scripting.actions.begin();
  for (const hostsim::TraceEntry& entry : result.trace) {
    // `<=` puts an action timed with a classification before it, as the comment above requires.
    for (; action != scripting.actions.end() && action->time <= entry.time; ++action) {
      std::printf("  %s %s\n", life_time(action->time, start).c_str(), action->text.c_str());
    }
    print_trace_entry(entry, record, start);
  }
  // Actions later than the last classification, or every action when the trace is empty.
  for (; action != scripting.actions.end(); ++action) {
    std::printf("  %s %s\n", life_time(action->time, start).c_str(), action->text.c_str());
  }
  print_engine_record(result, record);
  // Stream logs exist only for a TCP life with a flow; otherwise empty logs are used and
  // print_direction gets null, so no stream end is shown.
  const bool streamed = life.protocol == hostsim::Protocol::kTcp && result.flow_id != 0;
  const wfp::control::StreamLog to_peer =
      streamed ? wfp::control::stream_log(result.flow_id, FWP_DIRECTION_OUTBOUND) : wfp::control::StreamLog{};
  const wfp::control::StreamLog to_application =
      streamed ? wfp::control::stream_log(result.flow_id, FWP_DIRECTION_INBOUND) : wfp::control::StreamLog{};
  // Stream events are printed only when the inspector was scripted with answers.
  if (streamed && inspected) {
    print_stream_events("peer", to_peer);
    print_stream_events("application", to_application);
  }
  print_direction("peer", result.outbound, streamed ? &to_peer : nullptr);
  print_direction("application", result.inbound, streamed ? &to_application : nullptr);
}

// The pair's security association for as long as its life plays, pushed by the host-authentication
// double as an authenticated peer's would be: direction byte 0 and flags 0x1 for an outbound pair
// (found by the look-ups of an outbound connection and of its authentication check), 1 and 0x2
// for an inbound one.
class LifeAssociation {
 public:
  // SPIs and cookies follow the life's index: the third life (index 2) gets SPI 0x6003 and cookie
  // 3. A failed push throws, and run_lives reports the life as failed.
  LifeAssociation(const DriverImage& corbel, const hostsim::LifeScript& life, size_t index) : associations_(corbel) {
    const bool inbound = life.direction == hostsim::Direction::kInbound;
    AssociationEntry entry;
    entry.direction = inbound ? 1 : 0;
    entry.flags = inbound ? 0x2 : 0x1;
    entry.spi = static_cast<uint32_t>(kFirstSpi + index);
    entry.cookie = index + 1;
    entry.local = net_addr(life.protocol, life.local);
    entry.remote = net_addr(life.protocol, life.remote);
    // The name-resolving callback answers 0 for any name.
    if (!associations_.push({entry}, [](const std::string&) { return ULONG64{0}; })) {
      throw std::runtime_error("its association was not pushed");
    }
  }
  ~LifeAssociation() {
    // Clears the association when the life ends early by an exception; the result is not reported
    // on that path.
    if (!cleared_) clear();
  }
  LifeAssociation(const LifeAssociation&) = delete;
  LifeAssociation& operator=(const LifeAssociation&) = delete;

  bool clear() {
    // Set before clearing, so the destructor never clears a second time even when this clear
    // fails.
    cleared_ = true;
    return associations_.clear();
  }

 private:
  static constexpr uint32_t kFirstSpi = 0x6001;
  ExampleAssociations associations_;
  bool cleared_ = false;
};

// Lets 8 s of virtual time pass: a closed virtual connection is removed 5 to 7 s after its close,
// and the audit writer writes every 3 s.
void settle() {
  LARGE_INTEGER interval;
  // A negative value is a relative delay in 100 ns units: 80,000,000 × 100 ns = 8 s.
  interval.QuadPart = -80'000'000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// What a life brings of the drivers' error lines (expected_errors.h): a loopback TCP connection,
// never announced, is not found when its flow is established; an inspector that disconnects has the
// stream's classification fail.
void note_life_set_ups(const hostsim::LifeScript& life, const LifeLines& lines) {
  // Only TCP lives with a loopback local address bring the loopback error line.
  if (life.protocol == hostsim::Protocol::kTcp && life.local.address.is_loopback()) {
    note_set_up(SetUp::kLoopbackConnection);
  }
  const std::vector<ULONG>& answers = lines.inspection.answers;
  // Any single disconnect among the inspection answers is enough to expect the stream's failure
  // line.
  if (std::find(answers.begin(), answers.end(), kHostedInspectDisconnect) != answers.end()) {
    note_set_up(SetUp::kInspectorDisconnect);
  }
}

}  // namespace

bool run_lives(const Lives& lives, const LivesPeers& peers) {
  bool ok = true;
  {
    ScriptProcesses processes(lives.file.processes);
    VirtualClock clock;
    hostsim::Simulator simulator;
    // Counts the audit lines already printed, so each life prints only the lines written since the
    // previous one.
    size_t audit_lines = audit_line_count();
    // Shared across lives, so connection notices are printed relative to the first cookie seen.
    ULONG64 first_cookie = 0;
    for (size_t i = 0; i < lives.file.lives.size(); ++i) {
      const hostsim::LifeScript& life = lives.file.lives[i];
      const LifeLines& lines = lives.lines[i];
      // Each life's start; every printed time of the life is counted from it.
      const platform::Time start = platform::scheduler().interrupt_time();
      try {
        if (peers.inspectors != nullptr) peers.inspectors->script(lines.inspection);
        if (peers.component1 != nullptr) {
          peers.component1->answer_connections(lines.user_mode.value_or(default_user_mode_answer()));
        }
        // The message count before the life, so only this life's connection notices are printed.
        const size_t messages = peers.component1 != nullptr ? peers.component1->messages().size() : 0;
        std::optional<LifeAssociation> association;
        // Pushed before the mark and the run, so the association is in place for the life's
        // look-ups.
        if (lines.association) association.emplace(peers.corbel, life, i);
        // Marked after the peers are scripted and just before the run, so only this life's holds,
        // injections and filters count as new.
        const EngineRecordMark mark;
        LifeActions actions(lines.inspection, peers.inspectors, start);
        const hostsim::LifeResult result = simulator.run(life);
        note_life_set_ups(life, lines);
        const LifeScripting scripting{&lines, actions.finish()};
        const EngineRecord record = mark.since();
        // Settles before printing, so stream logs, removals and audit lines reflect the closed
        // connection.
        settle();
        print_life(life, scripting, result, record, start);
        // Work the engine had left at the end of the life is a failure, though the life is still
        // printed above.
        if (result.unsettled) {
          ok = report(false, "life \"" + life.name + "\" did not settle: the engine's thread still had " +
                                 std::to_string(result.unsettled->lists) + " injected list(s) to complete and " +
                                 std::to_string(result.unsettled->reauthorizations) +
                                 " re-authorization(s) to run; what they would have done is missing");
        }
        if (peers.component1 != nullptr) print_connection_notices(*peers.component1, messages, &first_cookie);
        audit_lines = print_audit_lines(audit_lines, "  audit: ");
        // The association is cleared only after its notices and audit lines are printed.
        if (association) ok &= association->clear();
      } catch (const std::exception& error) {
        // An exception fails only this life; the next life still runs.
        ok = report(false, "life \"" + life.name + "\": " + error.what());
      }
    }
  }
  // Checked once after all lives, when the simulator has been destroyed.
  ok &= report(ndis::control::ledger().empty() && wfp::control::live_flows().empty(),
               "connection lives left no flow, list or MDL behind");
  return ok;
}

}  // namespace nphost
