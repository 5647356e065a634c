// The double of the product's outside file-system filter driver, for tests and host programs. It
// registers component 8 in Corbel's component registry, as that driver does once it has started,
// or stays unregistered, so that Corbel can be seen with and without it.
//
// It also plays the filter's part in the SMB client session locking: it acquires a server's
// context by the name a user typed, reports each access of a session to it (kernel or user mode)
// and learns whether to block it, reports the owner's activity, has a blocked access audited, and
// gives the data and the contexts back. It records every access it reported and its outcome.
//
// It reaches Corbel only through a table of the routines it uses (CorbelRoutines), filled
// directly when Corbel is linked into the program, or by name from a loaded libcorbel.so.
//
// PASSIVE_LEVEL (acquiring a name Corbel does not know yet asks the user-mode client).
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "corbel/components.h"
#include "corbel/smb_client_lock.h"
#include "km/types.h"
#include "peers/corbel_lookup.h"

namespace peers::fsfilter {

// The Corbel routines the double calls.
struct CorbelRoutines {
  decltype(&Component_Notify_Loaded) notify_loaded = nullptr;
  decltype(&Component_Notify_Changed_Status) notify_changed_status = nullptr;
  decltype(&Component_Notify_Unloaded) notify_unloaded = nullptr;
  decltype(&SMBClientAcquireCtx) acquire_ctx = nullptr;
  decltype(&SMBClientReleaseCtx) release_ctx = nullptr;
  decltype(&SMBClientOnAccess) on_access = nullptr;
  decltype(&SMBClientUpdateLastAccess) update_last_access = nullptr;
  decltype(&SMBClientReportBlockedAccess) report_blocked_access = nullptr;
  decltype(&SMBClientReleaseDataToReport) release_data_to_report = nullptr;

  // Looked up by their export names; std::runtime_error naming the first that `lookup` does not
  // find.
  static CorbelRoutines by_name(const ExportLookup& lookup);
};

// For programs that link Corbel itself (its tests).
inline CorbelRoutines linked_corbel_routines() {
  return {&Component_Notify_Loaded,     &Component_Notify_Changed_Status,
          &Component_Notify_Unloaded,   &SMBClientAcquireCtx,
          &SMBClientReleaseCtx,         &SMBClientOnAccess,
          &SMBClientUpdateLastAccess,   &SMBClientReportBlockedAccess,
          &SMBClientReleaseDataToReport};
}

enum class RequestMode : UCHAR { kernel = SMBCLIENT_KERNEL_MODE, user = SMBCLIENT_USER_MODE };

// A server's context as acquiring it by name answered. Corbel may hand out the context together
// with a failure (a known name whose address could not be checked again): `context` is then set
// and must be released all the same.
struct ServerContext {
  NTSTATUS status;
  SMBClientContext* context;
};

// SMBClientOnAccess's answer: whether to block, and the data to audit a blocked access (given
// back with release_data).
struct AccessDecision {
  NTSTATUS status;
  bool block;
  SMBClientDataToReport* report;
};

// One access the filter handled with handle_access.
struct HandledAccess {
  SMBClientContext* context;  // the handle only: the double never reads a context
  SessionIdentity session;
  RequestMode mode;
  NTSTATUS status;
  bool blocked;
};

class FsFilter {
 public:
  explicit FsFilter(CorbelRoutines corbel);
  // Unregisters the component when it is registered.
  ~FsFilter();
  FsFilter(const FsFilter&) = delete;
  FsFilter& operator=(const FsFilter&) = delete;

  // Announces component 8 loaded and activated: Corbel's status of the announcement.
  NTSTATUS register_component();
  // Announces it unloaded; nothing when it is not registered.
  void unregister_component();
  bool registered() const { return registered_; }

  // ---- The SMB client session locking, one export each

  // The context of the server the user named (SMBClientAcquireCtx).
  ServerContext acquire_server(std::u16string_view name);
  // Gives a context back; null is ignored.
  void release_server(SMBClientContext* context);
  // Asks whether the session's access is to be blocked; `want_report` asks for the data of a
  // blocked access.
  AccessDecision decide_access(SMBClientContext* context, const SessionIdentity& session, RequestMode mode,
                               bool want_report = true);
  NTSTATUS owner_activity(SMBClientContext* context, const SessionIdentity& session);
  void report_blocked(SMBClientContext* context, const SMBClientDataToReport* data);
  void release_data(SMBClientDataToReport* data);

  // ---- What the filter does with an access

  // Decides the access; a blocked one is audited and its data given back; an allowed one counts as
  // the session's activity. The outcome is recorded.
  HandledAccess handle_access(SMBClientContext* context, const SessionIdentity& session, RequestMode mode);
  // The accesses handled so far, oldest first.
  std::vector<HandledAccess> handled() const;

 private:
  CorbelRoutines corbel_;
  bool registered_ = false;
  mutable std::mutex mutex_;
  std::vector<HandledAccess> handled_;  // under mutex_
};

}  // namespace peers::fsfilter
