// nphost's processes: the list of examples/processes, started on the stand-in kernel before and
// after Corbel, one of them stopped while Corbel runs, as the system would run them.
#pragma once

#include <vector>

#include "inputs/process_list.h"
#include "km/km.h"

namespace nphost {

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
