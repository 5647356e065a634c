// The SMB client locking steps nphost reads (--smb), which smb_locking.h plays.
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

}  // namespace nphost
