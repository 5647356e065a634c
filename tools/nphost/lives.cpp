/*
 * Reads a lives file with optional manager answers and runs each life through the host simulator,
 * printing what happened. read_lives pairs the manager answers with the simulator's lives by index
 * and checks process declarations. For each life, run_lives gives the scripted manager its answer,
 * or the default. It then marks the engine's records and runs the life. Finally it prints the
 * trace, the holds and injections since the mark, and the bytes each side got. After every life
 * has run, it checks that no flow, list or MDL is left behind.
 */
#include "lives.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "base/scheduler.h"
#include "hostsim/simulator.h"
#include "km/km.h"
#include "ndis/control/ledger.h"
#include "report.h"
#include "simulated_host.h"
#include "wfp/control/engine.h"
#include "wfp/control/flows.h"
#include "wfp/control/pend.h"
#include "wfp/control/transport_injection.h"

namespace nphost {
namespace {

const char* action_text(FWP_ACTION_TYPE action) {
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
  // Example: bytes G, E, T, 0x00, '1' print as "GET\x00\x31", since a hex digit right after an
  // escape is itself escaped.
  std::string text = "\"";
  // At most 48 bytes are shown; "..." after the closing quote marks a cut.
  const size_t shown = std::min<size_t>(bytes.size(), 48);
  bool after_hex = false;  // a hex digit right after \xHH would read as part of it
  for (size_t i = 0; i < shown; ++i) {
    const UINT8 c = bytes[i];
    // printable is worked out from the previous byte's after_hex before that flag is reset for
    // this byte.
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

void print_direction(const char* who, const hostsim::DirectionLog& log) {
  // Counts that are zero are left out, so a clean direction prints only its delivered bytes.
  std::printf("  %s got %zu byte(s)", who, log.delivered.size());
  if (!log.delivered.empty()) std::printf(": %s", quoted(log.delivered).c_str());
  if (log.blocked != 0) std::printf("; %zu blocked", log.blocked);
  if (log.absorbed != 0) std::printf("; %zu absorbed", log.absorbed);
  if (log.deferred != 0) std::printf("; %zu still deferred", log.deferred);
  if (log.after_close != 0) std::printf("; %zu after its close", log.after_close);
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
  // Takes the current sizes of the pended and injection lists and the IDs of every filter present
  // now.
  EngineRecordMark()
      : holds_(wfp::control::pended_operations().size()), injections_(wfp::control::transport_injections().size()) {
    for (const wfp::control::FilterInfo& filter : wfp::control::engine_objects().filters) filters_.insert(filter.id);
  }

  // Entries past the counts taken at construction are the ones added since. filters_before is the
  // snapshot set itself.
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
  // The first trace entry at that layer gives its name; when no entry matches, the layer's number
  // is shown instead.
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
      break;
  }
  // Only a reauthorized hold reaches here; a missing reauthorization record prints "?".
  return std::string("completed, re-authorized: ") +
         (hold.reauthorization ? action_text(hold.reauthorization->action) : "?");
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

void print_life(const hostsim::LifeScript& life, const ManagerAnswer* answer, const hostsim::LifeResult& result,
                const EngineRecord& record, platform::Time start) {
  // One header line per life, e.g. nphost: life "web" tcp out <local> -> <remote> (process 4):
  // then the outcome text.
  std::printf("nphost: life \"%s\" %s %s %s %s %s (process %lu): %s\n", life.name.c_str(),
              life.protocol == hostsim::Protocol::kTcp ? "tcp" : "udp",
              life.direction == hostsim::Direction::kOutbound ? "out" : "in", life.local.text().c_str(),
              life.direction == hostsim::Direction::kOutbound ? "->" : "<-", life.remote.text().c_str(),
              static_cast<unsigned long>(life.process_id), hostsim::outcome_text(result.outcome));
  if (answer != nullptr) std::printf("  manager: %s\n", answer->text.c_str());
  for (const hostsim::TraceEntry& entry : result.trace) {
    // Elapsed time since the life's start, split into whole seconds and milliseconds, so 1.25
    // seconds prints +1.250 s.
    std::printf("  +%lld.%03lld s %s%s: %s", static_cast<long long>((entry.time - start) / platform::kTimeUnitsPerSecond),
                static_cast<long long>((entry.time - start) % platform::kTimeUnitsPerSecond /
                                       platform::kTimeUnitsPerMillisecond),
                entry.layer.c_str(),
                entry.reauthorization                                ? " (re-authorization)"
                : !entry.layer.starts_with("STREAM")                 ? ""
                : entry.direction == hostsim::Direction::kOutbound ? " (sent)"
                                                                     : " (received)",
                action_text(entry.verdict.action));
    if (entry.verdict.filter_id != 0) {
      // A filter ID missing from the snapshot taken before the life is marked as added during it.
      std::printf(" by filter %llu%s", static_cast<unsigned long long>(entry.verdict.filter_id),
                  record.filters_before.contains(entry.verdict.filter_id) ? "" : " (added during the life)");
    }
    if (entry.verdict.pended_operation != 0) std::printf(", pended");
    if (entry.out_flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) std::printf(", absorbed");
    std::printf(" (%zu callout(s))\n", entry.verdict.callouts.size());
  }
  print_engine_record(result, record);
  print_direction("peer", result.outbound);
  print_direction("application", result.inbound);
}

}  // namespace

// True when at least one life has a scripted manager answer.
bool Lives::script_manager() const {
  return std::any_of(manager_answers.begin(), manager_answers.end(),
                     [](const std::optional<ManagerAnswer>& answer) { return answer.has_value(); });
}

Lives read_lives(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot read the file");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Lives read;
  try {
    // Manager answer lines are taken out first, and the remaining text goes to the simulator's
    // reader.
    ManagerScript script = take_manager_answers(text);
    read.file = hostsim::parse_life_text(script.lives_text);
    read.manager_answers = std::move(script.answers);
  } catch (const hostsim::LifeTextError& error) {
    throw std::runtime_error(file.string() + ": " + error.what());
  }
  const hostsim::LifeFile& lives = read.file;
  // Both readers open a life at each `life` line; they part only over a first word that only the
  // simulator's reading unquotes.
  if (read.manager_answers.size() != lives.lives.size()) {
    throw std::runtime_error(file.string() + ": the manager answers do not line up with the lives");
  }
  std::set<ULONG_PTR> declared;
  for (const hostsim::ProcessLine& process : lives.processes) {
    if (!declared.insert(process.process_id).second) {
      throw std::runtime_error(file.string() + ": process " + std::to_string(process.process_id) + " twice");
    }
  }
  // Every life's process must appear among the declared processes.
  for (const hostsim::LifeScript& life : lives.lives) {
    if (!declared.contains(life.process_id)) {
      throw std::runtime_error(file.string() + ": life \"" + life.name + "\" runs in process " +
                               std::to_string(life.process_id) + ", which the file does not declare");
    }
  }
  return read;
}

bool run_lives(const Lives& lives, ScriptedManager* manager) {
  bool ok = true;
  {
    ScriptProcesses processes(lives.file.processes);
    VirtualClock clock;
    hostsim::Simulator simulator;
    for (size_t i = 0; i < lives.file.lives.size(); ++i) {
      const hostsim::LifeScript& life = lives.file.lives[i];
      // A life without a scripted answer gets default_manager_answer.
      const ManagerAnswer answer = lives.manager_answers[i].value_or(default_manager_answer());
      // The start time is taken before the answer and the run, so trace times are relative to it.
      const platform::Time start = platform::scheduler().interrupt_time();
      try {
        // The manager is answered before the mark and the run, so the life sees this answer.
        if (manager != nullptr) manager->answer(answer);
        // The mark is taken just before the run, so since() holds only this life's holds and
        // injections.
        const EngineRecordMark mark;
        const hostsim::LifeResult result = simulator.run(life);
        // The manager line is printed only when a manager is running.
        print_life(life, manager != nullptr ? &answer : nullptr, result, mark.since(), start);
      } catch (const std::exception& error) {
        // A life that throws is reported, and the loop goes on with the next life.
        ok = report(false, "life \"" + life.name + "\": " + error.what());
      }
    }
  }
  // &= keeps any failure recorded by an earlier life.
  ok &= report(ndis::control::ledger().empty() && wfp::control::live_flows().empty(),
               "connection lives left no flow, list or MDL behind");
  return ok;
}

}  // namespace nphost
