// The processes list nphost reads (--processes, see examples/processes/base.txt): the processes
// to start on the stand-in kernel before and after Corbel, those to stop while it runs and the
// logon sessions to end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "km/types.h"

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

}  // namespace nphost
