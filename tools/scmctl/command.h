// What scmctl does, apart from its main() so that its tests run it in this process.
//
//   scmctl --table <path> start NAME --program PATH [--sandbox DIR] [--registry FILE]
//                                    [--moriad-state FILE] [-- ARGUMENTS...]
//   scmctl --table <path> stop NAME | interrogate NAME | shutdown [NAME] | status NAME
//   scmctl --table <path> install NAME | start NAME | remove NAME | mark-delete NAME
//   scmctl -h | --help | --version
//
// The table is the service manager's (base/service_table.h). start runs the program as the
// service's process and returns once the service left START_PENDING. The sandbox (--sandbox, else
// the NP_UM_SANDBOX_ROOT scmctl was given) and the Moriad state file are handed over in its
// environment; in the sandbox, service-manager/NAME/ gets output.log, where the process's standard
// output and error go (so that none of scmctl's streams outlives it), and with --registry
// registry.txt, the live registry: a copy of the file given, which is never written; stop and shutdown send
// their control and, when it was taken, wait for the process to end; interrogate sends
// INTERROGATE; status prints every status record the service reported, oldest first. install
// adds a service without a process (as the system's own services, such as MpsSvc, are played),
// which start and stop then run and stop in the table alone; remove takes any service out of the
// table and mark-delete marks it for deletion.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace scmctl {

enum ExitCode : int {
  kDone = 0,
  kRefused = 1,      // the manager or the service answered a Win32 error
  kTableFailed = 1,  // the table could not be read or written, or is malformed
  kUsageError = 2,
};

// Runs one command line, without the program's name. What it shows goes to `out`; what went
// wrong, with the usage after a usage error, goes to `err`.
int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

}  // namespace scmctl
