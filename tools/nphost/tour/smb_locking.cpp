/*
 * Plays scripted SMB session-locking steps against Corbel. SmbRun binds a file-system filter
 * double and a lock-client double to Corbel's exports by name, and for as long as the run exists
 * it has component 1 answer lock intentions through the client's responder. Each step acquires or
 * releases a server context, asks for an access decision, scripts the client's next answer, or
 * waits on the virtual clock. held_ keeps every reference acquired for each server name, so
 * release_all and the destructor can give each one back. A step's check returns false on a
 * mismatch, and the run's result combines all of them.
 */
#include "smb_locking.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "base/scheduler.h"
#include "base/text.h"
#include "corbel/smb_client_lock.h"
#include "fsfilter/fsfilter.h"
#include "host/name_resolution.h"
#include "host/simulated_host.h"
#include "inputs/list_lines.h"
#include "km/km.h"
#include "output/audit_file.h"
#include "output/report.h"

namespace nphost {

namespace {

// Formats a user-kind session as [kind-session], the same shape identity_text gives, so the access
// line and the intention lines can be compared.
std::string session_text(ULONG session) {
  char text[32];
  std::snprintf(text, sizeof text, "[%lu-%lu]", static_cast<unsigned long>(kSessionKindUser),
                static_cast<unsigned long>(session));
  return text;
}

std::string identity_text(const SessionIdentity& identity) {
  char text[32];
  std::snprintf(text, sizeof text, "[%lu-%lu]", static_cast<unsigned long>(identity.kind),
                static_cast<unsigned long>(identity.session));
  return text;
}

// The user of a logon-session record, quoted; "no logon session" without one.
std::string user_text(const LogonSessionInfo* info) {
  if (info == nullptr) return "no logon session";
  // Length counts bytes, so it is halved into UTF-16 units: 10 bytes become 5 characters.
  const std::u16string name(reinterpret_cast<const char16_t*>(info->user_name.Buffer),
                            info->user_name.Length / sizeof(char16_t));
  return "\"" + platform::to_utf8(name) + "\"";
}

class SmbRun {
 public:
  // Records how many audit lines already exist, so that access prints only the lines written after
  // the run began.
  SmbRun(const DriverImage& corbel, Component1& component1)
      : component1_(component1),
        filter_(peers::fsfilter::CorbelRoutines::by_name([&](const char* name) { return corbel.routine<void>(name); })),
        client_(peers::quillon::SmbLockRoutines::by_name([&](const char* name) { return corbel.routine<void>(name); })),
        audit_lines_(audit_line_count()) {
    // From here until the destructor sets an empty responder, component 1 answers intentions
    // through this client.
    component1_.answer_lock_intentions(client_.responder());
  }
  // What a step that threw left held is given back too.
  ~SmbRun() {
    // Releases each stored reference, so a server that was acquired twice is released twice.
    for (const auto& [server, contexts] : held_) {
      for (SMBClientContext* context : contexts) filter_.release_server(context);
    }
    component1_.answer_lock_intentions({});
  }
  SmbRun(const SmbRun&) = delete;
  SmbRun& operator=(const SmbRun&) = delete;

  // Returns whether the step's outcome matched. A client step only queues the answer and its text,
  // and print_intentions later pairs the two by position.
  bool play(const SmbStep& step) {
    switch (step.kind) {
      case SmbStep::Kind::client:
        client_.then(step.decision);
        decision_texts_.push_back(step.decision_text);
        return report(true, "the user-mode client answers the next lock intention: " + step.decision_text);
      case SmbStep::Kind::acquire:
        return acquire(step.server);
      case SmbStep::Kind::access:
        return access(step);
      case SmbStep::Kind::release:
        return release(step.server);
      case SmbStep::Kind::wait:
        return wait(step);
    }
    // Reached only for a kind value outside the enumeration.
    return false;
  }

  // Gives back the contexts still held.
  bool release_all() {
    bool ok = true;
    while (!held_.empty()) ok &= release(std::string(held_.begin()->first));
    return ok;
  }

 private:
  bool acquire(const std::string& server) {
    const peers::fsfilter::ServerContext acquired = filter_.acquire_server(wide(server));
    std::string what = "acquired \"" + server + "\": " + status_text(acquired.status);
    if (acquired.context != nullptr) {
      // Every successful acquire adds a reference, even for a context already held, so two
      // acquires of one name need two releases.
      std::vector<SMBClientContext*>& references = held_[server];
      references.push_back(acquired.context);
      what += ", context " + std::to_string(context_number(acquired.context)) + ", " +
              std::to_string(references.size()) + " reference(s) held";
    }
    return report(NT_SUCCESS(acquired.status) && acquired.context != nullptr, what);
  }

  bool access(const SmbStep& step) {
    const auto found = held_.find(step.server);
    if (found == held_.end()) return report(false, "no context of \"" + step.server + "\" held");
    // Uses the reference acquired last; the session identity's third field is 0.
    SMBClientContext* context = found->second.back();
    const SessionIdentity session = {kSessionKindUser, step.session, 0};
    std::printf("nphost: access of session %s to \"%s\" in %s mode\n", session_text(step.session).c_str(),
                step.server.c_str(), step.kernel_mode ? "kernel" : "user");
    const auto mode = step.kernel_mode ? peers::fsfilter::RequestMode::kernel : peers::fsfilter::RequestMode::user;
    const peers::fsfilter::AccessDecision decision = filter_.decide_access(context, session, mode);
    // Prints the intentions the client applied during this decision before the decision is judged,
    // so they appear even when the step fails.
    bool ok = print_intentions();
    // A failed decision still has its report released, and the step fails.
    if (!NT_SUCCESS(decision.status)) {
      filter_.release_data(decision.report);
      return report(false, "  failed " + status_text(decision.status)) && ok;
    }
    if (!decision.block) {
      // An allowed access counts as the session's activity, as the filter reports it.
      const NTSTATUS activity = filter_.owner_activity(context, session);
      filter_.release_data(decision.report);
      // An allowed access passes only when the file did not expect a block and the activity report
      // succeeded.
      return report(!step.blocked && NT_SUCCESS(activity), "  allowed, activity reported: " + status_text(activity)) &&
             ok;
    }
    if (decision.report != nullptr) {
      const SMBClientDataToReport& data = *decision.report;
      std::printf("nphost:   owner %s (%s), accessing %s (%s)\n", identity_text(data.owner).c_str(),
                  user_text(data.owner_info).c_str(), identity_text(data.accessing).c_str(),
                  user_text(data.accessing_info).c_str());
    }
    // The block is reported with the decision's data before that data is released.
    filter_.report_blocked(context, decision.report);
    filter_.release_data(decision.report);
    // A queued record wakes the audit writer: once every thread waits, its line is in the file.
    platform::scheduler().run_until_idle();
    const size_t before = audit_lines_;
    audit_lines_ = print_audit_lines(audit_lines_, "nphost:   audit: ");
    // A block passes only when it was expected and at least one new audit line appeared;
    // audit_lines_ moves on to the count print_audit_lines returns.
    return report(step.blocked && audit_lines_ > before, "  blocked, reported to the audit") && ok;
  }

  // Gives back the context acquired last for the name.
  bool release(const std::string& server) {
    const auto found = held_.find(server);
    if (found == held_.end()) return report(false, "no context of \"" + server + "\" held");
    SMBClientContext* context = found->second.back();
    found->second.pop_back();
    filter_.release_server(context);
    const size_t left = found->second.size();
    // A name's entry is removed along with its last reference, so held_ never keeps an empty
    // vector and the loop in release_all ends.
    if (left == 0) held_.erase(found);
    return report(true, "released \"" + server + "\": context " + std::to_string(context_number(context)) + ", " +
                            std::to_string(left) + " reference(s) left");
  }

  bool wait(const SmbStep& step) {
    const size_t first = component1_.messages().size();
    LARGE_INTEGER interval;
    // A negative interval is a relative delay in 100 ns units: a wait of 8000 ms becomes
    // -80,000,000.
    interval.QuadPart = -static_cast<LONGLONG>(step.wait_ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    // Lets the threads that the delay woke finish their work before the messages are read.
    platform::scheduler().run_until_idle();
    std::printf("nphost: %lu ms passed on the virtual clock\n", static_cast<unsigned long>(step.wait_ms));
    const std::vector<peers::quillon::ReceivedMessage> messages = component1_.messages();
    size_t cleanups = 0;
    // Only messages that arrived since the wait began are examined, and those of other types are
    // skipped.
    for (size_t i = first; i < messages.size(); ++i) {
      if (messages[i].type != KMTOUM_MSG_SMB_LOCK_CLEANUP) continue;
      ++cleanups;
      SMBClientLockCleanupNotice notice;
      // A clean-up notice of unexpected size is still counted, but only its length is printed and
      // it is not copied.
      if (messages[i].bytes.size() != sizeof notice) {
        std::printf("nphost:   clean-up notice of %zu bytes\n", messages[i].bytes.size());
        continue;
      }
      std::memcpy(&notice, messages[i].bytes.data(), sizeof notice);
      std::printf("nphost:   clean-up notice: the context of %s is gone\n", address_text(notice.server_ip).c_str());
    }
    // Without an expected count, a wait always passes.
    if (!step.cleanups) return true;
    return report(cleanups == *step.cleanups, "  " + std::to_string(cleanups) + " clean-up notice(s), " +
                                                  std::to_string(*step.cleanups) + " expected");
  }

  // The intentions the client answered since the last call, each with what it did.
  bool print_intentions() {
    const std::vector<peers::quillon::AppliedDecision> applied = client_.applied();
    bool ok = true;
    // applied_ persists across calls, so each decision prints once. A decision is paired by index
    // with its scripted text, and one beyond the scripted lines prints as "reply".
    for (; applied_ < applied.size(); ++applied_) {
      const peers::quillon::AppliedDecision& decision = applied[applied_];
      const std::string answer = applied_ < decision_texts_.size() ? decision_texts_[applied_] : "reply";
      ok &= report(NT_SUCCESS(decision.status),
                   "  lock intention: server " + address_text(decision.intention.server_ip) + ", session " +
                       identity_text(decision.intention.accessing) + ", system access " +
                       std::to_string(decision.intention.system_access) + ", change owner " +
                       std::to_string(decision.intention.change_owner) + "; the client's answer: " + answer + ", " +
                       status_text(decision.status));
    }
    return ok;
  }

  // Contexts numbered as they first appear, so that the lines say which acquires share one.
  size_t context_number(SMBClientContext* context) {
    // try_emplace keeps an existing number. A new context gets size+1, computed before the
    // insertion, so the first context is 1 and the second is 2.
    return numbers_.try_emplace(context, numbers_.size() + 1).first->second;
  }

  Component1& component1_;
  peers::fsfilter::FsFilter filter_;
  peers::quillon::SmbLockClient client_;
  std::vector<std::string> decision_texts_;  // of the client lines, in order
  size_t applied_ = 0;                       // the client's decisions printed
  // The number of audit lines already present or printed; access prints from this point on.
  size_t audit_lines_;
  // References per server name, in acquire order; release takes the last one.
  std::map<std::string, std::vector<SMBClientContext*>> held_;
  std::map<SMBClientContext*, size_t> numbers_;
};

}  // namespace

// run is declared outside the clock's block, so the virtual clock covers only the steps and the
// final releases. The destructor then gives back anything that a throwing step left held.
bool run_smb_locking(const DriverImage& corbel, Component1& component1, const std::vector<SmbStep>& steps) {
  bool ok = true;
  SmbRun run(corbel, component1);
  {
    VirtualClock clock;
    // Every step plays even after an earlier one has failed.
    for (const SmbStep& step : steps) ok &= run.play(step);
    ok &= run.release_all();
  }
  return ok;
}

}  // namespace nphost
