// nphost's connection lives: the lives of a file (docs/platform.md, "Host simulator") played
// through the host simulator while Gatrel runs, on the virtual clock, each printed with the
// verdicts of the layers it passed, the classifications held and re-injected, the bytes each
// side received, the notices the virtual-connection manager sent to user mode and the audit lines
// the life's decisions wrote.
#pragma once

#include "host/component1.h"
#include "host/driver_image.h"
#include "host/scripted_inspectors.h"
#include "inputs/lives_file.h"

namespace nphost {

// What the lives reach besides the simulator.
struct LivesPeers {
  const DriverImage& corbel;       // its exports, for the lives' associations
  Component1* component1;          // null: no user-mode client answers
  ScriptedInspectors* inspectors;  // null: no inspector is scripted
};

// With the engine running: starts the file's processes, plays each life on the virtual clock
// (the wall clock resumes afterwards), prints it, and ends the processes. Before a life its
// association is pushed (and cleared after it), component 1 is told the life's user-mode answer
// (the default for one without) and the inspectors the life's inspector; the life's timed actions
// play beside it. After each life 8 s of virtual time pass, so that its virtual connection is
// removed and the audit writer has written, before the notices component 1 got and the new audit
// lines are printed. False when a life could not be played, did not settle (the engine's thread
// still had work of it queued: its printed result may be partial), or something of the lives is
// left in the engine or the NDIS stand-in.
bool run_lives(const Lives& lives, const LivesPeers& peers);

}  // namespace nphost
