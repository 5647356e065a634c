// What krbprobe does, apart from its main() so that its tests run it in this process.
//
//   krbprobe [--sandbox <dir>] [--registry <file>]... [--secure] [--kdc] [config]
//   krbprobe [--sandbox <dir>] [--registry <file>]... lock <file> <mode>
//   krbprobe [--sandbox <dir>] [--registry <file>]... [--secure] principal <host> [<service>]
//   krbprobe [--sandbox <dir>] [--registry <file>]... [--secure] locate <realm> <kind>
//   krbprobe -h | --help | --version
//
// config (the default) prints the configuration files a context of ours would use, one a line,
// opens a context over them and prints the library's default realm; lock takes the Kerberos lock
// of a file in the given mode (1 shared, 2 exclusive, 8 unlock, 4 added: do not wait), prints the
// answer and closes the file, which lets the lock go: "lock <cache> 6" tells whether another
// process holds the cache's lock; principal prints the service's principal of the host
// ("host[:port]"; service "host" when none) as kerberos::ServicePrincipalFromHost builds it over a
// context of ours, through the process's resolver (the host's, or a table um/control/resolver.h set);
// locate prints "server: <address>" for each server of the kind (a profile name such as "kdc", or
// its number) in the realm, as the locate module finds them: the plug-ins of the plug-in directory,
// else the profile's entries with the product's ports.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace krbprobe {

enum ExitCode : int {
  kDone = 0,
  kKerberosFailed = 1,  // no context, the lock refused, no principal built or no server found
  kUsageError = 2,
  kInputFailed = 2,  // a registry file could not be read, or the file to lock opened
};

// Runs one command line, without the program's name. What it shows goes to `out`; what went
// wrong, with the usage after a usage error, goes to `err`.
int run(std::span<const std::string_view> arguments, std::ostream& out, std::ostream& err);

}  // namespace krbprobe
