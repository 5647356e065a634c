// nphost's processes: the list of examples/processes, started on the stand-in kernel before and
// after Corbel, one of them stopped while Corbel runs, as the system would run them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "km/km.h"

namespace nphost {

struct ProcessEntry {
  enum class When { running, before, after };

  std::string name;
  When when = When::running;
  ULONG session = 0;
  std::string token_source;  // padded to its 8 characters
  std::string user_sid;
  bool interactive = false;   // a logon session of its own, with an interactive user's groups
  std::u16string logon_user;  // interactive: the user name pushed for its session
  std::u16string image_file;
  std::u16string command_line;
  bool stop = false;    // ended while Corbel runs
  bool logoff = false;  // interactive: its logon session ended while Corbel runs
};

// The entries of a list file (see examples/processes/base.txt); std::runtime_error naming the
// line that is not one.
std::vector<ProcessEntry> read_process_list(const std::filesystem::path& file);

class Processes {
 public:
  explicit Processes(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {}
  // Ends every process still running and every logon session made for one.
  ~Processes();
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Starts the entries of that time (for "running", names the kernel's own), printing each; false
  // when one cannot be started.
  bool start(ProcessEntry::When when);
  const std::vector<ProcessEntry>& entries() const { return entries_; }

  // Ends the entries marked to stop, with their IDs in `ids`.
  void stop_marked(std::vector<ULONG_PTR>* ids);
  // Ends the logon sessions of the entries marked to log off (their processes run on), with the
  // terminal sessions they were in in `sessions`.
  void log_off_marked(std::vector<ULONG>* sessions);

 private:
  struct Running {
    const ProcessEntry* entry;
    PEPROCESS process;
    LUID logon;  // {0, 0} for the system's, and once ended
  };

  void end(Running& running);
  void end_logon(Running& running);

  std::vector<ProcessEntry> entries_;
  std::vector<Running> running_;
};

}  // namespace nphost
