// What nphost's scripted stretches of the host simulator share: the virtual clock for as long as a
// stretch plays, and the processes a script declares by ID.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "hostsim/life_text.h"
#include "km/control/process.h"
#include "km/km.h"

namespace nphost {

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

// The processes a script declares, started with their IDs and ended when it goes (ending one that
// ended already changes nothing).
class ScriptProcesses {
 public:
  explicit ScriptProcesses(const std::vector<hostsim::ProcessLine>& lines) {
    for (const hostsim::ProcessLine& line : lines) {
      km::control::ProcessSpec spec;
      spec.process_id = line.process_id;
      spec.image_file = line.image_file;
      PEPROCESS process = km::control::create_process(spec);
      if (process == nullptr) throw std::runtime_error("process " + std::to_string(line.process_id) + " cannot start");
      processes_.push_back(process);
    }
  }
  ~ScriptProcesses() {
    for (PEPROCESS process : processes_) {
      km::control::end_process(process, STATUS_SUCCESS);
      ObDereferenceObject(process);
    }
  }
  ScriptProcesses(const ScriptProcesses&) = delete;
  ScriptProcesses& operator=(const ScriptProcesses&) = delete;

 private:
  std::vector<PEPROCESS> processes_;
};

}  // namespace nphost
