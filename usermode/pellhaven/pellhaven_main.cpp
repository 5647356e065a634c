// The pellhaven program: the service as the service manager starts it. What the manager hands
// over, in the environment:
//   NP_UM_SANDBOX_ROOT     the host directory behind C:\ (required)
//   NP_UM_REGISTRY_FILE    the registry's live file, shared with the host and the tools (optional)
//   NP_MORIAD_STATE_FILE   the Moriad double's state file: the device's user-mode face is installed
//                          over it (optional; without it there is no \Device\Moriad_Sys)
// Then the process entry runs with the arguments as its command line. The exit status holds 8
// bits: 0 for an exit code 0, else 1 after "exit code N" (N as an unsigned decimal) on standard
// error.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/registry.h"
#include "base/sandbox.h"
#include "base/scheduler.h"
#include "base/text.h"
#include "moriad/user_mode.h"
#include "pellhaven/service_module.h"
#include "um/control/modules.h"

namespace {

constexpr char16_t kModulePath[] = u"C:\\Program Files\\Halvorn\\Tellmark\\Pellhaven.exe";

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

int Refuse(const std::string& reason) {
  std::fprintf(stderr, "pellhaven: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* sandbox = Variable("NP_UM_SANDBOX_ROOT");
  if (sandbox == nullptr) return Refuse("NP_UM_SANDBOX_ROOT is not set");
  std::optional<peers::moriad::UserModeMoriad> moriad;
  try {
    platform::set_sandbox_root(sandbox);
    if (const char* registry = Variable("NP_UM_REGISTRY_FILE")) platform::registry().attach(registry);
    platform::SchedulerConfig config;
    config.clock.mode = platform::ClockMode::WallClock;
    platform::scheduler().start(config);
    platform::scheduler().adopt_current_thread("pellhaven main");
    um::control::set_executable_path(kModulePath);
    if (const char* state = Variable("NP_MORIAD_STATE_FILE")) {
      moriad.emplace(state);
      moriad->install();
    }
  } catch (const std::exception& error) {
    return Refuse(error.what());
  }
  std::string line;
  for (int at = 1; at < argc; ++at) line += (at > 1 ? " " : "") + std::string(argv[at]);
  // What static initialisation does before the entry on Windows, now that the platform is there.
  CServiceModule& module = SetUpServiceProcess();
  const auto code = static_cast<DWORD>(ServiceProcessEntry(module, platform::to_utf16(line)));
  if (code == 0) return 0;
  std::fprintf(stderr, "exit code %u\n", code);
  return 1;
}
