// nphost's service section (service_section.h).

#include "service/service_section.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/service_table.h"
#include "base/text.h"
#include "firewall_section.h"
#include "output/report.h"

namespace nphost {
namespace {

namespace svc = platform::services;

constexpr char kServiceName[] = "Pellhaven";
constexpr char kParametersKey[] = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Pellhaven\\Parameters";
// The same key FirewallSection copies "EnabledWFwCategories" under, here in the shared live
// registry file.
constexpr char kProductKey[] = "HKLM\\Software\\Halvorn\\Tellmark\\Client\\Network Protection";

// "SEVERITY | text" of each line of the service's log, wherever in C:\ the logger put it
// ("pellhaven(<process ID>).log", as the sandbox spells it), without the lines that name threads
// or trace entries and exits (those differ from run to run).
std::vector<std::string> log_lines(const std::filesystem::path& drive) {
  std::vector<std::string> lines;
  std::error_code error;
  // The error_code overload turns a missing or unreadable drive folder into an empty walk, and so
  // no log lines, instead of an exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(drive, error)) {
    // rfind(prefix, 0) == 0 is a starts-with test, so only files named "pellhaven(..." are read.
    if (entry.path().filename().string().rfind("pellhaven(", 0) != 0) continue;
    // UTF-16LE after its byte order mark.
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::u16string wide;
    // Starting at 2 skips the byte order mark. Each pair is low byte first, and a trailing odd
    // byte is dropped. For example, FF FE 41 00 gives "A".
    for (size_t at = 2; at + 1 < bytes.size(); at += 2) {
      wide.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8));
    }
    std::istringstream text_lines(platform::to_utf8(wide));
    std::string line;
    while (std::getline(text_lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Skips past the first three '|'. A line with fewer than three is not a log entry and is
      // dropped at the next check.
      size_t at = 0;
      for (int column = 0; column < 3 && at != std::string::npos; ++column) {
        at = line.find('|', at);
        if (at != std::string::npos) ++at;
      }
      if (at == std::string::npos) continue;
      std::string text = line.substr(line.find_first_not_of(' ', at));
      // What is left is "SEVERITY | words". For example, "INFO  |  Service started" gives severity
      // "INFO" (text up to its first space) and words "Service started".
      const size_t bar = text.find("| ");
      if (bar == std::string::npos) continue;
      const std::string words = text.substr(text.find_first_not_of(' ', bar + 1));
      static constexpr const char* kSkipped[] = {"Entering ", "Exiting ", "Thread ", "Started DoWork", "Stopped DoWork",
                                                 "Stopping thread", "Worker thread"};
      // Lines whose words begin with a listed prefix or contain " - s" are the per-run noise and
      // are left out.
      if (std::any_of(std::begin(kSkipped), std::end(kSkipped),
                      [&](const char* skipped) { return words.rfind(skipped, 0) == 0; }) ||
          words.find(" - s") != std::string::npos) {
        continue;
      }
      lines.push_back(text.substr(0, text.find(' ')) + " | " + words);
    }
  }
  return lines;
}

// Passes when the answer equals `expected`, so an expected refusal counts as a success. The
// message still says "taken" only for 0.
bool control(const svc::ServiceTable& table, uint32_t code, const char* name, uint32_t expected) {
  const uint32_t answer = svc::control_service(table, kServiceName, code);
  return report(answer == expected, std::string("service: ") + name + " " +
                                        (answer == 0 ? "taken" : "refused: error " + std::to_string(answer)));
}

}  // namespace

bool run_service_section(const std::filesystem::path& moriad_state, const std::filesystem::path& sandbox_root) {
  // No Moriad state means there is no section to run, which is not a failure.
  if (moriad_state.empty()) return true;
  const std::filesystem::path folder = sandbox_root / "service-manager";
  std::filesystem::create_directories(folder);
  const svc::ServiceTable table(folder / "services");
  platform::Registry registry;
  // Attached before anything is written, and before FirewallSection copies its settings in,
  // because the service reads this same file.
  registry.attach(folder / "registry.txt");
  registry.put_sz(kProductKey, "ProductDataPath", "C:\\ProgramData\\Tellmark\\");
  registry.put_dword(kProductKey, "LogLevel", 3);
  // Built before the service starts, so that MpsSvc is already installed, stopped, when Pellhaven
  // comes up.
  FirewallSection firewall(table, registry, folder / "firewall-products");

  std::map<std::string, std::string> environment = firewall.environment();
  // insert ignores keys already present, so the firewall section's variable is kept if a name were
  // repeated.
  environment.insert({{"NP_UM_SANDBOX_ROOT", sandbox_root.string()},
                      {"NP_UM_REGISTRY_FILE", (folder / "registry.txt").string()},
                      {"NP_MORIAD_STATE_FILE", std::filesystem::absolute(moriad_state).string()}});
  const uint32_t started = svc::start_service(table, kServiceName, NPHOST_PELLHAVEN_PATH, {}, environment);
  bool ok = report(started == 0, started == 0 ? "service: Pellhaven started through the manager"
                                              : "service: Pellhaven not started: error " + std::to_string(started));
  // Every later step talks to the running service, so nothing more is tried without it.
  if (!ok) return false;
  const std::optional<svc::ServiceEntry> running = table.find(kServiceName);
  // With no table entry the PID is 0, so no registration can count as owned by Pellhaven's
  // process.
  ok &= firewall.run(running ? running->pid : 0);
  // The first STOP comes before "StopAccept" is set and should be refused with error 1052. After
  // the value is set, INTERROGATE and the second STOP should both be taken with 0.
  ok &= control(table, svc::kControlStop, "STOP", 1052);
  ok &= report(registry.put_dword(kParametersKey, "StopAccept", 1) == platform::RegStatus::Ok,
               "service: StopAccept set to 1");
  ok &= control(table, svc::kControlInterrogate, "INTERROGATE", 0);
  ok &= control(table, svc::kControlStop, "STOP", 0);
  // Records and the log are read only once the process has ended, so both are complete.
  ok &= report(svc::wait_for_process_end(table, kServiceName), "service: Pellhaven's process ended");
  const std::optional<svc::ServiceEntry> entry = table.find(kServiceName);
  for (const svc::StatusRecord& record : entry ? entry->records : std::vector<svc::StatusRecord>{}) {
    std::printf("  status %s\n", svc::describe(record).c_str());
  }
  // Passes only when a record exists and the last one the manager kept is the stopped state.
  ok &= report(entry && !entry->records.empty() && entry->records.back().state == svc::kStopped,
               "service: stopped");
  for (const std::string& line : log_lines(sandbox_root / "c")) {
    std::printf("  log %s\n", line.c_str());
  }
  return ok;
}

}  // namespace nphost
