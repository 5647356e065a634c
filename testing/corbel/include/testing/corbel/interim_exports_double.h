// A scriptable double of two routines Corbel exports to Gatrel: learning mode
// (Report_Learning_Mode_Message) and the telemetry bases' address check (WinTMBases_CheckAddrEx).
//
// Every executable that links np_testing_corbel defines these two routines itself, so the code
// linked into it (Gatrel's components) calls them here rather than in libcorbel.so. Corbel's own
// archive has both, the learning-mode engine and the real telemetry check: the double's are weak
// definitions, so an executable that links Corbel's archive (Corbel's own tests) keeps Corbel's,
// and the double records nothing there. While no InterimExportsDouble is installed they answer:
// Report_Learning_Mode_Message 0 keeping nothing, and WinTMBases_CheckAddrEx TRUE (no address
// listed) with action 0 and entry 0, as the real check does without a telemetry base. An installed
// double records every call and answers the telemetry hits a test added.
//
// The routines run on any thread, up to DISPATCH_LEVEL; the double's methods on the test's thread.
#pragma once

#include <string>
#include <vector>

#include "corbel/learning_mode.h"
#include "corbel/net_addr.h"
#include "corbel/telemetry_bases.h"

namespace corbel_testing {

// One question WinTMBases_CheckAddrEx was asked.
struct TelemetryCheck {
  USHORT family;
  NetAddr address;
};

class InterimExportsDouble {
 public:
  // std::logic_error while another double is installed.
  InterimExportsDouble();
  ~InterimExportsDouble();
  InterimExportsDouble(const InterimExportsDouble&) = delete;
  InterimExportsDouble& operator=(const InterimExportsDouble&) = delete;

  // Lists an address: a check of `family` whose 16 address bytes equal `address`'s (protocol and
  // port are not compared) answers FALSE with `action` and a list entry naming `list_name` (the
  // entry is the double's, valid while it lives; WinTMBases_EntryName reads it). A later hit for the
  // same address replaces the earlier one.
  void add_telemetry_hit(USHORT family, const NetAddr& address, ULONG action, std::string list_name);

  // What the routines received since the double was installed, oldest first.
  std::vector<LearningModeMessage> learning_mode_messages() const;
  std::vector<TelemetryCheck> telemetry_checks() const;
};

}  // namespace corbel_testing
