// nphost's SMB client session locking (--smb): the double of the outside file-system filter
// acquires servers' contexts by name and reports sessions' accesses to them, as the file's steps
// say, while component 1's double, playing the product's user-mode client, answers each lock
// intention as scripted (setting or removing the lock through Corbel's exports before it replies).
// The steps play on the virtual clock, each printed with Corbel's decision, the intentions it sent
// and the audit lines of the accesses it blocked; a wait prints the clean-up notices of the
// contexts that expired meanwhile.
//
// The file (see examples/smb/base.txt) holds one step a line, fields separated by "|":
//
//   client | <answer>
//   acquire | <server name>
//   access | <server name> | <session> | <mode> | <decision>
//   release | <server name>
//   wait | <time> [| <n> clean-up notice(s)]
//
// A `client` line is the user-mode client's answer to the next lock intention that comes, "lock"
// (with "blocking" and "weak" as the lock should be), "unlock" or "reply" (nothing else); once
// they are used up, it only replies. An access is of the user session with that terminal-session
// number, to a server acquired above and not released since, in `user` or `kernel` mode, with the
// decision it should get, `allowed` or `blocked`, through the context acquired last for the name;
// a release gives that context back. A wait is "30s" or "250ms", at most an hour; with a count,
// that many clean-up notices should come during it. Contexts still held at the end are released.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "component1.h"
#include "driver_image.h"
#include "km/types.h"
#include "quillon/smb_lock_client.h"

namespace nphost {

struct SmbStep {
  enum class Kind { client, acquire, access, release, wait };

  Kind kind = Kind::client;
  peers::quillon::LockDecision decision;  // client
  std::string decision_text;              // client: the answer as written, words single-spaced
  std::string server;                     // acquire, access, release (ASCII)
  ULONG session = 0;                      // access
  bool kernel_mode = false;               // access
  bool blocked = false;                   // access: the decision expected
  ULONG wait_ms = 0;                      // wait
  std::optional<size_t> cleanups;         // wait: the clean-up notices expected
};

// The file's steps, at least one; std::runtime_error naming the file, the line and the fault.
std::vector<SmbStep> read_smb_steps(const std::filesystem::path& file);

// With Corbel running and component 1 installed: plays the steps, printing each. False when an
// outcome differs from the one the file expects or a call failed.
bool run_smb_locking(const DriverImage& corbel, Component1& component1, const std::vector<SmbStep>& steps);

}  // namespace nphost
