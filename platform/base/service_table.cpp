// The service manager's table file and its side of the control protocol (base/service_table.h).

#include "base/service_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/shared_state.h"

// The process environment that start_service copies before laying its own variables over it.
extern char** environ;

namespace platform::services {
namespace {

// Used by state_name; a state code not listed here prints as its decimal number.
constexpr std::pair<uint32_t, std::string_view> kStateNames[] = {
    {kStopped, "STOPPED"},          {kStartPending, "START_PENDING"}, {kStopPending, "STOP_PENDING"},
    {kRunning, "RUNNING"},          {5, "CONTINUE_PENDING"},          {6, "PAUSE_PENDING"},
    {7, "PAUSED"},
};

MalformedTable malformed(size_t line, const std::string& what) {
  return MalformedTable("service table line " + std::to_string(line) + ": " + what);
}

// Accepts only text that is base-16 digits from end to end, so "0x10" and "1f " fail. Empty text,
// or a value beyond 32 bits, gives nullopt.
std::optional<uint32_t> parse_hex(std::string_view text) {
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Needs exactly seven comma-separated hex fields. For "10,4", the second field has no comma but is
// not the seventh, so the result is nullopt. For eight fields, the seventh still has a comma, so
// that fails too.
std::optional<StatusRecord> parse_record(std::string_view text) {
  uint32_t fields[7];
  for (size_t count = 0; count < 7; ++count) {
    const size_t comma = text.find(',');
    // The last field ends the text; every other one ends at its comma.
    if ((count == 6) != (comma == std::string_view::npos)) return std::nullopt;
    const std::optional<uint32_t> field = parse_hex(text.substr(0, comma));
    if (!field) return std::nullopt;
    fields[count] = *field;
    // With no comma left, this consumes the rest of the text, so after the seventh field the text
    // is empty.
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  // The field order matches the status line that format_table writes.
  return StatusRecord{fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
}

// Lowercase digits with no prefix, which is what parse_hex reads back. Nine bytes hold "ffffffff"
// and its terminator.
std::string hex(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The socket's address in the abstract namespace: a zero byte, then the name.
socklen_t abstract_address(std::string_view name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  // A longer name is cut to fit after the leading zero byte.
  const size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);
  // The length covers the family, the zero byte and the name, with no terminator. Abstract names
  // match on exact length, so both bind and connect take their length from this function.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE. The function returns
// false on any error or on a zero-byte send, and retries on EINTR.
bool write_all(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Returns false if end of file or an error comes before all `size` bytes arrive; EINTR is retried.
bool read_all(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

// Signal 0 only checks that the process exists, and EPERM means it exists under another user.
// Non-positive IDs are refused, because kill treats 0 and negative values as process groups.
bool process_runs(int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Every line, the last included, must end in a line feed. A "service=" line opens an entry, and
// each later key applies to the newest entry. Empty text gives no entries.
std::vector<ServiceEntry> parse_table(std::string_view text) {
  std::vector<ServiceEntry> entries;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) throw malformed(line_number, "the last line has no line feed");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) throw malformed(line_number, "not key=value");
    const std::string_view key = line.substr(0, equals);
    // The value is everything after the first '=', so it may itself contain '='.
    const std::string_view value = line.substr(equals + 1);
    if (key == "service") {
      if (value.empty()) throw malformed(line_number, "a service without a name");
      for (const ServiceEntry& entry : entries) {
        if (entry.name == value) throw malformed(line_number, "service " + std::string(value) + " twice");
      }
      // A new entry starts with pid 0, no socket, no records and both flags false.
      entries.push_back(ServiceEntry{std::string(value), 0, {}, {}, false, false});
      continue;
    }
    if (entries.empty()) throw malformed(line_number, "a key before the first service");
    ServiceEntry& entry = entries.back();
    if (key == "pid") {
      int64_t pid = 0;
      const auto [at, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
      // from_chars reads "-1" as a number, so a negative pid is refused by the explicit check. A
      // repeated pid line overwrites the earlier one.
      if (value.empty() || error != std::errc{} || at != value.data() + value.size() || pid < 0) {
        throw malformed(line_number, "pid is not a process ID");
      }
      entry.pid = pid;
    } else if (key == "socket") {
      entry.socket = std::string(value);
    } else if (key == "processless" || key == "deleted") {
      // A flag is set only by the value "1"; a missing line means false. format_table writes the
      // line only when the flag is true.
      if (value != "1") throw malformed(line_number, std::string(key) + " is not 1");
      (key == "deleted" ? entry.marked_for_delete : entry.processless) = true;
    } else if (key == "status") {
      const std::optional<StatusRecord> record = parse_record(value);
      if (!record) throw malformed(line_number, "status is not seven hex numbers");
      // Status lines pile up in file order; the last one is the current state, as read by
      // current_state.
      entry.records.push_back(*record);
    } else {
      throw malformed(line_number, "unknown key " + std::string(key));
    }
  }
  return entries;
}

std::string format_table(const std::vector<ServiceEntry>& entries) {
  std::string text;
  for (const ServiceEntry& entry : entries) {
    // The pid and socket lines are written even when they hold 0 or nothing, so parse_table
    // returns the same entries.
    text += "service=" + entry.name + "\npid=" + std::to_string(entry.pid) + "\nsocket=" + entry.socket + "\n";
    for (const StatusRecord& r : entry.records) {
      text += "status=" + hex(r.type) + "," + hex(r.state) + "," + hex(r.controls_accepted) + "," +
              hex(r.win32_exit_code) + "," + hex(r.service_exit_code) + "," + hex(r.check_point) + "," +
              hex(r.wait_hint) + "\n";
    }
    if (entry.processless) text += "processless=1\n";
    if (entry.marked_for_delete) text += "deleted=1\n";
  }
  return text;
}

std::string state_name(uint32_t state) {
  for (const auto& [known, name] : kStateNames) {
    if (known == state) return std::string(name);
  }
  return std::to_string(state);
}

// An entry with no records is stopped, and so is one whose recorded process has died. A pid of 0,
// as in a processless entry, trusts the last record: after set_processless_state with kRunning,
// this returns kRunning.
uint32_t current_state(const ServiceEntry& entry) {
  if (entry.records.empty() || (entry.pid != 0 && !process_runs(entry.pid))) return kStopped;
  return entry.records.back().state;
}

// Controls accepted print in hex and the other numbers in decimal, as in "state=RUNNING
// accepted=0x5 exit=0 ...".
std::string describe(const StatusRecord& record) {
  return "state=" + state_name(record.state) + " accepted=0x" + hex(record.controls_accepted) +
         " exit=" + std::to_string(record.win32_exit_code) + " service-exit=" + std::to_string(record.service_exit_code) +
         " check-point=" + std::to_string(record.check_point) + " wait-hint=" + std::to_string(record.wait_hint);
}

std::vector<ServiceEntry> ServiceTable::entries() const {
  // A fresh SharedState has seen nothing yet, so read_if_changed always returns the content. A
  // missing file reads as empty and gives no entries.
  SharedState state(file_);
  return parse_table(state.read_if_changed().value_or(std::string()));
}

// Parses the whole file on every call and returns a copy; a MalformedTable from parsing
// propagates.
std::optional<ServiceEntry> ServiceTable::find(std::string_view name) const {
  for (ServiceEntry& entry : entries()) {
    if (entry.name == name) return std::move(entry);
  }
  return std::nullopt;
}

// Read, change and write all happen inside SharedState::update, under its file lock, so a
// concurrent change cannot be lost. If `change` throws, the exception leaves update and nothing is
// written.
void ServiceTable::change(std::string_view name, const std::function<void(ServiceEntry&)>& change) const {
  SharedState state(file_);
  state.update([&](std::string_view current) {
    std::vector<ServiceEntry> entries = parse_table(current);
    ServiceEntry* entry = nullptr;
    for (ServiceEntry& candidate : entries) {
      if (candidate.name == name) entry = &candidate;
    }
    // A missing name gets a blank entry first, so the callback always sees an entry.
    if (entry == nullptr) entry = &entries.emplace_back(ServiceEntry{std::string(name), 0, {}, {}, false, false});
    change(*entry);
    return format_table(entries);
  });
}

bool ServiceTable::remove(std::string_view name) const {
  bool removed = false;
  SharedState state(file_);
  state.update([&](std::string_view current) {
    std::vector<ServiceEntry> entries = parse_table(current);
    // True only when an entry with this name existed when the lock was held.
    removed = std::erase_if(entries, [&](const ServiceEntry& entry) { return entry.name == name; }) != 0;
    return format_table(entries);
  });
  return removed;
}

// The early find answers the common case. The check inside the locked change catches an entry that
// was filled in after the look.
uint32_t install_processless(const ServiceTable& table, std::string_view name) {
  if (table.find(name)) return kErrorServiceExists;
  uint32_t error = 0;
  table.change(name, [&](ServiceEntry& entry) {
    // Someone else may have taken the name since the look above.
    if (entry.processless || entry.pid != 0 || !entry.records.empty()) {
      error = kErrorServiceExists;
      return;
    }
    entry.processless = true;
    // The new entry starts with a single stopped record.
    entry.records.push_back(StatusRecord{0x20, kStopped, 0, 0, 0, 0, 0});
  });
  return error;
}

uint32_t set_processless_state(const ServiceTable& table, std::string_view name, uint32_t state) {
  const std::optional<ServiceEntry> found = table.find(name);
  if (!found) return kErrorServiceDoesNotExist;
  if (!found->processless) return kErrorInvalidServiceControl;
  // Appends a record instead of replacing one, so the history keeps every state set.
  table.change(name, [&](ServiceEntry& entry) {
    // Controls accepted is 1 only while running and 0 otherwise.
    entry.records.push_back(StatusRecord{0x20, state, state == kRunning ? 1u : 0u, 0, 0, 0, 0});
  });
  return 0;
}

uint32_t mark_for_delete(const ServiceTable& table, std::string_view name) {
  if (!table.find(name)) return kErrorServiceDoesNotExist;
  // Only flags the entry; it stays in the table until remove.
  table.change(name, [](ServiceEntry& entry) { entry.marked_for_delete = true; });
  return 0;
}

uint32_t start_service(const ServiceTable& table, std::string_view name, const std::filesystem::path& program,
                       const std::vector<std::string>& arguments,
                       const std::map<std::string, std::string>& environment,
                       const std::filesystem::path& streams_log) {
  bool running = false;
  // Under the lock, start is refused when the recorded process runs and has a control socket.
  // Otherwise the old pid, socket and records are cleared, and the entry is created if absent.
  table.change(name, [&](ServiceEntry& entry) {
    running = process_runs(entry.pid) && !entry.socket.empty();
    if (running) return;
    entry.pid = 0;
    entry.socket.clear();
    entry.records.clear();
  });
  if (running) return kErrorServiceAlreadyRunning;

  int ready[2];
  // The child learns the write end's number through kReadyVariable, while the read end stays
  // close-on-exec.
  if (::pipe2(ready, O_CLOEXEC) != 0) return kErrorAccessDenied;
  // The write end alone goes to the child.
  ::fcntl(ready[1], F_SETFD, 0);

  // Variables come from this process, then from `environment`, and last the three table variables,
  // which always win. Items without '=' are dropped, and the map sorts envp by key.
  std::map<std::string, std::string> variables;
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string_view item(*at);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos) variables[std::string(item.substr(0, equals))] = std::string(item.substr(equals + 1));
  }
  for (const auto& [key, value] : environment) variables[key] = value;
  // An absolute path lets the child find the table from any working directory.
  variables[kTableVariable] = std::filesystem::absolute(table.path()).string();
  variables[kNameVariable] = std::string(name);
  variables[kReadyVariable] = std::to_string(ready[1]);
  std::vector<std::string> environment_lines;
  for (const auto& [key, value] : variables) environment_lines.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers point into environment_lines, which must not change size before posix_spawn.
  for (std::string& line : environment_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  // argv[0] is the program path.
  std::vector<std::string> argument_texts{program_text};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argument_texts) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const std::string log_text = streams_log.string();
  posix_spawn_file_actions_t streams;
  ::posix_spawn_file_actions_init(&streams);
  // With no log path, the child inherits this process's streams. Otherwise stdin is /dev/null, and
  // stdout and stderr both append to the log, which is created with mode 0644.
  if (!log_text.empty()) {
    ::posix_spawn_file_actions_addopen(&streams, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&streams, STDOUT_FILENO, log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::posix_spawn_file_actions_adddup2(&streams, STDOUT_FILENO, STDERR_FILENO);
  }
  // posix_spawn runs `program` as given, with no PATH search.
  const int spawned = ::posix_spawn(&pid, program_text.c_str(), &streams, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&streams);
  ::close(ready[1]);
  // Only ENOENT maps to file-not-found; any other spawn error becomes access denied, like a pipe2
  // failure.
  if (spawned != 0) {
    ::close(ready[0]);
    return spawned == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
  }
  // Only pid is set, so any status the child has already recorded is kept.
  table.change(name, [pid](ServiceEntry& entry) { entry.pid = pid; });
  char byte = 0;
  // Blocks with no timeout until the child writes one byte, or until every copy of the write end
  // is closed, which reads as end of file. The byte's value is not used.
  const bool reported = read_all(ready[0], &byte, 1);
  ::close(ready[0]);
  if (reported) return 0;
  const std::optional<ServiceEntry> entry = table.find(name);
  // A child that closed the pipe without a byte still counts as started if its entry has any
  // status record.
  return entry && !entry->records.empty() ? 0 : kErrorServiceRequestTimeout;
}

void register_this_process(const ServiceTable& table, std::string_view name) {
  table.change(name, [](ServiceEntry& entry) {
    // Run by the service process itself: it takes over the entry under its own pid and starts with
    // no socket and no records.
    entry.pid = ::getpid();
    entry.socket.clear();
    entry.records.clear();
  });
}

int listen_for_controls(std::string_view service, std::string& socket_name) {
  static std::atomic<unsigned> serial{0};
  // The process ID and the counter keep names unique within and across processes. For example, pid
  // 42, first call, service "Pellhaven" gives "np-service-42-0-Pellhaven".
  socket_name = "np-service-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-" + std::string(service);
  sockaddr_un address;
  const socklen_t length = abstract_address(socket_name, address);
  // Cuts the name to what abstract_address actually bound, so connecting with this name reaches
  // this socket.
  socket_name.resize(length - offsetof(sockaddr_un, sun_path) - 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  // Returns -1 on failure with nothing left open; otherwise the caller owns the listening
  // descriptor.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

std::optional<uint32_t> take_control(int connection) {
  uint8_t bytes[4];
  if (!read_all(connection, bytes, 4)) return std::nullopt;
  // Little-endian whatever the host order: bytes 01 00 00 00 give 1.
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void answer_control(int connection, uint32_t answer) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(answer), static_cast<uint8_t>(answer >> 8),
                            static_cast<uint8_t>(answer >> 16), static_cast<uint8_t>(answer >> 24)};
  // A failed write is ignored.
  write_all(connection, bytes, 4);
}

// A missing entry gives does-not-exist. No socket, a failed connect or a short answer give
// not-active. Otherwise the service's word comes back as it is. The call blocks until the answer
// arrives.
uint32_t control_service(const ServiceTable& table, std::string_view name, uint32_t control) {
  const std::optional<ServiceEntry> entry = table.find(name);
  if (!entry) return kErrorServiceDoesNotExist;
  if (entry->socket.empty()) return kErrorServiceNotActive;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorServiceNotActive;
  sockaddr_un address;
  const socklen_t length = abstract_address(entry->socket, address);
  std::optional<uint32_t> answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    // Both directions carry one 32-bit word: the control out, the answer back.
    answer_control(fd, control);
    // The same 4-byte encoding serves both ends, so take_control reads the answer here.
    answer = take_control(fd);
  }
  ::close(fd);
  return answer.value_or(kErrorServiceNotActive);
}

bool wait_for_process_end(const ServiceTable& table, std::string_view name) {
  const std::optional<ServiceEntry> entry = table.find(name);
  // Processless entries, with pid 0, have no process to wait for.
  if (!entry || entry->pid <= 0) return false;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(entry->pid), 0));
  // ESRCH means the process is already gone, which counts as ended; any other failure gives false.
  if (fd < 0) return errno == ESRCH;
  pollfd watched{fd, POLLIN, 0};
  int polled = 0;
  do {
    // Waits with no timeout, since a pidfd becomes readable when its process exits.
    polled = ::poll(&watched, 1, -1);
  } while (polled < 0 && errno == EINTR);
  ::close(fd);
  // Reaps the process when it was this one's child (nothing otherwise).
  ::waitpid(static_cast<pid_t>(entry->pid), nullptr, WNOHANG);
  // True only when poll reported the pidfd ready.
  return polled == 1;
}

}  // namespace platform::services
