// What nphost's scripted stretches of the host simulator share: the virtual clock for as long as a
// stretch plays, the processes a script declares by ID, and endpoints as Corbel's records hold them.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/scheduler.h"
#include "corbel/net_addr.h"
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

// The endpoint as a NetAddr of that protocol (an IPv4 address as a host-order number).
inline NetAddr net_addr(hostsim::Protocol protocol, const hostsim::Endpoint& endpoint) {
  NetAddr address{};
  address.protocol = static_cast<UCHAR>(protocol);
  address.port = endpoint.port;
  address.family = endpoint.address.family;
  if (address.family == kNetAddrFamilyIPv4) {
    const UINT32 host_order = endpoint.address.v4_host_order();
    std::memcpy(address.address, &host_order, sizeof host_order);
  } else {
    std::memcpy(address.address, endpoint.address.bytes.data(), kNetAddrBytes);
  }
  return address;
}

}  // namespace nphost
