// The sockets file nphost reads (--sockets): the example processes, the sockets they bind before
// Gatrel loads and once it runs, and the processes that end meanwhile (endpoint_sockets.h). The
// format is described in examples/sockets/base.txt.
#pragma once

#include <filesystem>
#include <vector>

#include "hostsim/life.h"
#include "hostsim/life_text.h"

namespace nphost {

struct SocketLine {
  bool before_gatrel = false;
  ULONG_PTR process_id = 0;
  hostsim::Protocol protocol = hostsim::Protocol::kUdp;
  bool listening = false;  // TCP: a listener; UDP: never
  hostsim::Endpoint local;
};

struct SocketsFile {
  std::vector<hostsim::ProcessLine> processes;
  std::vector<SocketLine> binds;
  std::vector<ULONG_PTR> ends;  // the processes to end while Gatrel runs, in order
};

// The file's processes, sockets and ends; std::runtime_error naming the file, the line and the
// fault (also for a process it does not declare, or declares or ends twice).
SocketsFile read_sockets(const std::filesystem::path& file);

}  // namespace nphost
