/*
 * Starts processes from entries_ through km::control and keeps each started one, with its entry
 * and logon session, in running_. Marked processes can then be stopped, or have their logon
 * sessions ended, and the destructor ends whatever still runs. running_ holds pointers into
 * entries_, so entries_ must stay in place while running_ is in use. A process set to nullptr, or
 * a zero logon LUID, marks a step as already done, which lets end and end_logon be called more
 * than once.
 */
#include "host/processes.h"

#include <cstdio>

#include "inputs/list_lines.h"
#include "km/control/process.h"
#include "km/control/security.h"
#include "km/control/system.h"

namespace nphost {

namespace {

// The token of an entry: its user, session and source; an interactive user's groups in a logon
// session of its own.
km::control::TokenSpec token_spec(const ProcessEntry& entry, const LUID& logon) {
  // The system token spec is the base, and only user, session and source are replaced; a
  // non-interactive entry keeps the base's groups and logon.
  km::control::TokenSpec spec = km::control::system_token_spec();
  spec.user_sid = entry.user_sid;
  spec.session_id = entry.session;
  spec.source_name = entry.token_source;
  if (entry.interactive) {
    constexpr ULONG kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
    spec.authentication_id = logon;
    // The logon SID is built from the session's LowPart: a LowPart of 1234 gives "S-1-5-5-0-1234".
    spec.groups = {{"S-1-1-0", kEnabled},
                   {"S-1-5-4", kEnabled},
                   {"S-1-5-11", kEnabled},
                   {"S-1-5-5-0-" + std::to_string(logon.LowPart), kEnabled | SE_GROUP_LOGON_ID},
                   {"S-1-2-0", kEnabled}};
  }
  return spec;
}

}  // namespace

Processes::~Processes() {
  // Calling end on every entry is enough here, since end returns at once for entries already
  // stopped.
  for (Running& running : running_) end(running);
}

bool Processes::start(ProcessEntry::When when) {
  bool ok = true;
  for (const ProcessEntry& entry : entries_) {
    if (entry.when != when) continue;
    // Entries marked running are only reported; nothing is created for them.
    if (when == ProcessEntry::When::running) {
      std::printf("nphost: process \"%s\" runs from the kernel's start\n", entry.name.c_str());
      continue;
    }
    LUID logon = {};
    // Only interactive entries get a logon session; the others keep a zero LUID, which end_logon
    // treats as having none.
    if (entry.interactive) logon = km::control::create_logon_session();
    PACCESS_TOKEN token = km::control::create_token(token_spec(entry, logon));
    km::control::ProcessSpec spec;
    spec.token = token;
    spec.session_id = entry.session;
    spec.image_file = entry.image_file;
    spec.command_line = entry.command_line;
    PEPROCESS process = token != nullptr ? km::control::create_process(spec) : nullptr;
    // The reference from create_token is dropped whether or not the process started.
    if (token != nullptr) ObDereferenceObject(token);
    if (process == nullptr) {
      std::printf("nphost: process \"%s\" could not be started -- FAILED\n", entry.name.c_str());
      // The logon session made for a failed start is ended here, because no running_ entry will
      // ever end it.
      if (entry.interactive) km::control::end_logon_session(logon);
      ok = false;
      continue;
    }
    running_.push_back({&entry, process, logon});
    std::printf("nphost: started process \"%s\" (%s), ID 0x%lX, session %lu\n", entry.name.c_str(),
                narrow(entry.image_file).c_str(), static_cast<unsigned long>(km::control::process_id(process)),
                static_cast<unsigned long>(entry.session));
  }
  return ok;
}

void Processes::stop_marked(std::vector<ULONG_PTR>* ids) {
  for (Running& running : running_) {
    // end sets process to nullptr, so an entry stopped here is skipped by later calls and by the
    // destructor.
    if (running.process == nullptr || !running.entry->stop) continue;
    // The ID is taken before end, which drops the process reference.
    ids->push_back(km::control::process_id(running.process));
    std::printf("nphost: stopping process \"%s\", ID 0x%lX\n", running.entry->name.c_str(),
                static_cast<unsigned long>(ids->back()));
    end(running);
  }
}

void Processes::log_off_marked(std::vector<ULONG>* sessions) {
  for (Running& running : running_) {
    if (running.process == nullptr || !running.entry->logoff) continue;
    sessions->push_back(running.entry->session);
    std::printf("nphost: ending the logon session of process \"%s\" (%s), session %lu\n", running.entry->name.c_str(),
                narrow(running.entry->logon_user).c_str(), static_cast<unsigned long>(running.entry->session));
    // Only the logon session ends; the process stays in running_ and is ended later by end, whose
    // end_logon then finds a zero LUID.
    end_logon(running);
  }
}

void Processes::end(Running& running) {
  if (running.process == nullptr) return;
  km::control::end_process(running.process, STATUS_SUCCESS);
  ObDereferenceObject(running.process);
  running.process = nullptr;
  end_logon(running);
}

void Processes::end_logon(Running& running) {
  // A zero LUID means no session or one already ended; zeroing it below makes a second call do
  // nothing.
  if (!running.entry->interactive || (running.logon.LowPart == 0 && running.logon.HighPart == 0)) return;
  km::control::end_logon_session(running.logon);
  running.logon = {};
}

}  // namespace nphost
