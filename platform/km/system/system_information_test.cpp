// The process list of ZwQuerySystemInformation: its entries in the x64 layout, the size protocol,
// the session-limited class and the switches that make the system behave as older ones do.

#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/system.h"
#include "km/thread.h"
#include "processes/thread_test_support.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace {

using testing_support::TestProcess;

// One entry as read back from the buffer, at the offsets of the x64 layout.
struct ReadEntry {
  ULONG next_entry_offset;
  ULONG_PTR process_id;
  ULONG_PTR parent_process_id;
  ULONG session_id;
  std::u16string image_name;
  // True when a named entry's Buffer points just past its thread entries, or when an unnamed
  // entry's Buffer is null.
  bool name_after_threads;
  std::vector<ULONG_PTR> thread_ids;
  // True when every thread's client ID carries the entry's own process ID.
  bool threads_name_their_process;
};

template <typename T>
T read_at(const UCHAR* bytes, size_t offset) {
  // The value is copied with memcpy rather than read through a cast, because offsets into the byte
  // buffer need not suit T's alignment.
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// Walks the list as drivers do: by NextEntryOffset until it is 0, checking each entry lies within
// `length` bytes.
std::vector<ReadEntry> walk(const UCHAR* buffer, ULONG length) {
  std::vector<ReadEntry> entries;
  for (size_t offset = 0;;) {
    const UCHAR* entry = buffer + offset;
    // Each entry's 256-byte fixed part must lie within the buffer; the break then stops the walk
    // rather than reading past it.
    EXPECT_LE(offset + 256, length);
    if (offset + 256 > length) break;
    ReadEntry read{};
    read.next_entry_offset = read_at<ULONG>(entry, 0);
    const ULONG threads = read_at<ULONG>(entry, 4);
    // Offsets 0x38, 0x50, 0x58 and 0x64 are where the x64 layout places the image name, the
    // process ID, the parent process ID and the session ID.
    const auto name = read_at<UNICODE_STRING>(entry, 0x38);
    read.process_id = read_at<ULONG_PTR>(entry, 0x50);
    read.parent_process_id = read_at<ULONG_PTR>(entry, 0x58);
    read.session_id = read_at<ULONG>(entry, 0x64);
    // With 80 bytes per thread entry, the name should start 256 + 80 × threads bytes into the
    // entry.
    const UCHAR* name_start = entry + 256 + threads * 80;
    read.name_after_threads =
        name.Length == 0 ? name.Buffer == nullptr : reinterpret_cast<const UCHAR*>(name.Buffer) == name_start;
    if (name.Length != 0) {
      read.image_name.assign(name.Buffer, name.Length / sizeof(WCHAR));
      // The unit just past the counted name must be the terminating zero that write_entry leaves.
      EXPECT_EQ(name.Buffer[name.Length / sizeof(WCHAR)], u'\0');
    }
    read.threads_name_their_process = true;
    for (ULONG i = 0; i < threads; ++i) {
      // The client ID sits 40 bytes into each thread entry.
      const auto client_id = read_at<CLIENT_ID>(entry + 256 + i * 80, 40);
      read.thread_ids.push_back(reinterpret_cast<ULONG_PTR>(client_id.UniqueThread));
      read.threads_name_their_process &= reinterpret_cast<ULONG_PTR>(client_id.UniqueProcess) == read.process_id;
    }
    entries.push_back(read);
    if (read.next_entry_offset == 0) break;
    // Offsets must be multiples of 8, from the padding each entry gets.
    EXPECT_EQ(read.next_entry_offset % 8, 0u);
    offset += read.next_entry_offset;
  }
  return entries;
}

// The whole list of a class through the size protocol: first the length, then the list.
std::vector<UCHAR> query(SYSTEM_INFORMATION_CLASS information_class, const ULONG* session = nullptr) {
  // For the session class, the request wraps the buffer, and its size and pointer are refreshed on
  // each ask.
  SYSTEM_SESSION_PROCESS_INFORMATION request{session != nullptr ? *session : 0, 0, nullptr};
  auto ask = [&](std::vector<UCHAR>& buffer, ULONG* needed) {
    // The plain class gets the buffer itself, as a null pointer while the buffer is empty.
    if (session == nullptr) {
      return ZwQuerySystemInformation(information_class, buffer.empty() ? nullptr : buffer.data(),
                                      static_cast<ULONG>(buffer.size()), needed);
    }
    request.SizeOfBuf = static_cast<ULONG>(buffer.size());
    request.Buffer = buffer.empty() ? nullptr : buffer.data();
    return ZwQuerySystemInformation(information_class, &request, sizeof request, needed);
  };
  std::vector<UCHAR> buffer;
  ULONG needed = 0;
  // The first ask, with no buffer, learns the length; the second asks again with exactly that many
  // bytes, and the written length must match. This assumes the process list does not change
  // between the two calls.
  EXPECT_EQ(ask(buffer, &needed), STATUS_INFO_LENGTH_MISMATCH);
  buffer.resize(needed);
  ULONG written = 0;
  EXPECT_EQ(ask(buffer, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, needed);
  return buffer;
}

const ReadEntry* find(const std::vector<ReadEntry>& entries, ULONG_PTR process_id) {
  for (const ReadEntry& entry : entries) {
    if (entry.process_id == process_id) return &entry;
  }
  return nullptr;
}

km::control::ProcessSpec spec_in_session(ULONG session, std::u16string name, ULONG threads = 1) {
  km::control::ProcessSpec spec;
  spec.session_id = session;
  spec.parent_process_id = 1000;
  spec.image_file_name = std::move(name);
  spec.thread_count = threads;
  return spec;
}

using SystemInformationTest = testing_support::KernelTest;

TEST_F(SystemInformationTest, EveryRunningProcessInTheOrderTheyStarted) {
  TestProcess first(spec_in_session(1, u"explorer.exe", 3));
  TestProcess second(spec_in_session(0, u"svchost.exe"));
  const std::vector<UCHAR> buffer = query(SystemProcessInformation);
  const std::vector<ReadEntry> entries = walk(buffer.data(), static_cast<ULONG>(buffer.size()));
  // The kernel's own three entries come first: idle with ID 0 and no name, System with 4, and the
  // host with 1000. The test's processes follow in the order they started.
  ASSERT_EQ(entries.size(), 5u);
  const std::vector<ULONG_PTR> order = {0, 4, 1000, first.id(), second.id()};
  const std::vector<std::u16string> names = {u"", u"System", u"host.exe", u"explorer.exe", u"svchost.exe"};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].process_id, order[i]) << i;
    EXPECT_EQ(entries[i].image_name, names[i]) << i;
    EXPECT_TRUE(entries[i].name_after_threads) << i;
    EXPECT_TRUE(entries[i].threads_name_their_process) << i;
  }
  EXPECT_EQ(entries[3].session_id, 1u);
  EXPECT_EQ(entries[3].parent_process_id, 1000u);
  EXPECT_EQ(entries[3].thread_ids,
            (std::vector<ULONG_PTR>{first.thread_id(0), first.thread_id(1), first.thread_id(2)}));
  EXPECT_EQ(entries[4].thread_ids, std::vector<ULONG_PTR>{second.thread_id()});
  // The idle entry's threads all have ID 0.
  EXPECT_EQ(entries[0].thread_ids, std::vector<ULONG_PTR>(4, 0)) << "an idle thread per processor";
  EXPECT_EQ(entries.back().next_entry_offset, 0u);
}

TEST_F(SystemInformationTest, TheHostProcessHoldsTheTestThread) {
  const std::vector<UCHAR> buffer = query(SystemProcessInformation);
  const std::vector<ReadEntry> entries = walk(buffer.data(), static_cast<ULONG>(buffer.size()));
  // The host process has ID 1000, the same parent that spec_in_session gives every test process.
  const ReadEntry* host = find(entries, 1000);
  ASSERT_NE(host, nullptr);
  EXPECT_THAT(host->thread_ids, ::testing::Contains(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())));
}

void wait_for_release(PVOID event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

TEST_F(SystemInformationTest, TheSystemProcessHoldsTheSystemThreads) {
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  HANDLE thread = nullptr;
  CLIENT_ID client_id{};
  // The thread waits on the event, so it is still alive when the list is taken.
  ASSERT_EQ(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, &client_id, wait_for_release, &release),
            STATUS_SUCCESS);
  // Lets the new thread start before the list is taken.
  run_until_idle();
  const std::vector<UCHAR> buffer = query(SystemProcessInformation);
  // The thread is released and joined after the query but before the checks, so a failing
  // assertion leaves no thread waiting.
  KeSetEvent(&release, 0, FALSE);
  km::testing_support::join_system_thread(thread);
  const std::vector<ReadEntry> entries = walk(buffer.data(), static_cast<ULONG>(buffer.size()));
  const ReadEntry* system = find(entries, 4);
  ASSERT_NE(system, nullptr);
  EXPECT_THAT(system->thread_ids, ::testing::Contains(reinterpret_cast<ULONG_PTR>(client_id.UniqueThread)));
}

TEST_F(SystemInformationTest, AnEndedProcessIsNoLongerListed) {
  TestProcess ended(spec_in_session(0, u"gone.exe"));
  // The process is ended before the query, so the snapshot no longer includes it.
  km::control::end_process(ended.get(), STATUS_SUCCESS);
  const std::vector<UCHAR> buffer = query(SystemProcessInformation);
  EXPECT_EQ(find(walk(buffer.data(), static_cast<ULONG>(buffer.size())), ended.id()), nullptr);
}

struct BufferCase {
  const char* name;
  // The bytes added to or taken from the needed length, and the status that length must get.
  int offset_from_needed;
  NTSTATUS status;
};

class SystemInformationBufferTest : public SystemInformationTest, public ::testing::WithParamInterface<BufferCase> {};

// ReturnLength says the whole list's length every time; a short buffer is left as it was.
TEST_P(SystemInformationBufferTest, SizeProtocol) {
  TestProcess process(spec_in_session(1, u"a.exe", 2));
  ULONG needed = 0;
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  // For OneEntryShort the length is needed - 256, one whole fixed part short; for Larger it is
  // needed + 64.
  const ULONG length = static_cast<ULONG>(static_cast<int>(needed) + GetParam().offset_from_needed);
  // One byte beyond the length, filled with 0xEE like the rest, catches any write past what the
  // caller allowed.
  std::vector<UCHAR> buffer(length + 1, 0xEE);
  ULONG returned = 0xEEEE;
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), length, &returned), GetParam().status);
  // Every case, short or not, must report the full list length.
  EXPECT_EQ(returned, needed);
  if (GetParam().status != STATUS_SUCCESS) {
    EXPECT_EQ(buffer[0], 0xEE) << "nothing written";
  } else {
    // Four entries: idle, System, the host and a.exe.
    EXPECT_EQ(walk(buffer.data(), length).size(), 4u);
    // For Exact this is the extra sentinel byte; for Larger it is the first byte past the list but
    // inside the allowed length.
    EXPECT_EQ(buffer[needed], 0xEE) << "nothing written past the list";
  }
}

INSTANTIATE_TEST_SUITE_P(SystemInformation, SystemInformationBufferTest,
                         ::testing::Values(BufferCase{"OneByteShort", -1, STATUS_INFO_LENGTH_MISMATCH},
                                           BufferCase{"OneEntryShort", -256, STATUS_INFO_LENGTH_MISMATCH},
                                           BufferCase{"Exact", 0, STATUS_SUCCESS},
                                           BufferCase{"Larger", 64, STATUS_SUCCESS}),
                         [](const ::testing::TestParamInfo<BufferCase>& param) { return param.param.name; });

TEST_F(SystemInformationTest, TheUnreportedLengthSwitchAnswersZero) {
  // Only the failure report changes: needed comes back as 0, while a long enough buffer still
  // succeeds.
  km::control::set_process_information_length_unreported(true);
  ULONG needed = 0xEEEE;
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(needed, 0u);
  std::vector<UCHAR> buffer(64 * 1024);
  ULONG written = 0;
  ASSERT_EQ(
      ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &written),
      STATUS_SUCCESS);
  // Three entries: idle, System and the host.
  EXPECT_EQ(walk(buffer.data(), written).size(), 3u) << "a buffer long enough still gets the list";
}

// The switch fails both process-list classes, the size question included.
TEST_F(SystemInformationTest, TheProcessListSwitchFailsBothClasses) {
  // Both classes then fail with the chosen status, even when given a 64 KiB buffer.
  ASSERT_TRUE(km::control::fail_routine("SystemProcessInformation", STATUS_ACCESS_DENIED));
  std::vector<UCHAR> buffer(64 * 1024);
  ULONG written = 0;
  EXPECT_EQ(
      ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &written),
      STATUS_ACCESS_DENIED);
  SYSTEM_SESSION_PROCESS_INFORMATION request = {0, static_cast<ULONG>(buffer.size()), buffer.data()};
  EXPECT_EQ(ZwQuerySystemInformation(SystemSessionProcessInformation, &request, sizeof request, &written),
            STATUS_ACCESS_DENIED);
  // Clearing the failures restores the plain answer.
  km::control::clear_routine_failures();
  EXPECT_EQ(
      ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &written),
      STATUS_SUCCESS);
}

TEST_F(SystemInformationTest, TheSessionClassListsOneSessionsProcesses) {
  TestProcess one(spec_in_session(1, u"one.exe"));
  TestProcess two(spec_in_session(2, u"two.exe"));
  // Session 1 holds one.exe and other.exe, in the order they started; two.exe, in session 2, must
  // be left out.
  TestProcess other_one(spec_in_session(1, u"other.exe", 2));
  const ULONG session = 1;
  const std::vector<UCHAR> buffer = query(SystemSessionProcessInformation, &session);
  const std::vector<ReadEntry> entries = walk(buffer.data(), static_cast<ULONG>(buffer.size()));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].process_id, one.id());
  EXPECT_EQ(entries[1].process_id, other_one.id());
  EXPECT_EQ(entries[1].thread_ids.size(), 2u);
  EXPECT_EQ(entries[1].next_entry_offset, 0u);

  // Session 0 includes the kernel's own entries.
  const ULONG session_zero = 0;
  const std::vector<UCHAR> system = query(SystemSessionProcessInformation, &session_zero);
  EXPECT_EQ(walk(system.data(), static_cast<ULONG>(system.size())).size(), 3u) << "idle, System and the host";
}

TEST_F(SystemInformationTest, TheSessionClassTakesItsRequestWhole) {
  SYSTEM_SESSION_PROCESS_INFORMATION request{0, 0, nullptr};
  ULONG needed = 0;
  // A request one byte short is refused before it is read, and needed stays at its 0.
  EXPECT_EQ(ZwQuerySystemInformation(SystemSessionProcessInformation, &request, sizeof request - 1, &needed),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(needed, 0u) << "nothing said of the list";
  // The right size with a null request gives STATUS_INVALID_PARAMETER.
  EXPECT_EQ(ZwQuerySystemInformation(SystemSessionProcessInformation, nullptr, sizeof request, &needed),
            STATUS_INVALID_PARAMETER);
}

TEST_F(SystemInformationTest, TheRefusedSwitchAnswersAccessViolation) {
  km::control::set_session_process_information_refused(true);
  std::vector<UCHAR> buffer(64 * 1024);
  SYSTEM_SESSION_PROCESS_INFORMATION request{0, static_cast<ULONG>(buffer.size()), buffer.data()};
  ULONG needed = 0xEEEE;
  // The refusal comes before any other check, so return_length keeps its sentinel.
  EXPECT_EQ(ZwQuerySystemInformation(SystemSessionProcessInformation, &request, sizeof request, &needed),
            STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(needed, 0xEEEEu);
  const std::vector<UCHAR> list = query(SystemProcessInformation);
  EXPECT_EQ(walk(list.data(), static_cast<ULONG>(list.size())).size(), 3u) << "the plain class still answers";
}

// What start_kernel resets: a test that set the switches leaves the next one a plain system.
TEST_F(SystemInformationTest, TheSwitchesAreResetAtStart) {
  km::control::set_session_process_information_refused(true);
  km::control::set_process_information_length_unreported(true);
  // After the restart, query fails its second ask if the length is still unreported, and the
  // session class does not answer if it is still refused, so one query checks that both switches
  // were cleared.
  ASSERT_TRUE(km::control::stop_kernel().empty());
  km::control::start_kernel(kernel_config());
  const ULONG session = 0;
  EXPECT_FALSE(query(SystemSessionProcessInformation, &session).empty());
}

TEST_F(SystemInformationTest, OtherClassesAreInvalid) {
  UCHAR buffer[64];
  ULONG needed = 0;
  // None of these classes is in the dispatch table, so each gets STATUS_INVALID_INFO_CLASS.
  for (SYSTEM_INFORMATION_CLASS information_class :
       {SystemBasicInformation, SystemProcessorInformation, SystemHandleInformation}) {
    EXPECT_EQ(ZwQuerySystemInformation(information_class, buffer, sizeof buffer, &needed), STATUS_INVALID_INFO_CLASS)
        << information_class;
  }
}

TEST_F(SystemInformationTest, ReturnLengthIsOptional) {
  // A null return_length is accepted on both the short path and the successful path.
  EXPECT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, nullptr), STATUS_INFO_LENGTH_MISMATCH);
  std::vector<UCHAR> buffer(64 * 1024);
  EXPECT_EQ(
      ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), nullptr),
      STATUS_SUCCESS);
}

}  // namespace
