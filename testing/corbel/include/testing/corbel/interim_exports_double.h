// A scriptable double of two routines Corbel exports to Gatrel: learning mode
// (Report_Learning_Mode_Message) and the telemetry bases (WinTMBases_CheckAddrEx), for which
// Corbel has only an interim export.
//
// Every executable that links np_testing_corbel defines these two routines itself, so the code
// linked into it (Gatrel's components) calls them here rather than in libcorbel.so. Corbel's own
// archive has no WinTMBases_CheckAddrEx, but it has the real learning-mode engine: the double's
// Report_Learning_Mode_Message is a weak definition, so an executable that links Corbel's archive
// (Corbel's own tests) keeps the engine, and the double records no learning-mode message there.
// While no InterimExportsDouble is installed they answer: Report_Learning_Mode_Message 0 keeping
// nothing, WinTMBases_CheckAddrEx TRUE (no address listed) with action 0 and an empty detail, as
// the interim export does. An installed double records every call and answers the telemetry hits
// a test added.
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
  // port are not compared) answers FALSE with `action` and `detail` (its buffer is the double's,
  // valid while it lives). A later hit for the same address replaces the earlier one.
  void add_telemetry_hit(USHORT family, const NetAddr& address, ULONG action, std::u16string detail);

  // What the routines received since the double was installed, oldest first.
  std::vector<LearningModeMessage> learning_mode_messages() const;
  std::vector<TelemetryCheck> telemetry_checks() const;
};

}  // namespace corbel_testing
