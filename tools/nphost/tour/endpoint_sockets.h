// nphost's sockets (--sockets): example processes bind sockets through the host simulator before
// Gatrel loads (only the endpoint-table monitor's first snapshot can tell their owners) and while
// it runs (their resource assignment tells); nphost prints each socket's owner as request 0 of the
// connection helper (component {6, 0}) answers it, ends the processes the file ends, closes the
// rest and prints the owners after each step. The format is described in examples/sockets/base.txt.
#pragma once

#include <memory>
#include <vector>

#include "host/driver_image.h"
#include "host/simulated_host.h"
#include "inputs/sockets_file.h"

namespace hostsim {
class Simulator;
}

namespace nphost {

// The file's processes and its sockets bound before Gatrel, from construction (Corbel running,
// Gatrel not loaded yet) until while_gatrel_runs ends or the object goes.
class EndpointSockets {
 public:
  explicit EndpointSockets(const SocketsFile& file);
  ~EndpointSockets();
  EndpointSockets(const EndpointSockets&) = delete;
  EndpointSockets& operator=(const EndpointSockets&) = delete;

  // With Gatrel loaded, on the virtual clock: binds the rest, prints the owners, ends the file's
  // processes, prints the owners, closes what is left (without the resource-release layer, one
  // period of the endpoint-table monitor passes) and prints them a last time. False when a socket
  // was refused or an owner was not the one expected.
  bool while_gatrel_runs(const DriverImage& corbel);

 private:
  struct Bound {
    const SocketLine* line;
    UINT64 endpoint_handle;  // 0 once closed
  };
  bool bind(const SocketLine& line);
  bool report_owners(const DriverImage& corbel, const char* when);

  const SocketsFile& file_;
  ScriptProcesses processes_;
  std::unique_ptr<hostsim::Simulator> simulator_;
  std::vector<Bound> bound_;
  bool bound_before_ok_ = true;
};

}  // namespace nphost
