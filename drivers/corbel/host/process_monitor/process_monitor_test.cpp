#include "host/process_monitor/process_monitor.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/hash_list.h"
#include "common/thread_pool.h"
#include "corbel/access_tokens.h"
#include "corbel/driver.h"
#include "corbel/kmtoum.h"
#include "corbel/process_monitor.h"
#include "corbel/process_notify_record.h"
#include "km/control/pool.h"
#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/km.h"
#include "monitor_internal.h"
#include "quillon/quillon.h"
#include "testing/common/log_mask.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/quillon_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace monitor_testing {

using peers::quillon::Answer;
using peers::quillon::Quillon;
using testing_support::TestProcess;

std::string hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<ULONG>(status));
  return text;
}

HANDLE as_handle(ULONG64 pid) { return reinterpret_cast<HANDLE>(pid); }

constexpr ULONG64 kSystem = 4;

// An event as a subscriber saw it, with the process whose thread delivered it.
struct SeenEvent {
  ULONG event;
  ULONG64 pid;
  ULONG64 unique_pid;
  ULONG64 parent_pid;
  ULONG64 parent_unique_pid;
  bool with_object;
  ULONG64 current_pid;
};

bool operator==(const SeenEvent& a, const SeenEvent& b) {
  return a.event == b.event && a.pid == b.pid && a.unique_pid == b.unique_pid && a.parent_pid == b.parent_pid &&
         a.parent_unique_pid == b.parent_unique_pid && a.with_object == b.with_object;
}

std::ostream& operator<<(std::ostream& out, const SeenEvent& e) {
  return out << "{event " << e.event << ", pid " << e.pid << ", unique " << e.unique_pid << ", parent " << e.parent_pid
             << ", parent unique " << e.parent_unique_pid << (e.with_object ? ", object" : ", no object") << ", on "
             << e.current_pid << "}";
}

// A subscriber of the monitor's events for the length of a scope.
class EventLog {
 public:
  EventLog() { EXPECT_EQ(ProcessMon_Subscribe_Events(&EventLog::record, this, &handle_), STATUS_SUCCESS); }
  ~EventLog() { EXPECT_EQ(ProcessMon_Unsubscribe_Events(handle_), STATUS_SUCCESS); }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  std::vector<SeenEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<SeenEvent> events_of(ULONG64 pid) const {
    std::vector<SeenEvent> found;
    for (const SeenEvent& e : events())
      if (e.pid == pid) found.push_back(e);
    return found;
  }

 private:
  static VOID record(PVOID data, PVOID context) {
    const auto* event = static_cast<const ProcessMonEvent*>(data);
    auto* log = static_cast<EventLog*>(context);
    std::lock_guard lock(log->mutex_);
    log->events_.push_back({event->event, event->pid, event->unique_pid, event->parent_pid, event->parent_unique_pid,
                            event->process != nullptr, reinterpret_cast<ULONG64>(PsGetCurrentProcessId())});
  }

  mutable std::mutex mutex_;
  std::vector<SeenEvent> events_;
  ULONG64 handle_ = 0;
};

// The monitor's object of `pid`, referenced for the length of a scope; null when it has none.
class Lookup {
 public:
  explicit Lookup(ULONG64 pid) { status_ = ProcessMon_LookupProcessByPID(pid, &process_); }
  ~Lookup() { ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process_)); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  NTSTATUS status() const { return status_; }
  ProcessMonInfo* get() const { return process_; }
  ULONG64 unique_pid() const { return process_ != nullptr ? process_->unique_pid : 0; }

 private:
  NTSTATUS status_;
  ProcessMonInfo* process_ = nullptr;
};

// What the tests read of a record as it reached component 1, unpacked.
struct SentRecord {
  ULONG flags;
  UCHAR running;
  ULONG pid;
  ULONG64 unique_pid;
  NTSTATUS exit_status;
};

SentRecord head_of(const std::vector<UCHAR>& bytes) {
  ProcessNotifyRecord record{};
  EXPECT_GE(bytes.size(), sizeof record);
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
  return {record.flags, record.running, record.pid, record.unique_pid, record.exit_status};
}

std::vector<SentRecord> records_for(const Quillon& quillon, ULONG64 pid) {
  std::vector<SentRecord> found;
  for (const auto& message : quillon.messages()) {
    if (message.type != KMTOUM_MSG_PROCESS_RECORD) continue;
    const SentRecord record = head_of(message.bytes);
    if (record.pid == pid) found.push_back(record);
  }
  return found;
}

// How the system notifies the monitor: the extended creation routine, or the plain one with image
// loads when the system lacks the extended one.
enum class Path { extended, plain };

const char* path_name(Path path) { return path == Path::extended ? "extended" : "plain"; }

class ProcMonTest : public corbel_testing::CorbelWithQuillonTest {
 protected:
  // The records of stopped processes go out on the monitor's pool: every thread runs until all
  // wait, the pool's included once its queue is empty.
  static void wait_for_queued_sends() {
    run_until_idle();
    EXPECT_EQ(WaitThreadPoolCompleteExecuting(&tpProcMonUMNotifies), STATUS_SUCCESS);
  }

  // Started by System, which the monitor finds at start.
  static km::control::ProcessSpec spec_of(bool load_image = true) {
    km::control::ProcessSpec spec;
    spec.parent_process_id = kSystem;
    spec.image_file = u"C:\\Program Files\\App\\app.exe";
    spec.command_line = u"app.exe --run";
    spec.load_image_at_creation = load_image;
    return spec;
  }
};

// ---- The life of a process on either path

struct LifeCase {
  Path path;
  bool image_at_creation;
};

class ProcMonPathTest : public ProcMonTest, public ::testing::WithParamInterface<LifeCase> {
 protected:
  void prepare_system() override {
    if (GetParam().path == Path::plain) km::control::set_system_routine("PsSetCreateProcessNotifyRoutineEx", nullptr);
  }
};

std::string life_case_name(const ::testing::TestParamInfo<LifeCase>& info) {
  return std::string(path_name(info.param.path)) + (info.param.image_at_creation ? "_ImageAtCreation" : "_ImageLater");
}

INSTANTIATE_TEST_SUITE_P(Paths, ProcMonPathTest,
                         ::testing::Values(LifeCase{Path::extended, true}, LifeCase{Path::plain, true},
                                           LifeCase{Path::plain, false}),
                         life_case_name);

// Created, ready (on the plain path after the first image load), stopped: each event with the
// process's IDs, the stop on the exiting process's own thread; the record goes to component 1
// when the process is ready and again, not running and with its exit status, when it stops.
TEST_P(ProcMonPathTest, EventsAndMessagesOfAProcessLife) {
  const ULONG64 parent = kSystem;
  const ULONG64 parent_unique = Lookup(parent).unique_pid();
  ASSERT_NE(parent_unique, 0u) << "System is known from the start-up scan";
  quillon();
  EventLog log;
  const bool image_later = !GetParam().image_at_creation;
  TestProcess process(spec_of(!image_later));
  ASSERT_NE(process.get(), nullptr);
  const ULONG64 pid = process.id();

  const ULONG64 unique = Lookup(pid).unique_pid();
  ASSERT_NE(unique, 0u);
  const SeenEvent created = {kProcessMonCreated, pid, unique, parent, parent_unique, true, 0};
  const SeenEvent ready = {kProcessMonReady, pid, unique, parent, parent_unique, true, 0};
  const SeenEvent stopped = {kProcessMonStopped, pid, unique, parent, parent_unique, true, 0};

  if (image_later) {
    EXPECT_EQ(log.events_of(pid), std::vector<SeenEvent>{created});
    EXPECT_TRUE(records_for(quillon(), pid).empty());
    SessionIdentity identity;
    EXPECT_EQ(ProcessMonInfo_GetProcessSessionID(Lookup(pid).get(), &identity), STATUS_INVALID_DEVICE_STATE);
    ASSERT_TRUE(km::control::load_image(process.get(), u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe"));
  }
  EXPECT_EQ(log.events_of(pid), (std::vector<SeenEvent>{created, ready}));
  // Later images are libraries: no second ready event, no second message.
  ASSERT_TRUE(km::control::load_image(process.get(), u"\\SystemRoot\\System32\\ntdll.dll"));
  EXPECT_EQ(log.events_of(pid).size(), 2u);
  auto records = records_for(quillon(), pid);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].running, 1);
  EXPECT_EQ(records[0].exit_status, STATUS_PENDING);
  EXPECT_EQ(records[0].unique_pid, unique);

  km::control::end_process(process.get(), STATUS_ACCESS_DENIED);
  wait_for_queued_sends();
  const auto events = log.events_of(pid);
  ASSERT_EQ(events, (std::vector<SeenEvent>{created, ready, stopped}));
  EXPECT_EQ(events[2].current_pid, pid) << "the stop is notified on the exiting process's thread";
  records = records_for(quillon(), pid);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].running, 0);
  EXPECT_EQ(records[1].exit_status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Lookup(pid).status(), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("info | KmToUmNotifyClient succeeded (0x00000000)"), 1u);
}

// ---- Notifications the stand-in never sends

TEST_F(ProcMonTest, ProcessIdZeroIsIgnoredByEveryRoutine) {
  EventLog log;
  const LONG before = hlProcessesByPID.count;
  UNICODE_STRING image;
  RtlInitUnicodeString(&image, u"\\SystemRoot\\System32\\ntoskrnl.exe");
  ProcMon_CreateProcessNotify(as_handle(4), nullptr, TRUE);
  ProcMon_CreateProcessNotify(as_handle(4), nullptr, FALSE);
  ProcMon_CreateProcessNotifyEx(nullptr, nullptr, nullptr);
  ProcMon_LoadImageNotify(&image, nullptr, nullptr);
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(hlProcessesByPID.count, before);
  EXPECT_EQ(count_lines("dbg  | Created process 0000000000000000 "), 1u);
  EXPECT_EQ(count_lines("dbg  | Stopped process 0000000000000000 "), 2u);
}

// A creation for a PID the table holds replaces the old object, with a warning.
TEST_F(ProcMonTest, CreationOfAKnownPidReplacesTheObject) {
  EventLog log;
  constexpr ULONG64 kPid = 0x7F00;
  ProcMon_CreateProcessNotify(as_handle(4), as_handle(kPid), TRUE);
  const ULONG64 first = Lookup(kPid).unique_pid();
  ProcMon_CreateProcessNotify(as_handle(4), as_handle(kPid), TRUE);
  const ULONG64 second = Lookup(kPid).unique_pid();
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(count_lines_containing("was already in the list. Replacing it (OldObj: "), 1u);
  const auto events = log.events_of(kPid);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].unique_pid, first);
  EXPECT_EQ(events[1].unique_pid, second);
  EXPECT_EQ(events[1].parent_unique_pid, Lookup(4).unique_pid());
  ProcMon_CreateProcessNotify(as_handle(4), as_handle(kPid), FALSE);
  EXPECT_EQ(Lookup(kPid).status(), STATUS_NOT_FOUND);
}

// A stop of a process the monitor never knew: event 2 with a fresh unique PID and no object.
TEST_F(ProcMonTest, StopOfAnUnknownPid) {
  EventLog log;
  constexpr ULONG64 kKnown = 0x7F10;
  constexpr ULONG64 kUnknown = 0x7F14;
  ProcMon_CreateProcessNotify(nullptr, as_handle(kKnown), TRUE);
  const ULONG64 unique = Lookup(kKnown).unique_pid();
  ProcMon_CreateProcessNotify(nullptr, as_handle(kUnknown), FALSE);
  const SeenEvent stopped = {kProcessMonStopped, kUnknown, unique + 1, 0, 0, false, 0};
  EXPECT_EQ(log.events_of(kUnknown), std::vector<SeenEvent>{stopped});
  EXPECT_EQ(Lookup(kUnknown).status(), STATUS_NOT_FOUND);
  ProcMon_CreateProcessNotify(nullptr, as_handle(kKnown), FALSE);
  EXPECT_EQ(log.events_of(kKnown).back().unique_pid, unique);
}

// ---- Component 1 absent or failing costs the message only

TEST_F(ProcMonTest, AnAbsentOrFailingComponent1CostsTheMessageOnly) {
  struct Case {
    std::optional<NTSTATUS> answer;  // none: no component 1
    const char* line;                // of the queued send at stop
  } cases[] = {
      {std::nullopt, "err  | KmToUmNotifyClient failed: 0xC0000225"},
      {STATUS_ACCESS_DENIED, "err  | KmToUmNotifyClient failed: 0xC0000022"},
      {STATUS_INSUFFICIENT_RESOURCES, "err  | KmToUmNotifyClient failed: 0xC000009A"},
      // The client does not take the message: no failure of Corbel's.
      {STATUS_END_OF_FILE, "info | KmToUmNotifyClient succeeded (0xC0000011)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? hex(*c.answer) : "no component 1");
    clear_debug_lines();
    if (c.answer) quillon().set_default_answer(Answer::failure(*c.answer));
    EventLog log;
    TestProcess process(spec_of());
    ASSERT_NE(process.get(), nullptr);
    km::control::end_process(process.get(), STATUS_SUCCESS);
    wait_for_queued_sends();
    EXPECT_EQ(log.events_of(process.id()).size(), 3u);
    if (c.answer) {
      EXPECT_EQ(records_for(quillon(), process.id()).size(), 2u);
    }
    EXPECT_EQ(count_lines(c.line), 1u);
    EXPECT_EQ(Lookup(process.id()).status(), STATUS_NOT_FOUND);
  }
}

// ---- Resend

// Every running process's record goes out again marked as resent; the mark is gone afterwards.
TEST_F(ProcMonTest, ResendSendsTheRunningProcessesMarked) {
  TestProcess running(spec_of());
  TestProcess stopped(spec_of());
  ASSERT_NE(running.get(), nullptr);
  ASSERT_NE(stopped.get(), nullptr);
  km::control::end_process(stopped.get(), STATUS_SUCCESS);
  wait_for_queued_sends();
  // The observer outlives the test's body: the stop of `running` is sent after it.
  auto unmarked = std::make_shared<std::atomic<int>>(0);
  quillon().on_message([unmarked](const peers::quillon::ReceivedMessage& message) {
    if (message.type == KMTOUM_MSG_PROCESS_RECORD && (head_of(message.bytes).flags & kProcessNotifyResent) == 0)
      ++*unmarked;
  });

  EXPECT_EQ(ProcessMon_ResendUMNotifications(), STATUS_SUCCESS);
  std::set<ULONG64> resent;
  for (const auto& message : quillon().messages()) {
    const SentRecord record = head_of(message.bytes);
    EXPECT_EQ(record.running, 1);
    resent.insert(record.pid);
  }
  EXPECT_EQ(unmarked->load(), 0);
  EXPECT_TRUE(resent.contains(running.id()));
  EXPECT_TRUE(resent.contains(4)) << "System, found at start";
  EXPECT_FALSE(resent.contains(stopped.id()));
  EXPECT_EQ(count_lines("dbg  | Resent " + std::to_string(resent.size()) + " notifications, result: 0"), 1u);

  Lookup object(running.id());
  ASSERT_NE(object.get(), nullptr);
  ASSERT_NE(object.get()->record, nullptr);
  EXPECT_EQ(ULONG{object.get()->record->flags}, 0u);
}

// ---- Accessors and lookups

TEST_F(ProcMonTest, AccessorsRefuseMissingArguments) {
  Lookup system(kSystem);
  ASSERT_NE(system.get(), nullptr);
  ULONG64 value = 7;
  SessionIdentity identity = {};
  UNICODE_STRING path = {};
  const std::vector<std::function<NTSTATUS(ProcessMonInfo*, bool)>> accessors = {
      [&](ProcessMonInfo* p, bool out) { return ProcessMonInfo_GetProcessID(p, out ? &value : nullptr); },
      [&](ProcessMonInfo* p, bool out) { return ProcessMonInfo_GetParentProcessID(p, out ? &value : nullptr); },
      [&](ProcessMonInfo* p, bool out) { return ProcessMonInfo_GetUniquePID(p, out ? &value : nullptr); },
      [&](ProcessMonInfo* p, bool out) { return ProcessMonInfo_GetParentUniquePID(p, out ? &value : nullptr); },
      [&](ProcessMonInfo* p, bool out) { return ProcessMonInfo_GetProcessSessionID(p, out ? &identity : nullptr); },
      [&](ProcessMonInfo* p, bool out) { return ProcessMonInfo_GetProcessDOSPath(p, out ? &path : nullptr); },
      [&](ProcessMonInfo* p, bool out) { return ProcessMonInfo_GetProcessNormalizedDOSPath(p, out ? &path : nullptr); },
  };
  for (size_t i = 0; i < accessors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accessors[i](nullptr, true), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(accessors[i](system.get(), false), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(accessors[i](system.get(), true), STATUS_SUCCESS);
  }
  EXPECT_EQ(ProcessMon_LookupProcessByPID(4, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ProcessMon_Subscribe_Events(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ProcMonTest, IdsOfAProcessAndItsParent) {
  const ULONG64 parent = kSystem;
  TestProcess process(spec_of());
  ASSERT_NE(process.get(), nullptr);
  Lookup object(process.id());
  ASSERT_NE(object.get(), nullptr);
  ULONG64 value = 0;
  EXPECT_EQ(ProcessMonInfo_GetProcessID(object.get(), &value), STATUS_SUCCESS);
  EXPECT_EQ(value, process.id());
  EXPECT_EQ(ProcessMonInfo_GetParentProcessID(object.get(), &value), STATUS_SUCCESS);
  EXPECT_EQ(value, parent);
  EXPECT_EQ(ProcessMonInfo_GetUniquePID(object.get(), &value), STATUS_SUCCESS);
  EXPECT_EQ(value, object.unique_pid());
  EXPECT_EQ(ProcessMonInfo_GetParentUniquePID(object.get(), &value), STATUS_SUCCESS);
  EXPECT_EQ(value, Lookup(parent).unique_pid());
  // Found at start: no parent fields.
  Lookup system(parent);
  EXPECT_EQ(ProcessMonInfo_GetParentProcessID(system.get(), &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(ProcessMonInfo_GetParentUniquePID(system.get(), &value), STATUS_SUCCESS);
  EXPECT_EQ(value, 0u);
}

TEST_F(ProcMonTest, LookupOfAnUnknownPid) {
  ProcessMonInfo* process = reinterpret_cast<ProcessMonInfo*>(0x1);
  EXPECT_EQ(ProcessMon_LookupProcessByPID(0x7FFC, &process), STATUS_NOT_FOUND);
  EXPECT_EQ(process, nullptr);
  EXPECT_EQ(count_lines("err  | Lookup for process failed: 0xC0000225"), 1u);
}

TEST_F(ProcMonTest, ReleaseClearsThePointerAndIgnoresNulls) {
  ProcessMonInfo* process = nullptr;
  ASSERT_EQ(ProcessMon_LookupProcessByPID(4, &process), STATUS_SUCCESS);
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process));
  EXPECT_EQ(process, nullptr);
  ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process));
  ProcessMon_ReleaseProcess(nullptr);
}

// One routine under two export names: the image's export table gives both names one address.
// (Inside one program the language has two named functions at two addresses, so a compiler may
// decide their comparison without looking; the image's own table is what a caller gets.)
TEST(ProcMonExportsTest, TheReleaseRoutineIsExportedUnderBothNames) {
  void* corbel = dlopen(PROCMON_TEST_CORBEL_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(corbel, nullptr) << dlerror();
  void* process_release = dlsym(corbel, "ProcessMon_ReleaseProcess");
  EXPECT_NE(process_release, nullptr);
  EXPECT_EQ(process_release, dlsym(corbel, "ReleaseAccessToken"));
  EXPECT_EQ(dlclose(corbel), 0);
}

// A record's paths as views: a trailing zero character is not part of the path, an empty one has
// no buffer.
TEST_F(ProcMonTest, PathViewsOfTheRecord) {
  constexpr ULONG64 kPid = 0x7F20;
  ProcMon_CreateProcessNotify(nullptr, as_handle(kPid), TRUE);
  Lookup object(kPid);
  ASSERT_NE(object.get(), nullptr);
  UNICODE_STRING path = {};
  EXPECT_EQ(ProcessMonInfo_GetProcessDOSPath(object.get(), &path), STATUS_INVALID_DEVICE_STATE)
      << "the plain path waits for the first image";
  EXPECT_EQ(ProcessMonInfo_GetProcessNormalizedDOSPath(object.get(), &path), STATUS_INVALID_DEVICE_STATE);
  SessionIdentity identity;
  EXPECT_EQ(ProcessMonInfo_GetProcessSessionID(object.get(), &identity), STATUS_INVALID_DEVICE_STATE);

  // A record with a DOS name that ends with a zero character and no normalized path.
  const std::u16string dos = std::u16string(u"C:\\App\\a.exe") + u'\0';
  std::vector<UCHAR> block(sizeof(ProcessNotifyRecord) + dos.size() * sizeof(char16_t), 0);
  ProcessNotifyRecord head{};
  head.dos_image_name = {static_cast<ULONG>(dos.size() * sizeof(char16_t)), 0};
  head.session = {1, 2, 0};
  std::memcpy(block.data(), &head, sizeof head);
  auto* record = reinterpret_cast<ProcessNotifyRecord*>(block.data());
  std::memcpy(block.data() + sizeof(ProcessNotifyRecord), dos.data(), dos.size() * sizeof(char16_t));
  object.get()->record = record;

  EXPECT_EQ(ProcessMonInfo_GetProcessDOSPath(object.get(), &path), STATUS_SUCCESS);
  EXPECT_EQ(path.Length, (dos.size() - 1) * sizeof(char16_t));
  EXPECT_EQ(path.MaximumLength, path.Length);
  EXPECT_EQ(std::u16string(path.Buffer, path.Length / sizeof(char16_t)), u"C:\\App\\a.exe");
  EXPECT_EQ(ProcessMonInfo_GetProcessNormalizedDOSPath(object.get(), &path), STATUS_SUCCESS);
  EXPECT_EQ(path.Length, 0u);
  EXPECT_EQ(path.Buffer, nullptr);
  EXPECT_EQ(ProcessMonInfo_GetProcessSessionID(object.get(), &identity), STATUS_SUCCESS);
  EXPECT_EQ(identity.session, 2u);

  object.get()->record = nullptr;  // the block is the test's
  ProcMon_CreateProcessNotify(nullptr, as_handle(kPid), FALSE);
}

// ---- Start and clean-up

// Systems whose routines are missing or refuse: the extended routine falls back to the plain
// ones; a plain routine refused fails the start, undoing what it did.
using ProcMonStartTest = corbel_testing::CorbelStoppedTest;

TEST_F(ProcMonStartTest, RefusedRoutines) {
  struct Case {
    const char* routine;
    NTSTATUS status;
    NTSTATUS start;
    const char* line;
  } cases[] = {
      {"PsSetCreateProcessNotifyRoutineEx", STATUS_ACCESS_DENIED, STATUS_SUCCESS,
       "err  | PsSetCreateProcessNotifyRoutineEx - add failed: 0xC0000022"},
      {"PsSetCreateProcessNotifyRoutine", STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES,
       "err  | PsSetCreateProcessNotifyRoutine - add failed: 0xC000009A"},
      {"PsSetLoadImageNotifyRoutine", STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES,
       "err  | PsSetLoadImageNotifyRoutine - add failed: 0xC000009A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    clear_debug_lines();
    km::control::reset_system_routines();
    // The plain routines are used only without the extended one.
    if (c.start != STATUS_SUCCESS) km::control::set_system_routine("PsSetCreateProcessNotifyRoutineEx", nullptr);
    ASSERT_TRUE(km::control::fail_routine(c.routine, c.status));
    ASSERT_EQ(corbel_testing::start_corbel(), c.start);
    km::control::clear_routine_failures();
    EXPECT_EQ(count_lines(c.line), 1u);
    if (c.start != STATUS_SUCCESS) continue;  // the failed start cleaned up

    // The plain routines serve: the ready event follows the image load.
    {
      EventLog log;
      km::control::ProcessSpec spec;
      spec.image_file = u"C:\\App\\b.exe";
      TestProcess process(spec);
      ASSERT_NE(process.get(), nullptr);
      const auto events = log.events_of(process.id());
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].event, kProcessMonReady);
    }
    EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
  }
}

// A snapshot of the running processes that cannot be taken costs those processes only: the start
// goes on, and the notifications fill the table from then on.
TEST_F(ProcMonStartTest, AFailedSnapshotLeavesOnlyTheProcessesFoundAtStartOut) {
  // The snapshot's buffer: the fourth one, as the adapter lists' two registry reads and the
  // terminal-session monitor's scan come first.
  km::control::fail_nth_allocation(km::pool_tag("tbtf"), 4);
  const NTSTATUS started = corbel_testing::start_corbel();
  km::control::reset_pool_failures();
  ASSERT_EQ(started, STATUS_SUCCESS);
  EXPECT_EQ(count_lines("err  | GetExistingProcesses failed: 0xC000009A"), 1u);
  EXPECT_EQ(Lookup(kSystem).status(), STATUS_NOT_FOUND);
  {
    km::control::ProcessSpec spec;
    spec.image_file = u"C:\\App\\e.exe";
    TestProcess process(spec);
    ASSERT_NE(process.get(), nullptr);
    EXPECT_EQ(Lookup(process.id()).status(), STATUS_SUCCESS);
  }
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

// Without PsRemoveLoadImageNotifyRoutine the image-load routine could not be removed: the driver
// refuses to unload. With the extended routine no image-load routine is registered, and the gate
// stays closed all the same. The plain start comes first, so the extended one also shows that a
// start after a forced unload does not take the earlier start's routine for its own.
TEST_F(ProcMonStartTest, UnloadIsRefusedWithoutPsRemoveLoadImageNotifyRoutine) {
  using RemoveRoutine = NTSTATUS (*)(PLOAD_IMAGE_NOTIFY_ROUTINE);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"PsRemoveLoadImageNotifyRoutine");
  const auto remove = reinterpret_cast<RemoveRoutine>(MmGetSystemRoutineAddress(&name));
  ASSERT_NE(remove, nullptr);
  for (Path path : {Path::plain, Path::extended}) {
    SCOPED_TRACE(path_name(path));
    clear_debug_lines();
    km::control::reset_system_routines();
    km::control::set_system_routine("PsRemoveLoadImageNotifyRoutine", nullptr);
    if (path == Path::plain) km::control::set_system_routine("PsSetCreateProcessNotifyRoutineEx", nullptr);
    ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
    EXPECT_EQ(DllUnload(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(DllUnload(), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(count_lines("dbg  | DllUnload blocked"), 2u);

    // What the system would never do: stop it all the same, and take the routine away by hand.
    DllUnloadBlocked = 0;
    EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
    const size_t fatal = count_lines("err  | Fatal error: LoadImageNotify can't be uninstalled => BSOD");
    EXPECT_EQ(fatal, path == Path::plain ? 1u : 0u);
    if (fatal != 0) {
      EXPECT_EQ(remove(ProcMon_LoadImageNotify), STATUS_SUCCESS);
    }
  }
}

// ---- The start-up scan racing the notifications

// Processes that start or stop between the snapshot of the process list and its merge.
class ProcMonScanTest : public ProcMonTest {
 protected:
  void prepare_system() override {
    before_ = std::make_unique<TestProcess>(spec_of());
    stopped_before_ = std::make_unique<TestProcess>(spec_of());
    // Once, right after the process monitor's snapshot of the process list was taken (the
    // terminal-session monitor, which starts before it, takes one of its own).
    km::control::set_process_list_hook([this] {
      if (hooked_ || count_lines("Init routine: Initialize_ProcMon") == 0) return;
      hooked_ = true;
      during_ = std::make_unique<TestProcess>(spec_of());
      short_lived_ = std::make_unique<TestProcess>(spec_of());
      km::control::end_process(short_lived_->get(), STATUS_SUCCESS);
      km::control::end_process(stopped_before_->get(), STATUS_SUCCESS);
    });
  }

  void TearDown() override {
    km::control::set_process_list_hook({});
    before_.reset();
    stopped_before_.reset();
    during_.reset();
    short_lived_.reset();
    ProcMonTest::TearDown();
  }

  bool hooked_ = false;
  std::unique_ptr<TestProcess> before_;          // running before the start and after
  std::unique_ptr<TestProcess> stopped_before_;  // in the snapshot, stopped during the scan
  std::unique_ptr<TestProcess> during_;          // started during the scan
  std::unique_ptr<TestProcess> short_lived_;     // started and stopped during the scan
};

TEST_F(ProcMonScanTest, TheTableHoldsExactlyTheRunningProcesses) {
  ASSERT_TRUE(hooked_);
  EXPECT_EQ(Lookup(before_->id()).status(), STATUS_SUCCESS);
  EXPECT_EQ(Lookup(during_->id()).status(), STATUS_SUCCESS);
  EXPECT_EQ(Lookup(stopped_before_->id()).status(), STATUS_NOT_FOUND);
  EXPECT_EQ(Lookup(short_lived_->id()).status(), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines_containing("was already in the list. Replacing it"), 0u);
  // The one started during the scan was notified, not found: its parent fields are set.
  ULONG64 parent = 0;
  EXPECT_EQ(ProcessMonInfo_GetParentProcessID(Lookup(during_->id()).get(), &parent), STATUS_SUCCESS);
  EXPECT_NE(parent, 0u);
  km::control::end_process(during_->get(), STATUS_SUCCESS);
  EXPECT_EQ(Lookup(during_->id()).status(), STATUS_NOT_FOUND);
}

// ---- Concurrent cases

// Stops racing the start-up scan from the snapshot of the process list on, the records' building
// and the merge included: whichever comes first, no stopped process is left in the table. (A stop
// notified before the monitor registers its routines is not the monitor's to see.)
class ProcMonRaceTest : public ProcMonStartTest {};

struct StartRacer {
  std::function<void()> work;
};

VOID run_racer(PVOID context) { static_cast<StartRacer*>(context)->work(); }

TEST_F(ProcMonRaceTest, StopsRacingTheStartLeaveNoStoppedProcess) {
  std::vector<std::unique_ptr<TestProcess>> processes;
  for (int i = 0; i < 16; ++i) {
    km::control::ProcessSpec spec;
    spec.image_file = u"C:\\App\\c.exe";
    processes.push_back(std::make_unique<TestProcess>(spec));
    ASSERT_NE(processes.back()->get(), nullptr);
  }
  KEVENT listed;
  KeInitializeEvent(&listed, NotificationEvent, FALSE);
  km::control::set_process_list_hook([&] { KeSetEvent(&listed, IO_NO_INCREMENT, FALSE); });
  NTSTATUS started = STATUS_UNSUCCESSFUL;
  std::vector<StartRacer> racers = {
      {[&] { started = corbel_testing::start_corbel(); }},
      {[&] {
        KeWaitForSingleObject(&listed, Executive, KernelMode, FALSE, nullptr);
        for (auto& process : processes) km::control::end_process(process->get(), STATUS_SUCCESS);
      }},
  };
  common_testing::run_system_threads(run_racer, racers);
  km::control::set_process_list_hook({});
  ASSERT_EQ(started, STATUS_SUCCESS);
  for (auto& process : processes) EXPECT_EQ(Lookup(process->id()).status(), STATUS_NOT_FOUND) << process->id();
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

// Lookups racing creations and stops: each finds the process whole or nothing.
struct LookupRacer {
  std::atomic<bool>* done;
  std::function<void()> work;  // the creator's; null for the readers
  int found = 0;
  int wrong = 0;
};

VOID race_lookups(PVOID context) {
  auto* racer = static_cast<LookupRacer*>(context);
  if (racer->work) {
    racer->work();
    racer->done->store(true);
  } else {
    // Lookups serve callers up to DISPATCH_LEVEL: every other round runs there.
    for (int round = 0; !racer->done->load(); ++round) {
      KIRQL previous = PASSIVE_LEVEL;
      if (round % 2 != 0) KeRaiseIrql(DISPATCH_LEVEL, &previous);
      for (ULONG64 pid = 0x100; pid < 0x400; pid += 4) {
        ProcessMonInfo* process = nullptr;
        if (!NT_SUCCESS(ProcessMon_LookupProcessByPID(pid, &process))) continue;
        ULONG64 id = 0;
        if (ProcessMonInfo_GetProcessID(process, &id) != STATUS_SUCCESS || id != pid) ++racer->wrong;
        ++racer->found;
        ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&process));
      }
      if (round % 2 != 0) KeLowerIrql(previous);
    }
  }
}

TEST_F(ProcMonTest, LookupsRacingCreationsAndStops) {
  // The lookups' misses would fill the log; Corbel's threads read the mask meanwhile.
  common_testing::set_log_mask(0);
  std::atomic<bool> done{false};
  std::vector<LookupRacer> racers(3);
  for (LookupRacer& racer : racers) racer.done = &done;
  racers[0].work = [] {
    for (int i = 0; i < 40; ++i) {
      km::control::ProcessSpec spec;
      spec.image_file = u"C:\\App\\d.exe";
      TestProcess process(spec);
      EXPECT_NE(process.get(), nullptr);
    }
  };
  common_testing::run_system_threads(race_lookups, racers);
  for (const LookupRacer& racer : racers) EXPECT_EQ(racer.wrong, 0);
}

}  // namespace monitor_testing
