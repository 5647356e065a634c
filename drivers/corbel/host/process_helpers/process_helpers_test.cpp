/*
 * Tests the process helpers: the walk over the system's process list, the snapshot behind it, the
 * process and session IDs of a process object, and the logon facts of a process's token. Most
 * processes come from TestProcess specs. Answers no fixture gives are scripted through
 * ProcHlp_SetQueryRoutineForTesting: ScriptedQueries installs the routine while it lives and
 * records each question. Switches on km::control (a refused session query, an unreported length,
 * missing system routines, failing allocations and token queries) change what the module sees. SID
 * leaks are counted through the lookaside list of the "tb01" size class.
 */
#include "host/process_helpers/process_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/log.h"
#include "common/memory.h"
#include "km/control/pool.h"
#include "km/control/process.h"
#include "km/control/security.h"
#include "km/control/system.h"
#include "km/object.h"
#include "km/pool.h"
#include "km/process.h"
#include "km/rtl.h"
#include "km/status.h"
#include "process_helpers_internal.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"

namespace {

using testing_support::make_token;
using testing_support::ObjectHolder;

using testing_support::TestProcess;

// The check does not stop the test: the holder is returned either way, so a failed creation shows
// up as one failure and the test still runs.
std::unique_ptr<TestProcess> make_process(const km::control::ProcessSpec& spec) {
  auto process = std::make_unique<TestProcess>(spec);
  EXPECT_NE(process->get(), nullptr);
  return process;
}

// Gives a SID's string form for comparing against expected text, or "(null)" so expected values
// can name an absent SID. TRUE makes the conversion allocate the buffer, which is freed after the
// narrow copy. Each WCHAR is narrowed to one char.
std::string text_of(PSID sid) {
  if (sid == nullptr) return "(null)";
  UNICODE_STRING text{};
  EXPECT_EQ(RtlConvertSidToUnicodeString(&text, sid, TRUE), STATUS_SUCCESS);
  std::string narrow(text.Buffer, text.Buffer + text.Length / sizeof(WCHAR));
  RtlFreeUnicodeString(&text);
  return narrow;
}

// Eight upper-case hex digits after 0x, the form the module's log lines use, so count_lines can
// match a status against them.
std::string hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<ULONG>(status));
  return text;
}

// Blocks of the size class that holds SIDs handed out and not given back: freed blocks stay
// parked in the class's list, so the pool's live count cannot tell.
int64_t sid_blocks_out() {
  const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc("tb01"));
  const auto failures = static_cast<int64_t>(km::control::pool_stats(km::pool_tag("tb01")).failures);
  // Failed allocations under the tag are subtracted as well as frees, so a forced failure does not
  // read as a block handed out.
  return static_cast<int64_t>(list.TotalAllocates) - failures - static_cast<int64_t>(list.TotalFrees);
}

// What a walk handed to its callback.
struct Seen {
  ULONG64 process_id;
  ULONG session_id;
  ULONG threads;
  // The size the walk passed with the entry, not a field read from the entry itself.
  ULONG size;
  ULONG64 first_thread_id;  // 0 without a thread entry
  std::u16string image_name;
};

// Callback for ProcHlp_ForEachProcess. It copies the entry's facts into the vector passed as
// context and always returns success, so the walk goes on. The thread ID and the name are read
// only when they lie within the size the walk gave, so a short entry never makes the test read
// past it.
NTSTATUS record_entry(PSYSTEM_PROCESS_INFORMATION entry, ULONG size, PVOID context) {
  Seen seen{reinterpret_cast<ULONG64>(entry->UniqueProcessId), entry->SessionId, entry->NumberOfThreads, size, 0, {}};
  // The first thread entry follows the fixed part directly (entry + 1), so it is read only when
  // the size covers a whole one.
  if (entry->NumberOfThreads != 0 && size >= kProcessEntryFixedSize + sizeof(SYSTEM_THREAD_INFORMATION)) {
    seen.first_thread_id =
        reinterpret_cast<ULONG64>(reinterpret_cast<PSYSTEM_THREAD_INFORMATION>(entry + 1)->ClientId.UniqueThread);
  }
  const auto* start = reinterpret_cast<const UCHAR*>(entry);
  const auto* name = reinterpret_cast<const UCHAR*>(entry->ImageName.Buffer);
  // The name buffer must start inside the entry and end within `size` bytes of its start.
  // Otherwise the name stays empty, and the test sees that as a mismatch.
  if (name != nullptr && name >= start && name + entry->ImageName.Length <= start + size) {
    seen.image_name.assign(entry->ImageName.Buffer, entry->ImageName.Length / sizeof(WCHAR));
  }
  static_cast<std::vector<Seen>*>(context)->push_back(seen);
  return STATUS_SUCCESS;
}

// Process IDs in walk order, for comparing with expected lists.
std::vector<ULONG64> ids_of(const std::vector<Seen>& seen) {
  std::vector<ULONG64> ids;
  for (const Seen& s : seen) ids.push_back(s.process_id);
  return ids;
}

class ProcessHelpersTest : public corbel_testing::CorbelTest {
 protected:
  // The processes go first, while the module is still started. The query routine is restored even
  // when a test failed before a ScriptedQueries could restore it.
  void TearDown() override {
    processes_.clear();
    ProcHlp_SetQueryRoutineForTesting(nullptr);
    CorbelTest::TearDown();
  }

  // Starts the module again, as on a system whose routine table is what the test made it.
  static void restart_helpers() {
    // Cleanup comes before Initialize so that the module reads the routine table again after a
    // test has made system routines missing.
    Cleanup_ProcessHelpers();
    ASSERT_EQ(Initialize_ProcessHelpers(), STATUS_SUCCESS);
  }

  // Walks one session, or every session when session_id is null, and expects `expected` as the
  // result. It returns what the callback saw, so the entries before a failure are still available.
  static std::vector<Seen> walk(const ULONG* session_id, NTSTATUS expected = STATUS_SUCCESS) {
    std::vector<Seen> seen;
    EXPECT_EQ(ProcHlp_ForEachProcess(session_id, record_entry, &seen), expected);
    return seen;
  }

  // Processes in sessions 1, 2, 1 and 3, made in this order (so the last of the system's list is
  // in session 3), each with a thread and a name.
  void make_sessions() {
    // After the three system processes these land at walk indexes 3 to 6: session 1 at 3 and 5,
    // session 2 at 4 and session 3 at 6. Process i gets i + 1 threads and the name app<i>.exe.
    const ULONG sessions[] = {1, 2, 1, 3};
    for (ULONG i = 0; i < 4; ++i) {
      km::control::ProcessSpec spec;
      spec.session_id = sessions[i];
      spec.image_file_name = u"app" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".exe";
      spec.thread_count = i + 1;
      processes_.push_back(make_process(spec));
    }
  }

  std::vector<std::unique_ptr<TestProcess>> processes_;
};

// ---- The walk

TEST_F(ProcessHelpersTest, WalksEveryProcessWithItsEntry) {
  make_sessions();
  const std::vector<Seen> seen = walk(nullptr);
  // The idle process, System and the host process come first, then the ones made here.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].process_id, 0u);
  EXPECT_EQ(seen[1].process_id, 4u);
  ULONG total = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    // Each size covers at least the fixed part plus the thread entries; the last entry's size is
    // the rest of the snapshot.
    EXPECT_GE(seen[i].size, kProcessEntryFixedSize + seen[i].threads * sizeof(SYSTEM_THREAD_INFORMATION));
    total += seen[i].size;
    // From index 3, entry i belongs to processes_[i - 3], made with i - 3 + 1 = i - 2 threads.
    if (i < 3) continue;
    const TestProcess& process = *processes_[i - 3];
    EXPECT_EQ(seen[i].process_id, process.id());
    EXPECT_EQ(seen[i].threads, i - 2);
    EXPECT_EQ(seen[i].first_thread_id, process.thread_id());
    EXPECT_EQ(seen[i].image_name, u"app" + std::u16string(1, static_cast<char16_t>(u'0' + i - 3)) + u".exe");
  }
  // The last entry, whose next-entry offset is 0, gets the rest of the snapshot.
  MemBuf buffer{};
  PSYSTEM_PROCESS_INFORMATION first;
  ULONG size;
  ASSERT_EQ(QueryProcessesSnapToMemBuf(nullptr, &buffer, &first, &size), STATUS_SUCCESS);
  // The sizes add up to the snapshot's size only when the entries are contiguous and the last one
  // takes the remainder.
  EXPECT_EQ(total, size);
  membuf_free(&buffer);
}

// The session-limited query, and the whole list filtered here on systems that refuse it: the same
// entries either way, each whole, contiguous, the last one ending the snapshot.
TEST_F(ProcessHelpersTest, SessionWalkSeesExactlyThatSession) {
  make_sessions();
  const std::vector<Seen> whole = walk(nullptr);
  struct Case {
    ULONG session;
    std::vector<size_t> entries;  // indexes into the whole walk
    const char* why;
  } cases[] = {
      {1, {3, 5}, "two processes with one between them"},
      {3, {6}, "the last entry of the system's list, kept whole"},
      {0, {0, 1, 2}, "the system's own processes"},
      {7, {}, "a session without processes"},
  };
  // A refused session query makes the module filter the whole list itself. Both modes must give
  // the same entries, sizes, threads and names.
  for (bool refused : {false, true}) {
    km::control::set_session_process_information_refused(refused);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.why) + (refused ? ", filtered here" : ", filtered by the system"));
      const std::vector<Seen> seen = walk(&c.session);
      ASSERT_EQ(seen.size(), c.entries.size());
      for (size_t i = 0; i < seen.size(); ++i) {
        const Seen& expected = whole[c.entries[i]];
        EXPECT_EQ(seen[i].process_id, expected.process_id);
        EXPECT_EQ(seen[i].session_id, c.session);
        EXPECT_EQ(seen[i].size, expected.size);
        EXPECT_EQ(seen[i].first_thread_id, expected.first_thread_id);
        EXPECT_EQ(seen[i].image_name, expected.image_name);
      }

      MemBuf buffer{};
      // first and size are seeded with values that are not null and not 0, so the test sees them
      // overwritten, including with null and 0 for the empty session 7.
      PSYSTEM_PROCESS_INFORMATION first = reinterpret_cast<PSYSTEM_PROCESS_INFORMATION>(&buffer);
      ULONG size = 1;
      ASSERT_EQ(QueryProcessesSnapToMemBuf(&c.session, &buffer, &first, &size), STATUS_SUCCESS);
      ULONG expected_size = 0;
      for (size_t index : c.entries) expected_size += whole[index].size;
      EXPECT_EQ(size, expected_size);
      // first points at the block only when at least one entry was kept.
      EXPECT_EQ(first, size != 0 ? buffer.block : nullptr);
      // Contiguous: each entry's next-entry offset is its size; the last one's is 0.
      auto* entry = static_cast<UCHAR*>(buffer.block);
      for (size_t i = 0; i < c.entries.size(); ++i) {
        const ULONG next = reinterpret_cast<PSYSTEM_PROCESS_INFORMATION>(entry)->NextEntryOffset;
        // The last kept entry's offset must read 0 even when it was not last in the system's list.
        // For example, session 1's second entry is at index 5, and index 6 follows it in the whole
        // list.
        EXPECT_EQ(next, i + 1 < c.entries.size() ? whole[c.entries[i]].size : 0u);
        entry += whole[c.entries[i]].size;
      }
      membuf_free(&buffer);
    }
  }
}

// ---- The size of the snapshot

// Processes enough for a list larger than the first 4096-byte block.
TEST_F(ProcessHelpersTest, SnapshotGrowsToTheReportedSizeInOneStep) {
  // Sixteen made processes and three system ones give 19 entries, more than 4096 bytes. The
  // 4096-byte query fails and the reported length is used as it stands, so buffer.size equals the
  // list size.
  for (int i = 0; i < 16; ++i) processes_.push_back(make_process({}));
  MemBuf buffer{};
  PSYSTEM_PROCESS_INFORMATION first;
  ULONG size;
  ASSERT_EQ(QueryProcessesSnapToMemBuf(nullptr, &buffer, &first, &size), STATUS_SUCCESS);
  EXPECT_GT(size, 4096u);
  EXPECT_EQ(buffer.size, size) << "exactly the length the system asked for";
  membuf_free(&buffer);
  EXPECT_EQ(walk(nullptr).size(), 19u);
}

// Without a reported size the buffer doubles from 4096 bytes until the list fits.
TEST_F(ProcessHelpersTest, WithoutAReportedSizeTheSnapshotDoubles) {
  ULONG64 last_buffer_size = 0;
  // The counts are chosen so each case needs more doublings than the one before; the strictly
  // growing buffer size checks this.
  for (size_t processes : {0, 16, 48}) {
    SCOPED_TRACE(processes);
    while (processes_.size() < processes) processes_.push_back(make_process({}));
    ULONG list_size = 0;
    // The reported run comes first to learn the list's size, which the unreported run must give
    // again.
    for (bool reported : {true, false}) {
      km::control::set_process_information_length_unreported(!reported);
      MemBuf buffer{};
      PSYSTEM_PROCESS_INFORMATION first;
      ULONG size;
      ASSERT_EQ(QueryProcessesSnapToMemBuf(nullptr, &buffer, &first, &size), STATUS_SUCCESS);
      if (reported) {
        list_size = size;
      } else {
        EXPECT_EQ(size, list_size);
        // The expected buffer is 4096 doubled until it holds the list; for example, a 5000-byte
        // list gets 8192.
        ULONG64 doubled = 4096;
        while (doubled < list_size) doubled *= 2;
        EXPECT_EQ(buffer.size, doubled);
        EXPECT_GT(buffer.size, last_buffer_size) << "the cases need more doublings one after the other";
        last_buffer_size = buffer.size;
      }
      membuf_free(&buffer);
    }
    // Every process, plus the three system ones, is still walked while the length is left
    // unreported.
    EXPECT_EQ(walk(nullptr).size(), processes + 3);
  }
}

// ---- Answers no system here gives, through the module's testing hook

// An answer entry: the fixed part, `extra` bytes after it, and the process and session IDs.
struct Entry {
  ULONG64 process_id;
  ULONG session_id;
  ULONG extra = 80;
  // Written over the next-entry offset that follows from the sizes.
  std::optional<ULONG> next;
};

// Builds a raw answer. Each entry is the fixed part plus `extra` zero bytes, with only the
// next-entry offset, process ID and session ID written little-endian. The offset defaults to the
// entry's size, and to 0 for the last entry only when no `trailing` bytes follow. For example, two
// entries with extra 80 get offsets F + 80 and 0, where F is kProcessEntryFixedSize.
std::vector<UCHAR> answer_of(const std::vector<Entry>& entries, ULONG trailing = 0) {
  std::vector<UCHAR> bytes;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const ULONG size = kProcessEntryFixedSize + e.extra;
    std::vector<UCHAR> entry(size);
    // When trailing bytes follow, the last entry still names a next entry at its own size, so the
    // walk meets the trailing zeros as one more entry.
    const bool last = i + 1 == entries.size() && trailing == 0;
    write_le32(&entry[offsetof(SYSTEM_PROCESS_INFORMATION, NextEntryOffset)], e.next.value_or(last ? 0 : size));
    write_le64(&entry[offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId)], e.process_id);
    write_le32(&entry[offsetof(SYSTEM_PROCESS_INFORMATION, SessionId)], e.session_id);
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  bytes.resize(bytes.size() + trailing);
  return bytes;
}

// One scripted answer of the query routine: a failure with a reported length, or success with
// these bytes.
struct Answer {
  NTSTATUS status;
  // Written to return_length on failure; 0 means no length was reported.
  ULONG reported;
  std::vector<UCHAR> bytes;
};

// What the query routine was asked: the class and the length of the buffer for the answer.
struct Question {
  SYSTEM_INFORMATION_CLASS information_class;
  ULONG length;
};

struct Script {
  std::vector<Answer> answers;  // the last one repeats
  std::vector<Question> questions;
};
// Read by scripted_query, which as a plain function pointer has no context. It is set only while a
// ScriptedQueries lives.
Script* script = nullptr;

// Stands in for ZwQuerySystemInformation. For the session class the real buffer and its length sit
// inside the request, so they are unwrapped to record the room the module offered. A failure
// writes only the reported length; a success copies the bytes and reports their size, and the
// EXPECT_LE fails the test if the answer does not fit.
NTSTATUS scripted_query(SYSTEM_INFORMATION_CLASS information_class, PVOID information, ULONG length,
                        PULONG return_length) {
  if (information_class == SystemSessionProcessInformation) {
    auto* request = static_cast<PSYSTEM_SESSION_PROCESS_INFORMATION>(information);
    information = request->Buffer;
    length = request->SizeOfBuf;
  }
  script->questions.push_back({information_class, length});
  // Question n gets answer n, or the last answer once the script runs out. With three answers, for
  // example, the fifth question gets answer 3.
  const Answer& answer = script->answers[std::min(script->questions.size(), script->answers.size()) - 1];
  if (!NT_SUCCESS(answer.status)) {
    *return_length = answer.reported;
    return answer.status;
  }
  EXPECT_LE(answer.bytes.size(), length);
  if (!answer.bytes.empty()) std::memcpy(information, answer.bytes.data(), answer.bytes.size());
  *return_length = static_cast<ULONG>(answer.bytes.size());
  return STATUS_SUCCESS;
}

// The script answers the module's queries while it lives.
class ScriptedQueries {
 public:
  // Points the global at this object's own script and installs the routine. Objects are used one
  // at a time: each one in a loop is destroyed, restoring the system routine, before the next is
  // made.
  explicit ScriptedQueries(std::vector<Answer> answers) : script_{std::move(answers), {}} {
    script = &script_;
    ProcHlp_SetQueryRoutineForTesting(scripted_query);
  }
  ~ScriptedQueries() {
    ProcHlp_SetQueryRoutineForTesting(nullptr);
    script = nullptr;
  }
  // Every question asked while the object lived, in order; tests compare their classes and
  // lengths.
  const std::vector<Question>& questions() const { return script_.questions; }

 private:
  Script script_;
};

// Each case scripts answers to the whole-list query and lists the buffer lengths the module must
// ask with. A reported 10000 is used exactly. With no reported length the buffer doubles from
// 4096, and the doubling gives up after 1048576 with the mismatch status. A reported length no
// larger than the buffer is a failure, not a retry. A reported 3000000 is still honoured.
TEST_F(ProcessHelpersTest, SizeNegotiation) {
  // Two entries, processes 8 and 12 in session 0; it is the successful answer of most cases.
  const std::vector<UCHAR> small = answer_of({{8, 0}, {12, 0}});
  const NTSTATUS mismatch = STATUS_INFO_LENGTH_MISMATCH;
  struct Case {
    const char* why;
    std::vector<Answer> answers;
    NTSTATUS status;
    std::vector<ULONG> lengths;  // the buffer lengths asked with
  } cases[] = {
      {"the reported length, once", {{mismatch, 10000, {}}, {STATUS_SUCCESS, 0, small}}, STATUS_SUCCESS, {4096, 10000}},
      {"twice the buffer without a reported length",
       {{mismatch, 0, {}}, {mismatch, 0, {}}, {STATUS_SUCCESS, 0, small}},
       STATUS_SUCCESS,
       {4096, 8192, 16384}},
      {"a reported length no larger than the buffer", {{mismatch, 4096, {}}}, mismatch, {4096}},
      {"a reported length smaller than the buffer", {{mismatch, 100, {}}}, mismatch, {4096}},
      {"a reported length after doubling",
       {{mismatch, 0, {}}, {mismatch, 9000, {}}, {STATUS_SUCCESS, 0, small}},
       STATUS_SUCCESS,
       {4096, 8192, 9000}},
      {"doubling stops at 1 MiB",
       {{mismatch, 0, {}}},
       mismatch,
       {4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1048576}},
      {"a reported length beyond 1 MiB",
       {{mismatch, 3000000, {}}, {STATUS_SUCCESS, 0, small}},
       STATUS_SUCCESS,
       {4096, 3000000}},
      {"another failure", {{STATUS_INSUFFICIENT_RESOURCES, 0, {}}}, STATUS_INSUFFICIENT_RESOURCES, {4096}},
      {"an empty list", {{STATUS_SUCCESS, 0, {}}}, STATUS_SUCCESS, {4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    clear_debug_lines();
    ScriptedQueries queries(c.answers);
    MemBuf buffer{};
    // first and size start at null and 0; the empty-list success must leave first null.
    PSYSTEM_PROCESS_INFORMATION first = nullptr;
    ULONG size = 0;
    EXPECT_EQ(QueryProcessesSnapToMemBuf(nullptr, &buffer, &first, &size), c.status);
    std::vector<ULONG> lengths;
    for (const Question& q : queries.questions()) {
      EXPECT_EQ(q.information_class, SystemProcessInformation);
      lengths.push_back(q.length);
    }
    EXPECT_EQ(lengths, c.lengths);
    if (NT_SUCCESS(c.status)) {
      const ULONG expected = static_cast<ULONG>(c.answers.back().bytes.size());
      EXPECT_EQ(size, expected);
      EXPECT_EQ(first, expected != 0 ? buffer.block : nullptr);
    } else {
      // A failed snapshot logs the query's status once, formatted as hex() gives it.
      EXPECT_EQ(count_lines("ZwQuerySystemInformation failed: " + hex(c.status)), 1u);
    }
    membuf_free(&buffer);
  }
}

// The session-limited class refused: the whole list once, filtered here; other failures of that
// class are the snapshot's failure, and a refusal of the whole list too.
TEST_F(ProcessHelpersTest, OnlyARefusedSessionQueryFallsBackToTheWholeList) {
  // Process 8 is in session 1 and process 12 in session 2. Session 2 is asked for, so filtering
  // the whole list must keep only 12.
  const std::vector<UCHAR> list = answer_of({{8, 1}, {12, 2}});
  // In these cases STATUS_ACCESS_VIOLATION is the refusal that leads to one whole-list query.
  // STATUS_INVALID_INFO_CLASS ends the walk after the first question.
  const NTSTATUS refused = STATUS_ACCESS_VIOLATION;
  struct Case {
    std::vector<Answer> answers;
    NTSTATUS status;
    std::vector<SYSTEM_INFORMATION_CLASS> classes;
  } cases[] = {
      {{{refused, 0, {}}, {STATUS_SUCCESS, 0, list}},
       STATUS_SUCCESS,
       {SystemSessionProcessInformation, SystemProcessInformation}},
      {{{refused, 0, {}}, {refused, 0, {}}}, refused, {SystemSessionProcessInformation, SystemProcessInformation}},
      {{{STATUS_INVALID_INFO_CLASS, 0, {}}}, STATUS_INVALID_INFO_CLASS, {SystemSessionProcessInformation}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.answers.back().status));
    ScriptedQueries queries(c.answers);
    const ULONG session = 2;
    const std::vector<Seen> seen = walk(&session, c.status);
    std::vector<SYSTEM_INFORMATION_CLASS> classes;
    for (const Question& q : queries.questions()) classes.push_back(q.information_class);
    EXPECT_EQ(classes, c.classes);
    EXPECT_EQ(ids_of(seen), NT_SUCCESS(c.status) ? std::vector<ULONG64>{12} : std::vector<ULONG64>{});
  }
  // Without a session the refusal is the whole list's own failure.
  ScriptedQueries queries({{refused, 0, {}}});
  // With no session the whole-list class is asked first, so its refusal is not retried; one
  // question is asked.
  walk(nullptr, refused);
  EXPECT_EQ(queries.questions().size(), 1u);
}

// A malformed entry ends the walk with STATUS_DATA_ERROR after the entries before it, whether the
// system or the module filtered the list.
TEST_F(ProcessHelpersTest, MalformedEntryEndsTheWalk) {
  // Each answer is walked twice: once as the system's session answer, and once as a whole list the
  // module filters after a refused first query. Trailing bytes of 100 are too few for an entry, so
  // process 12 is still handed out before the error. An answer of 100 zero bytes hands out
  // nothing.
  struct Case {
    const char* why;
    std::vector<UCHAR> answer;
    std::vector<ULONG64> handed_out;  // of session 1
  } cases[] = {
      {"a next-entry offset under the fixed part",
       answer_of({{8, 1}, {12, 1, 80, kProcessEntryFixedSize - 8}, {16, 1}}),
       {8}},
      {"a next-entry offset past the end", answer_of({{8, 1}, {12, 1, 80, 4000}, {16, 1}}), {8}},
      {"a last entry shorter than the fixed part", answer_of({{8, 1}, {12, 1}}, 100), {8, 12}},
      {"an entry that names one after it where the answer ends",
       answer_of({{8, 1}, {12, 1, 80, kProcessEntryFixedSize + 80}}),
       {8, 12}},
      {"a first entry shorter than the fixed part", std::vector<UCHAR>(100), {}},
  };
  for (const Case& c : cases) {
    for (bool filtered : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (filtered ? ", filtered here" : ""));
      ScriptedQueries queries(filtered
                                  ? std::vector<Answer>{{STATUS_ACCESS_VIOLATION, 0, {}}, {STATUS_SUCCESS, 0, c.answer}}
                                  : std::vector<Answer>{{STATUS_SUCCESS, 0, c.answer}});
      const ULONG session = 1;
      EXPECT_EQ(ids_of(walk(&session, STATUS_DATA_ERROR)), c.handed_out);
    }
  }
}

// The filter keeps the entries of the session among others and leaves a malformed rest to the
// walk after them.
TEST_F(ProcessHelpersTest, FilterSkipsOtherSessionsBeforeAMalformedEntry) {
  // The module filters this list itself. It keeps 8 and 16 and skips 12. Process 20's offset of 4
  // is malformed, so the walk stops there with STATUS_DATA_ERROR and never reaches 24.
  ScriptedQueries queries({{STATUS_ACCESS_VIOLATION, 0, {}},
                           {STATUS_SUCCESS, 0, answer_of({{8, 1}, {12, 2}, {16, 1, 16}, {20, 2, 80, 4}, {24, 1}})}});
  const ULONG session = 1;
  const std::vector<Seen> seen = walk(&session, STATUS_DATA_ERROR);
  EXPECT_EQ(ids_of(seen), (std::vector<ULONG64>{8, 16}));
  ASSERT_EQ(seen.size(), 2u);
  // The kept entry is copied with its own size, F + 16, not the F + 80 of its neighbours.
  EXPECT_EQ(seen[1].size, kProcessEntryFixedSize + 16) << "moved whole";
}

// ---- The callback's answer

// Answers `second` for the second entry, success for the others.
struct SecondAnswer {
  NTSTATUS second;
  ULONG calls;
};

// Counts calls in the context and answers `second` on the second call.
NTSTATUS answer_second(PSYSTEM_PROCESS_INFORMATION, ULONG, PVOID context) {
  auto* answer = static_cast<SecondAnswer*>(context);
  return ++answer->calls == 2 ? answer->second : STATUS_SUCCESS;
}

// A negative callback status ends the walk and becomes its result, warnings such as
// STATUS_BUFFER_OVERFLOW included. STATUS_PENDING is positive, so all three entries are visited
// and the walk succeeds.
TEST_F(ProcessHelpersTest, NegativeCallbackResultStopsTheWalk) {
  ScriptedQueries queries({{STATUS_SUCCESS, 0, answer_of({{8, 1}, {12, 1}, {16, 1}})}});
  struct Case {
    NTSTATUS second;
    NTSTATUS walk;
    ULONG calls;
  } cases[] = {
      {NTSTATUS_VALUE(0xE0000001), NTSTATUS_VALUE(0xE0000001), 2},  // a caller's private "found"
      {STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_OVERFLOW, 2},          // a warning is negative too
      {STATUS_PENDING, STATUS_SUCCESS, 3},                          // positive: the walk goes on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.second));
    SecondAnswer answer = {c.second, 0};
    EXPECT_EQ(ProcHlp_ForEachProcess(nullptr, answer_second, &answer), c.walk);
    EXPECT_EQ(answer.calls, c.calls);
  }
}

TEST_F(ProcessHelpersTest, WalkRefusesAMissingCallbackAndSnapshotItsMissingOutputs) {
  EXPECT_EQ(ProcHlp_ForEachProcess(nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  MemBuf buffer{};
  PSYSTEM_PROCESS_INFORMATION first;
  ULONG size;
  EXPECT_EQ(QueryProcessesSnapToMemBuf(nullptr, nullptr, &first, &size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QueryProcessesSnapToMemBuf(nullptr, &buffer, nullptr, &size), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QueryProcessesSnapToMemBuf(nullptr, &buffer, &first, nullptr), STATUS_INVALID_PARAMETER);
  // The rejected calls left the caller's MemBuf unallocated.
  EXPECT_EQ(buffer.block, nullptr);
}

TEST_F(ProcessHelpersTest, SnapshotBufferThatCannotBeHadFailsTheWalk) {
  // Allocations under "tbtf" fail. The log then shows the snapshot's failure and no query failure,
  // so the query is never made without a buffer.
  km::control::fail_allocations(km::pool_tag("tbtf"), true);
  walk(nullptr, STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  EXPECT_EQ(count_lines("QueryProcessesSnapToMemBuf failed: 0xC000009A"), 1u);
  EXPECT_EQ(count_lines("ZwQuerySystemInformation failed: 0xC000009A"), 0u);
}

// ---- IDs of a process object

// A process whose token says another terminal session than the process: the system's routine
// answers with the process's, the token with its own.
TEST_F(ProcessHelpersTest, ProcessIdsWithAndWithoutTheSystemsRoutines) {
  // The token's session is 5 and the process's is 3, so the answer shows which source the module
  // used.
  km::control::TokenSpec token_spec = km::control::system_token_spec();
  token_spec.session_id = 5;
  ObjectHolder token = make_token(token_spec);
  km::control::ProcessSpec spec;
  spec.session_id = 3;
  spec.token = token.get();
  TestProcess process(spec);
  const ULONG64 pid = process.id();

  for (bool resolved : {true, false}) {
    SCOPED_TRACE(resolved ? "resolved" : "missing");
    // With these routines missing, the restart makes the module fall back to the token's session
    // and to an ID obtained through a handle.
    if (!resolved) {
      km::control::set_system_routine("PsGetProcessId", nullptr);
      km::control::set_system_routine("PsGetProcessSessionId", nullptr);
    }
    restart_helpers();
    ULONG session = 99;
    EXPECT_EQ(GetProcessSessionId(process.get(), &session), STATUS_SUCCESS);
    EXPECT_EQ(session, resolved ? 3u : 5u);
    ULONG64 id = 0;
    EXPECT_EQ(ProcHlp_GetProcessId(process.get(), &id), STATUS_SUCCESS) << "through a handle when missing";
    EXPECT_EQ(id, pid);
    ULONG64 current_id = 0;
    // Asks from inside the test process, so the current process object is resolved too.
    EXPECT_TRUE(km::control::run_in_process(
        process.get(), [&] { EXPECT_EQ(ProcHlp_GetProcessId(PsGetCurrentProcess(), &current_id), STATUS_SUCCESS); }));
    EXPECT_EQ(current_id, pid);
  }
}

TEST_F(ProcessHelpersTest, SessionFromTheTokenFailsWithTheTokenQuery) {
  TestProcess process({});
  km::control::set_system_routine("PsGetProcessSessionId", nullptr);
  restart_helpers();
  // The TokenSessionId query fails: its status passes through, session keeps 99, and one log line
  // names the query.
  km::control::fail_token_query(TokenSessionId, STATUS_ACCESS_DENIED);
  ULONG session = 99;
  EXPECT_EQ(GetProcessSessionId(process.get(), &session), STATUS_ACCESS_DENIED);
  EXPECT_EQ(session, 99u);
  EXPECT_EQ(count_lines("SeQueryInformationToken(TokenSessionId) failed: 0xC0000022"), 1u);
}

TEST_F(ProcessHelpersTest, IdQueriesRefuseMissingArguments) {
  TestProcess process({});
  ULONG session;
  ULONG64 id;
  EXPECT_EQ(GetProcessSessionId(nullptr, &session), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(GetProcessSessionId(process.get(), nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ProcHlp_GetProcessId(nullptr, &id), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ProcHlp_GetProcessId(process.get(), nullptr), STATUS_INVALID_PARAMETER);
}

// ---- Logon facts of a process's token

constexpr LUID kLogonId = {0x51234, 0};

// In the cases below the flag is 1 only for the interactive token and the one with two logon SIDs.
// In the others the LUID comes back 0 and both SIDs null.
TEST_F(ProcessHelpersTest, LogonInfo) {
  ASSERT_TRUE(km::control::create_logon_session(kLogonId));
  km::control::TokenSpec interactive = testing_support::interactive_token_spec(kLogonId);
  km::control::TokenSpec logon_sid_disabled = interactive;
  // Disables only the group carrying SE_GROUP_LOGON_ID and keeps the others as they were.
  for (km::control::TokenGroup& group : logon_sid_disabled.groups) {
    if ((group.attributes & SE_GROUP_LOGON_ID) != 0) group.attributes &= ~SE_GROUP_ENABLED;
  }
  km::control::TokenSpec local_disabled = interactive;
  // Disables the last group of the interactive spec; the case below calls it LOCAL.
  local_disabled.groups.back().attributes &= ~SE_GROUP_ENABLED;
  // Two logon SIDs before LOCAL and INTERACTIVE: the first one found is the token's.
  km::control::TokenSpec two_logon_sids = interactive;
  two_logon_sids.groups = {{"S-1-5-5-0-7", testing_support::kEnabledGroup | SE_GROUP_LOGON_ID},
                           {"S-1-5-5-0-8", testing_support::kEnabledGroup | SE_GROUP_LOGON_ID},
                           {"S-1-2-0", testing_support::kEnabledGroup},
                           {"S-1-5-4", testing_support::kEnabledGroup}};
  const std::string logon_sid = testing_support::logon_sid_of(kLogonId);

  struct Case {
    const char* why;
    km::control::TokenSpec token;
    UCHAR interactive;
    std::string user_sid;
    std::string logon_sid;
  } cases[] = {
      {"a service", testing_support::service_token_spec(), 0, "(null)", "(null)"},
      {"an interactive user", interactive, 1, testing_support::kUserSid, logon_sid},
      {"a network logon", testing_support::network_token_spec(kLogonId), 0, "(null)", "(null)"},
      {"INTERACTIVE and LOCAL without an enabled logon SID", logon_sid_disabled, 0, "(null)", "(null)"},
      {"LOCAL not enabled", local_disabled, 0, "(null)", "(null)"},
      {"two logon SIDs", two_logon_sids, 1, testing_support::kUserSid, "S-1-5-5-0-7"},
  };
  for (const Case& c : cases) {
    for (bool all_outputs : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (all_outputs ? "" : ", only the flag"));
      ObjectHolder token = make_token(c.token);
      km::control::ProcessSpec spec;
      spec.token = token.get();
      TestProcess process(spec);
      // Taken before the call and compared after the returned SIDs are freed, so any block the
      // call made and kept shows as a difference.
      const int64_t sids_before = sid_blocks_out();
      // Sentinel outputs (7, {1, 1}, pointers at flag) show what was written; when only the flag
      // is asked for, the rest must keep them.
      UCHAR flag = 7;
      LUID luid = {1, 1};
      PSID user = &flag;
      PSID logon = &flag;
      ASSERT_EQ(ProcHlp_GetProcessLogonInfo(process.get(), &flag, all_outputs ? &luid : nullptr,
                                            all_outputs ? &user : nullptr, all_outputs ? &logon : nullptr),
                STATUS_SUCCESS);
      EXPECT_EQ(flag, c.interactive);
      if (all_outputs) {
        EXPECT_EQ(luid.LowPart, c.interactive != 0 ? kLogonId.LowPart : 0u);
        EXPECT_EQ(luid.HighPart, 0);
        EXPECT_EQ(text_of(user), c.user_sid);
        EXPECT_EQ(text_of(logon), c.logon_sid);
        // The returned SIDs are gTbanAlloc blocks that the caller frees.
        if (user != nullptr) mem_free_n(&gTbanAlloc, user);
        if (logon != nullptr) mem_free_n(&gTbanAlloc, logon);
      } else {
        EXPECT_EQ(luid.LowPart, 1u) << "not asked for";
        EXPECT_EQ(user, &flag);
      }
      EXPECT_EQ(sid_blocks_out(), sids_before);
    }
  }
  EXPECT_TRUE(km::control::end_logon_session(kLogonId));
  run_until_idle();  // the terminal-session monitor's notification of the user's logon session
}

// A failure at any step writes nothing and leaves nothing allocated.
TEST_F(ProcessHelpersTest, LogonInfoFailures) {
  ASSERT_TRUE(km::control::create_logon_session(kLogonId));
  ObjectHolder token = make_token(testing_support::interactive_token_spec(kLogonId));
  km::control::ProcessSpec spec;
  spec.token = token.get();
  TestProcess process(spec);

  struct Case {
    const char* why;
    // MaxTokenInfoClass stands for no failing query.
    TOKEN_INFORMATION_CLASS failed_query;  // MaxTokenInfoClass: none
    // Counts among the "tb01" allocations after the call starts: per the cases, 1 is the user
    // SID's block and 2 the logon SID's copy.
    uint64_t failed_sid_allocation;        // 0: none
    NTSTATUS status;
    std::vector<std::string> lines;
  } cases[] = {
      {"the groups", TokenGroups, 0, STATUS_ACCESS_DENIED, {"SeQueryInformationToken(TokenGroups) failed: 0xC0000022"}},
      {"the statistics", TokenStatistics, 0, STATUS_ACCESS_DENIED, {"get_auth_luid_from_token failed: 0xC0000022"}},
      {"the user SID", TokenUser, 0, STATUS_ACCESS_DENIED, {"get_sid_from_token failed: 0xC0000022"}},
      {"the user SID's block",
       MaxTokenInfoClass,
       1,
       STATUS_INSUFFICIENT_RESOURCES,
       {"get_sid_from_token failed: 0xC000009A"}},
      {"the logon SID's copy, after the user SID was made",
       MaxTokenInfoClass,
       2,
       STATUS_INSUFFICIENT_RESOURCES,
       {"get_sid_from_token failed: 0xC000009A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    clear_debug_lines();
    if (c.failed_query != MaxTokenInfoClass) km::control::fail_token_query(c.failed_query, STATUS_ACCESS_DENIED);
    const int64_t sids_before = sid_blocks_out();
    if (c.failed_sid_allocation != 0) km::control::fail_nth_allocation(km::pool_tag("tb01"), c.failed_sid_allocation);
    UCHAR flag = 7;
    LUID luid = {1, 1};
    PSID user = &flag;
    PSID logon = &flag;
    // Every output is passed, so any partial write before the failure would show against the
    // sentinels.
    EXPECT_EQ(ProcHlp_GetProcessLogonInfo(process.get(), &flag, &luid, &user, &logon), c.status);
    km::control::reset_pool_failures();
    km::control::reset_token_query_failures();
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(luid.LowPart, 1u);
    EXPECT_EQ(user, &flag);
    EXPECT_EQ(logon, &flag);
    // A block made before a later step failed is given back, as in the case where the user SID was
    // already made.
    EXPECT_EQ(sid_blocks_out(), sids_before);
    for (const std::string& line : c.lines) EXPECT_EQ(count_lines(line), 1u) << line;
  }
  EXPECT_TRUE(km::control::end_logon_session(kLogonId));
  // The terminal-session monitor follows the user's logon session: its notification runs now.
  run_until_idle();
}

TEST_F(ProcessHelpersTest, LogonInfoRefusesMissingArguments) {
  TestProcess process({});
  UCHAR flag;
  EXPECT_EQ(ProcHlp_GetProcessLogonInfo(nullptr, &flag, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ProcHlp_GetProcessLogonInfo(process.get(), nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- The module

// A SID that cannot be made fails the start and leaves nothing allocated.
TEST_F(ProcessHelpersTest, StartFailsWhenASidCannotBeMade) {
  // Cleanup first, so the counts start from a module holding none of its SIDs. Failing the first
  // or the second SID allocation must fail the start and free whatever was made.
  Cleanup_ProcessHelpers();
  const int64_t sids_before = sid_blocks_out();
  for (uint64_t failing : {1, 2}) {
    SCOPED_TRACE(failing);
    km::control::fail_nth_allocation(km::pool_tag("tb01"), failing);
    EXPECT_EQ(Initialize_ProcessHelpers(), STATUS_INSUFFICIENT_RESOURCES);
    km::control::reset_pool_failures();
    EXPECT_EQ(sid_blocks_out(), sids_before);
  }
  ASSERT_EQ(Initialize_ProcessHelpers(), STATUS_SUCCESS);
  // A successful start keeps two blocks out, the module's LOCAL and INTERACTIVE SIDs, until
  // Cleanup.
  EXPECT_EQ(sid_blocks_out(), sids_before + 2) << "LOCAL and INTERACTIVE";
}

}  // namespace
