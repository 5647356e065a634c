// The file-system filter double: its registration as component 8 (a component with no routines of
// its own: Corbel only asks whether it is there) and its calls into the SMB client session
// locking.

#include "fsfilter/fsfilter.h"

#include "km/status.h"

namespace peers::fsfilter {

namespace {

// One descriptor object serves the loaded, status and unloaded notifications, so every call names
// the same component 8 entry; its two other fields stay zero.
constexpr ComponentDescriptor kFileSystemFilter = {COMPONENT_FILE_SYSTEM_FILTER, 0, 0};

}  // namespace

// Each find_routine throws on the first export the lookup cannot find, in the order below, so a
// caller never gets a partly filled table.
CorbelRoutines CorbelRoutines::by_name(const ExportLookup& lookup) {
  CorbelRoutines routines;
  routines.notify_loaded = find_routine<decltype(routines.notify_loaded)>(lookup, "Component_Notify_Loaded");
  routines.notify_changed_status =
      find_routine<decltype(routines.notify_changed_status)>(lookup, "Component_Notify_Changed_Status");
  routines.notify_unloaded = find_routine<decltype(routines.notify_unloaded)>(lookup, "Component_Notify_Unloaded");
  routines.acquire_ctx = find_routine<decltype(routines.acquire_ctx)>(lookup, "SMBClientAcquireCtx");
  routines.release_ctx = find_routine<decltype(routines.release_ctx)>(lookup, "SMBClientReleaseCtx");
  routines.on_access = find_routine<decltype(routines.on_access)>(lookup, "SMBClientOnAccess");
  routines.update_last_access =
      find_routine<decltype(routines.update_last_access)>(lookup, "SMBClientUpdateLastAccess");
  routines.report_blocked_access =
      find_routine<decltype(routines.report_blocked_access)>(lookup, "SMBClientReportBlockedAccess");
  routines.release_data_to_report =
      find_routine<decltype(routines.release_data_to_report)>(lookup, "SMBClientReleaseDataToReport");
  return routines;
}

FsFilter::FsFilter(CorbelRoutines corbel) : corbel_(corbel) {}

FsFilter::~FsFilter() { unregister_component(); }

// registered_ is set as soon as loading succeeds, before the activation notice. A failed
// activation therefore still leaves the component to be announced unloaded by unregister_component
// or the destructor. The status returned is the activation's.
NTSTATUS FsFilter::register_component() {
  // An empty control block: the component hands Corbel nothing of its own.
  const ComponentControl control = {};
  const NTSTATUS status = corbel_.notify_loaded(&kFileSystemFilter, &control);
  if (!NT_SUCCESS(status)) return status;
  registered_ = true;
  return corbel_.notify_changed_status(&kFileSystemFilter, COMPONENT_ACTIVATED);
}

// Guarded by registered_, so an explicit call followed by the destructor notifies Corbel only
// once.
void FsFilter::unregister_component() {
  if (!registered_) return;
  corbel_.notify_unloaded(&kFileSystemFilter);
  registered_ = false;
}

ServerContext FsFilter::acquire_server(std::u16string_view name) {
  // Lengths are in bytes, not characters: u"fileserver" has 10 UTF-16 units and gives Length and
  // MaximumLength 20. The string borrows the view's storage for the call and needs no terminator.
  const auto bytes = static_cast<USHORT>(name.size() * sizeof(char16_t));
  const UNICODE_STRING counted = {bytes, bytes, const_cast<PWCH>(name.data())};
  // context stays null unless acquire_ctx writes it; it may write it even when it fails, so
  // callers release whatever comes back.
  ServerContext result = {STATUS_UNSUCCESSFUL, nullptr};
  result.status = corbel_.acquire_ctx(&counted, &result.context);
  return result;
}

void FsFilter::release_server(SMBClientContext* context) {
  if (context != nullptr) corbel_.release_ctx(context);
}

AccessDecision FsFilter::decide_access(SMBClientContext* context, const SessionIdentity& session, RequestMode mode,
                                       bool want_report) {
  // block counts only when the call succeeded, so a failed call never blocks, whatever was written
  // to this byte. The report pointer is asked for only when want_report is set, and otherwise
  // stays null.
  UCHAR block = 0;
  AccessDecision decision = {STATUS_UNSUCCESSFUL, false, nullptr};
  decision.status =
      corbel_.on_access(context, &session, static_cast<UCHAR>(mode), &block, want_report ? &decision.report : nullptr);
  decision.block = NT_SUCCESS(decision.status) && block != 0;
  return decision;
}

NTSTATUS FsFilter::owner_activity(SMBClientContext* context, const SessionIdentity& session) {
  return corbel_.update_last_access(context, &session);
}

void FsFilter::report_blocked(SMBClientContext* context, const SMBClientDataToReport* data) {
  corbel_.report_blocked_access(context, data);
}

void FsFilter::release_data(SMBClientDataToReport* data) { corbel_.release_data_to_report(data); }

HandledAccess FsFilter::handle_access(SMBClientContext* context, const SessionIdentity& session, RequestMode mode) {
  // A blocked access is audited; an allowed one that succeeded counts as the session's activity; a
  // failed call does neither. The report is given back in every case, null included.
  const AccessDecision decision = decide_access(context, session, mode);
  if (decision.block) {
    report_blocked(context, decision.report);
  } else if (NT_SUCCESS(decision.status)) {
    owner_activity(context, session);
  }
  release_data(decision.report);
  const HandledAccess handled = {context, session, mode, decision.status, decision.block};
  // Only the record is taken under the mutex; the Corbel calls above run outside it.
  const std::lock_guard guard(mutex_);
  handled_.push_back(handled);
  return handled;
}

std::vector<HandledAccess> FsFilter::handled() const {
  // A copy, so callers can read it while other threads keep handling accesses.
  const std::lock_guard guard(mutex_);
  return handled_;
}

}  // namespace peers::fsfilter
