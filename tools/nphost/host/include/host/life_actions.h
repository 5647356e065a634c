// What nphost does itself while a life plays, at the virtual times of the life's inspection script
// (inspection_script.h): the inspector's give-backs, through Gatrel's hosted image, and a slow
// consumer's taking of injected data (the completions of stream injections, held until then).
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "host/scripted_inspectors.h"
#include "inputs/inspection_script.h"
#include "km/types.h"

namespace nphost {

// What one action did, when.
struct ActionRecord {
  platform::Time time;  // interrupt time
  std::string text;
};

// Construct it at the life's start, before the life plays; the actions run on a system thread of
// their own, each at the life's start plus its time. Needs the kernel running and, for give-backs,
// the scripted inspectors. With a slow consumer the platform holds the completions of injected data
// from construction on.
class LifeActions {
 public:
  LifeActions(const InspectionScript& script, const ScriptedInspectors* inspectors, platform::Time start);
  // Waits for the thread when finish() was not called.
  ~LifeActions();
  LifeActions(const LifeActions&) = delete;
  LifeActions& operator=(const LifeActions&) = delete;

  // Once the life has played: waits for the actions still to come, hands back what a slow
  // consumer left held and lets completions come in the call again. What each did, in time order.
  std::vector<ActionRecord> finish();

 private:
  static VOID thread_main(PVOID context);
  void run();
  void join();

  std::vector<TimedAction> actions_;  // by time, in file order at equal times
  const ScriptedInspectors* inspectors_;
  const platform::Time start_;
  const bool slow_consumer_;
  PVOID thread_ = nullptr;
  std::vector<ActionRecord> records_;  // the thread's until it has ended
};

}  // namespace nphost
