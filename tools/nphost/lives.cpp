#include "lives.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "base/scheduler.h"
#include "hostsim/simulator.h"
#include "km/control/process.h"
#include "km/km.h"
#include "ndis/control/ledger.h"
#include "report.h"
#include "wfp/control/flows.h"

namespace nphost {
namespace {

// The virtual clock for as long as it lives; the wall clock goes on from there afterwards.
class VirtualClock {
 public:
  VirtualClock() { platform::scheduler().set_mode(platform::ClockMode::Virtual); }
  ~VirtualClock() {
    platform::scheduler().run_until_idle();
    platform::scheduler().set_mode(platform::ClockMode::WallClock);
  }
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
};

// The processes the lives run in, ended when it goes.
class LifeProcesses {
 public:
  explicit LifeProcesses(const std::vector<hostsim::ProcessLine>& lines) {
    for (const hostsim::ProcessLine& line : lines) {
      km::control::ProcessSpec spec;
      spec.process_id = line.process_id;
      spec.image_file = line.image_file;
      PEPROCESS process = km::control::create_process(spec);
      if (process == nullptr) throw std::runtime_error("process " + std::to_string(line.process_id) + " cannot start");
      processes_.push_back(process);
    }
  }
  ~LifeProcesses() {
    for (PEPROCESS process : processes_) {
      km::control::end_process(process, STATUS_SUCCESS);
      ObDereferenceObject(process);
    }
  }
  LifeProcesses(const LifeProcesses&) = delete;
  LifeProcesses& operator=(const LifeProcesses&) = delete;

 private:
  std::vector<PEPROCESS> processes_;
};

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
  std::string text = "\"";
  const size_t shown = std::min<size_t>(bytes.size(), 48);
  bool after_hex = false;  // a hex digit right after \xHH would read as part of it
  for (size_t i = 0; i < shown; ++i) {
    const UINT8 c = bytes[i];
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
  std::printf("  %s got %zu byte(s)", who, log.delivered.size());
  if (!log.delivered.empty()) std::printf(": %s", quoted(log.delivered).c_str());
  if (log.blocked != 0) std::printf("; %zu blocked", log.blocked);
  if (log.absorbed != 0) std::printf("; %zu absorbed", log.absorbed);
  if (log.deferred != 0) std::printf("; %zu still deferred", log.deferred);
  if (log.after_close != 0) std::printf("; %zu after its close", log.after_close);
  std::printf("\n");
}

void print_life(const hostsim::LifeScript& life, const hostsim::LifeResult& result, platform::Time start) {
  std::printf("nphost: life \"%s\" %s %s %s %s %s (process %lu): %s\n", life.name.c_str(),
              life.protocol == hostsim::Protocol::kTcp ? "tcp" : "udp",
              life.direction == hostsim::Direction::kOutbound ? "out" : "in", life.local.text().c_str(),
              life.direction == hostsim::Direction::kOutbound ? "->" : "<-", life.remote.text().c_str(),
              static_cast<unsigned long>(life.process_id), hostsim::outcome_text(result.outcome));
  for (const hostsim::TraceEntry& entry : result.trace) {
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
      std::printf(" by filter %llu", static_cast<unsigned long long>(entry.verdict.filter_id));
    }
    if (entry.verdict.pended_operation != 0) std::printf(", pended");
    if (entry.out_flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB) std::printf(", absorbed");
    std::printf(" (%zu callout(s))\n", entry.verdict.callouts.size());
  }
  print_direction("peer", result.outbound);
  print_direction("application", result.inbound);
}

}  // namespace

hostsim::LifeFile read_lives(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot read the file");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  hostsim::LifeFile lives;
  try {
    lives = hostsim::parse_life_text(text);
  } catch (const hostsim::LifeTextError& error) {
    throw std::runtime_error(file.string() + ": " + error.what());
  }
  std::set<ULONG_PTR> declared;
  for (const hostsim::ProcessLine& process : lives.processes) {
    if (!declared.insert(process.process_id).second) {
      throw std::runtime_error(file.string() + ": process " + std::to_string(process.process_id) + " twice");
    }
  }
  for (const hostsim::LifeScript& life : lives.lives) {
    if (!declared.contains(life.process_id)) {
      throw std::runtime_error(file.string() + ": life \"" + life.name + "\" runs in process " +
                               std::to_string(life.process_id) + ", which the file does not declare");
    }
  }
  return lives;
}

bool run_lives(const hostsim::LifeFile& lives) {
  bool ok = true;
  {
    LifeProcesses processes(lives.processes);
    VirtualClock clock;
    hostsim::Simulator simulator;
    for (const hostsim::LifeScript& life : lives.lives) {
      const platform::Time start = platform::scheduler().interrupt_time();
      try {
        print_life(life, simulator.run(life), start);
      } catch (const std::exception& error) {
        ok = report(false, "life \"" + life.name + "\": " + error.what());
      }
    }
  }
  ok &= report(ndis::control::ledger().empty() && wfp::control::live_flows().empty(),
               "connection lives left no flow, list or MDL behind");
  return ok;
}

}  // namespace nphost
