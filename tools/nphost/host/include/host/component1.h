// nphost's component 1: the Quillon double, reaching the loaded Corbel through its exports,
// printing each message Corbel sends to user mode (type and size; a process record, a session
// change, a name request or a learning-mode batch decoded) and answering it at once, name requests
// from a name table and new connections that ask for a reply as the connection lives say. The
// virtual-connection manager's notices are not printed as they come: the lives print them with
// each life.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/driver_image.h"
#include "inputs/user_mode_answers.h"
#include "km/types.h"
#include "quillon/name_table.h"
#include "quillon/quillon.h"

namespace nphost {

class Component1 {
 public:
  // std::runtime_error when Corbel lacks one of the exports the double uses.
  explicit Component1(const DriverImage& corbel);

  // Registration and activation as component 1 (Corbel must be started), and unregistration
  // (before Corbel stops); Corbel's status.
  NTSTATUS install() { return quillon_.install(); }
  NTSTATUS uninstall() { return quillon_.uninstall(); }

  // Name requests are answered from `table` (quillon/name_table.h).
  void answer_names(const peers::quillon::NameTable& table);
  // Lock intentions are answered by `responder` from now on (an empty one: the default answer).
  void answer_lock_intentions(peers::quillon::Responder responder);
  // The new-connection notices that ask for a reply are answered so from now on.
  void answer_connections(const UserModeAnswer& answer);
  // Whether the client has subscribed to messages of that type, as the double answers Corbel's
  // question from now (not subscribed until this says so).
  void subscribe(ULONG type, bool subscribed) { quillon_.set_subscribed(type, subscribed); }
  // How many messages of that type have come so far.
  size_t message_count(ULONG type) const;
  // Every message so far, oldest first.
  std::vector<peers::quillon::ReceivedMessage> messages() const { return quillon_.messages(); }
  // The answer given to the message of that number, as the lives file words it; empty for none.
  std::string reply_to(ULONG64 number) const;

  // Waits, up to a few seconds of the wall clock, for the record of a stopped process, which
  // Corbel sends from a thread of its own; false when it did not come.
  bool wait_for_stop_record(ULONG_PTR process_id) const;
  // The same for a change of the terminal session with that action, which a logon session's end
  // makes on a system thread.
  bool wait_for_session_change(ULONG session, ULONG action) const;

 private:
  peers::quillon::Quillon quillon_;
  mutable std::mutex replies_mutex_;
  std::map<ULONG64, std::string> replies_;  // by message number
};

}  // namespace nphost
