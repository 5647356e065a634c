// nphost's side of Gatrel: the filter driver loaded after Corbel, as the system loads it, and what
// it registers with the filtering engine, printed while the engine runs and again after a restart.
#pragma once

#include <filesystem>
#include <functional>

#include "host/driver_image.h"
#include "host/scripted_inspectors.h"

namespace nphost {

// With Corbel running and the engine started: loads Gatrel (DriverEntry with its service key),
// prints its connection helper (component {6, 0}, activated) and the engine's objects, runs
// `while_loaded` (its answer counts as a step), restarts the engine and prints the objects again,
// then asks to unload Gatrel; while Corbel's unload gate is closed the request is refused, so the
// gate is opened as an administrator does ("StopAccept" 1 and a refresh) and the request made
// again. After the unload the helper must be gone. False when a step failed; Gatrel is unloaded
// whenever it loaded, before this returns. With `script_inspectors` the image's stream inspectors
// are scripted (Gatrel's hosted image) from before its entry until after its unload, and
// `while_loaded` gets them; else it gets null. `while_loaded` gets Gatrel's image too.
bool run_gatrel(const std::filesystem::path& file, const DriverImage& corbel, bool script_inspectors,
                const std::function<bool(const DriverImage&, ScriptedInspectors*)>& while_loaded);

}  // namespace nphost
