// The service manager's table and its side of the control protocol: which services were started,
// by which process, where each process takes its controls, and every status record each service
// reported. The table is a shared-state file (base/shared_state.h), so the manager's tools
// (scmctl, nphost), the services' processes and tests all see one table. Any thread.
//
// The file is UTF-8 text, one key=value a line, every line ended by a line feed; each service is
// a block that starts with its name:
//
//   service=Pellhaven
//   pid=4242                          the process started for it (0 while none)
//   socket=np-service-4242-Pellhaven  where that process takes controls (empty until it listens)
//   status=10,4,5,0,0,0,0             each record reported, oldest first: type, state, controls
//                                     accepted, Win32 exit code, service exit code, check point,
//                                     wait hint, in hex
//   processless=1                     (only when set) a service the stand-in plays without a
//                                     process: installed, started and stopped by the manager's
//                                     tools alone, as the system's own services are
//   deleted=1                         (only when set) marked for deletion
//
// Controls travel over a Unix stream socket in the abstract namespace named by "socket": the
// manager writes the control code (4 bytes, little-endian), the service's process answers what
// its control handler answered (4 bytes). The service's process checks the control against its
// current status before its handler sees it (um/winsvc.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::services {

// The service states and controls, with their Windows numbers.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

// Win32 errors the manager answers.
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
// What a failed process start answers, as CreateProcess does: the program does not exist, or it
// cannot be run (or the process could not be made).
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;

// What the manager tells a process it starts, in its environment.
inline constexpr char kTableVariable[] = "NP_SERVICE_TABLE";
inline constexpr char kNameVariable[] = "NP_SERVICE_NAME";
// A pipe's write end: the process writes one byte to it once the service has left START_PENDING
// (and closes it), so the manager's start returns when the service runs or has stopped.
inline constexpr char kReadyVariable[] = "NP_SERVICE_READY_FD";

struct StatusRecord {
  uint32_t type = 0;
  uint32_t state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;

  bool operator==(const StatusRecord&) const = default;
};

struct ServiceEntry {
  std::string name;
  int64_t pid = 0;
  std::string socket;
  std::vector<StatusRecord> records;
  bool processless = false;
  bool marked_for_delete = false;

  bool operator==(const ServiceEntry&) const = default;
};

// A table file that does not parse; what() names the line.
class MalformedTable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a process with this ID runs (it may belong to another user).
bool process_runs(int64_t pid);

// Pure: text in, entries out (in file order), or MalformedTable.
std::vector<ServiceEntry> parse_table(std::string_view text);
std::string format_table(const std::vector<ServiceEntry>& entries);

// "STOPPED", "START_PENDING", ... or the number.
std::string state_name(uint32_t state);
// The service's current state: its last record's, STOPPED without records or when the process that
// reported them has ended.
uint32_t current_state(const ServiceEntry& entry);

// One line: "state=RUNNING accepted=0x5 exit=0 service-exit=0 check-point=0 wait-hint=0".
std::string describe(const StatusRecord& record);

// The table at `file` (its directory must exist).
class ServiceTable {
 public:
  explicit ServiceTable(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& path() const noexcept { return file_; }

  std::vector<ServiceEntry> entries() const;
  std::optional<ServiceEntry> find(std::string_view name) const;
  // Under the file lock: changes the service's entry (made empty with the name when missing).
  // An exception from `change` leaves the table as it was.
  void change(std::string_view name, const std::function<void(ServiceEntry&)>& change) const;
  // Under the file lock: removes the service's entry; false when there was none.
  bool remove(std::string_view name) const;

 private:
  std::filesystem::path file_;
};

// Starts `program` (a host path) with `arguments` as the process of service `name`: the entry's
// records are cleared, the process gets the table, the name and the ready pipe in its environment
// besides `environment`, and the call returns once the service has left START_PENDING or the
// process has ended. With `streams_log`, the process's standard output and error are appended to
// that file and its standard input is empty, so that no stream of the caller's outlives the call;
// without, it inherits the caller's. 0, or kErrorServiceAlreadyRunning (the entry's process still
// runs), kErrorServiceRequestTimeout (the process ended without reporting a status), or
// kErrorFileNotFound / kErrorAccessDenied for a failed start.
uint32_t start_service(const ServiceTable& table, std::string_view name, const std::filesystem::path& program,
                       const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& streams_log = {});

// Services without a process (ServiceEntry::processless). install_processless adds the entry,
// STOPPED (kErrorServiceExists when the name is taken); set_processless_state appends a record
// of `state` (type 0x20, shared process; RUNNING accepts STOP) to such an entry
// (kErrorServiceDoesNotExist for none, kErrorInvalidServiceControl for a service with a process);
// mark_for_delete marks any entry (kErrorServiceDoesNotExist); 0 when done.
uint32_t install_processless(const ServiceTable& table, std::string_view name);
uint32_t set_processless_state(const ServiceTable& table, std::string_view name, uint32_t state);
uint32_t mark_for_delete(const ServiceTable& table, std::string_view name);

// Registers the calling process as the one started for `name` (records cleared), as a test that
// runs a service in its own process does in place of start_service.
void register_this_process(const ServiceTable& table, std::string_view name);

// Sends `control` to the service's process and returns what it answered: NO_ERROR (0), or a
// Win32 error (kErrorServiceDoesNotExist, kErrorServiceNotActive when no process listens, or the
// process's refusal).
uint32_t control_service(const ServiceTable& table, std::string_view name, uint32_t control);

// The service's process's side of the control protocol. listen_for_controls binds a fresh socket
// name for the service (returned in `socket_name`) and returns the listening descriptor, or -1.
// take_control reads the control of one connection the manager made (nullopt when it closed
// early); answer_control writes the answer back.
int listen_for_controls(std::string_view service, std::string& socket_name);
std::optional<uint32_t> take_control(int connection);
void answer_control(int connection, uint32_t answer);

// Waits until the service's process has ended (true), or false when the entry has no process or
// the process cannot be watched. A real wait: for programs, not for tests on the virtual clock.
bool wait_for_process_end(const ServiceTable& table, std::string_view name);

}  // namespace platform::services
