// The process records' builder: a record's fixed fields and its pieces in their order, the
// sources each piece comes from, the system's own processes, when a build does not run, and what
// a build gives back whatever its outcome.
#include "process_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corbel/logon_sessions.h"
#include "km/control/pool.h"
#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "records_test_support.h"

namespace records_testing {
namespace {

using testing_support::make_token;
using testing_support::ObjectHolder;
using testing_support::TestProcess;

// A user-kind identity in session 1; add_alice_session registers it with LogonSession_Add, so only
// tests that call it get a logon user name in their record.
constexpr SessionIdentity kAliceSession = {kSessionKindUser, 1, 0};

class ProcessRecordsTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    token_ = make_token(alice_token_spec());
    ASSERT_NE(token_, nullptr);
  }

  // The token is released before the base class tears down, so the base class runs only after this
  // fixture has dropped its own reference.
  void TearDown() override {
    token_.reset();
    RecordsTest::TearDown();
  }

  static void add_alice_session() {
    UNICODE_STRING name = counted(kAliceName);
    ASSERT_EQ(LogonSession_Add(&kAliceSession, 1, &name), STATUS_SUCCESS);
  }

  PACCESS_TOKEN token() const { return token_.get(); }

  // Blocks of the tag alive now: the process monitor, when it runs, holds records of its own.
  static uint64_t live_blocks(ULONG tag) { return km::control::pool_stats(tag).live_blocks; }

 private:
  ObjectHolder token_;
};

// The creation-time path: creation info with an open name, a command line and a file object, plus
// the process object itself, so take_identity references that object instead of looking it up by
// id.
TEST_F(ProcessRecordsTest, ARecordFromTheCreationInfoHoldsEveryPieceInItsPlace) {
  add_alice_session();
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  PFILE_OBJECT file = image_file_of(app.get());
  CreationInfo creation(u"\\??\\C:\\Program Files\\App\\app.exe", kAppCommandLine, file);
  RecordTarget target(app.id());

  ASSERT_EQ(build(target, nullptr, &creation.info, app.get()), STATUS_SUCCESS);
  // take_paths takes its own reference on the creation's file object and release_build drops it,
  // so this reference stays the test's to drop once the build is done.
  ObDereferenceObject(file);

  const ProcessRecordReading reading = target.read();
  ASSERT_TRUE(reading.ok()) << reading.error;
  const auto& record = reading.record;
  // The reader's size is the size lay_out wrote into the header: the fixed part plus every piece
  // placed, or one byte when nothing is placed.
  EXPECT_EQ(record.size, target.info.record->header.size);
  EXPECT_EQ(record.type, KMTOUM_MSG_PROCESS_RECORD);
  // lay_out never sets flags; the field is zero only because kRecordAlloc asks for zeroed memory.
  EXPECT_EQ(record.flags, 0u);
  EXPECT_EQ(record.running, 1);
  EXPECT_EQ(record.pid, app.id());
  // pid, parent and unique ids are copied from the ProcessMonInfo as they stand, not from the
  // opened process.
  EXPECT_EQ(record.parent_pid, 0x1234u);
  EXPECT_EQ(record.unique_pid, 7u);
  EXPECT_EQ(record.parent_unique_pid, 3u);
  EXPECT_EQ(record.exit_status, STATUS_PENDING);
  EXPECT_EQ(record.session.kind, kSessionKindUser);
  EXPECT_EQ(record.session.session, 1u);
  // No image name is given, so image_path comes from ProcMon_ImageFileName on the creation's file.
  EXPECT_EQ(record.image_path, kAppNativePath);
  EXPECT_EQ(record.user_image_path, kAppDosPath);
  EXPECT_EQ(record.dos_image_name, kAppDosPath);
  // With a DOS name present, the normalized path is its upper-case copy; user_image_path is used
  // only when the DOS name is absent.
  EXPECT_EQ(record.normalized_path, kAppNormalizedPath);
  EXPECT_EQ(record.command_line, kAppCommandLine);
  EXPECT_EQ(record.logon_user_name, kAliceName);
  EXPECT_EQ(record.user_sid, sid(testing_support::kUserSid));
  // Every group in token order, whatever its attributes (deny-only and disabled last here).
  std::vector<Bytes> groups;
  // place_groups walks TOKEN_GROUPS by index and never looks at attributes, so the list is
  // compared in token order.
  for (const auto& group : alice_token_spec().groups) groups.push_back(sid(group.sid));
  EXPECT_EQ(record.group_sids, groups);
}

// Each creation name is handed to ProcMon_CreationImageName because FileOpenNameAvailable is set
// and ImageFileName is not null.
TEST_F(ProcessRecordsTest, CreationNamesBecomeUserPaths) {
  struct Case {
    std::u16string creation_name;
    std::u16string user_image_path;
  } cases[] = {
      {u"\\??\\C:\\Program Files\\App\\app.exe", kAppDosPath},
      {u"\\??\\UNC\\srv\\sh\\x.exe", u"\\\\srv\\sh\\x.exe"},
      {u"\\??\\unc\\srv\\sh\\x.exe", u"\\\\srv\\sh\\x.exe"},  // the prefixes in any case
      {u"C:\\Program Files\\App\\app.exe", kAppDosPath},
  };
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.creation_name.begin(), c.creation_name.end()));
    // A null file object makes take_paths reference the process's own file through
    // ProcMon_ReferenceProcessFile.
    CreationInfo creation(c.creation_name, kAppCommandLine, nullptr);
    RecordTarget target(app.id());
    ASSERT_EQ(build(target, nullptr, &creation.info, app.get()), STATUS_SUCCESS);
    const ProcessRecordReading reading = target.read();
    ASSERT_TRUE(reading.ok()) << reading.error;
    EXPECT_EQ(reading.record.user_image_path, c.user_image_path);
  }
}

// With FileOpenNameAvailable cleared and no CommandLine, take_paths ignores the creation's "other"
// strings and reads ImagePathName and CommandLine from the process parameters, so the app's own
// values come back.
TEST_F(ProcessRecordsTest, WithoutTheOpenNameTheUserPathComesFromTheProcessParameters) {
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  CreationInfo creation(u"\\??\\C:\\Elsewhere\\other.exe", u"other", nullptr);
  creation.info.FileOpenNameAvailable = 0;
  creation.info.CommandLine = nullptr;
  RecordTarget target(app.id());
  ASSERT_EQ(build(target, nullptr, &creation.info, app.get()), STATUS_SUCCESS);
  const ProcessRecordReading reading = target.read();
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.user_image_path, kAppDosPath);
  EXPECT_EQ(reading.record.command_line, kAppCommandLine);
}

// A non-empty image name is copied as is into image_path; with neither creation info nor process
// object, take_identity looks the process up by its opened id.
TEST_F(ProcessRecordsTest, AnImageNameGivenIsTheImagePath) {
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  const std::u16string loaded = u"\\Device\\HarddiskVolume1\\Loaded\\first.exe";
  UNICODE_STRING image_name = counted(loaded);
  RecordTarget target(app.id());
  ASSERT_EQ(build(target, &image_name, nullptr, nullptr), STATUS_SUCCESS);
  const ProcessRecordReading reading = target.read();
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.image_path, loaded);
  // The DOS name is still derived from the process, not from the given image name.
  EXPECT_EQ(reading.record.dos_image_name, kAppDosPath);
}

// The process parameters as a process leaves them: normalized (addresses), not yet normalized
// (offsets from the parameters), or pointing where the process has no memory; a string outside
// its user memory is never copied.
TEST_F(ProcessRecordsTest, ParameterStringsAreReadOnlyFromTheProcesssUserMemory) {
  using Strings = km::control::ProcessSpec::ParameterStrings;
  struct Case {
    const char* name;
    Strings strings;
    std::u16string user_image_path;
    std::u16string command_line;
  } cases[] = {
      {"normalized", Strings::Addresses, kAppDosPath, kAppCommandLine},
      {"offsets", Strings::Offsets, kAppDosPath, kAppCommandLine},
      {"outside user memory", Strings::OutsideUserMemory, u"", u""},
  };
  // The outside-memory case empties both parameter pieces, yet the build succeeds because the DOS
  // name alone gives the normalized path.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    km::control::ProcessSpec spec = app_spec(token());
    spec.parameter_strings = c.strings;
    const ProcessRecordReading reading = record_of(spec);
    ASSERT_TRUE(reading.ok()) << reading.error;
    EXPECT_EQ(reading.record.user_image_path, c.user_image_path);
    EXPECT_EQ(reading.record.command_line, c.command_line);
    EXPECT_EQ(reading.record.dos_image_name, kAppDosPath);
  }
}

// Faulting a single WCHAR of the command line's buffer empties only that piece; the image path is
// read from the same parameters and still comes back.
TEST_F(ProcessRecordsTest, AFaultReadingAParameterStringLeavesItsPieceEmpty) {
  const ProcessRecordReading reading = record_of(app_spec(token()), [](PEPROCESS process) {
    const RTL_USER_PROCESS_PARAMETERS* parameters = km::control::process_parameters(process);
    ASSERT_NE(parameters, nullptr);
    ASSERT_TRUE(km::control::fault_user_memory(process, parameters->CommandLine.Buffer, sizeof(WCHAR)));
  });
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.command_line, u"");
  EXPECT_EQ(reading.record.user_image_path, kAppDosPath);
}

// No logon session is registered here; lay_out places an absent name with length 0, while the
// session identity still comes from the token.
TEST_F(ProcessRecordsTest, WithoutALogonSessionEntryTheLogonUserNameIsEmpty) {
  const ProcessRecordReading reading = record_of(app_spec(token()));
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.logon_user_name, u"");
  EXPECT_EQ(reading.record.session.session, 1u);
}

// The hook records every id ZwOpenProcess is asked for.
TEST_F(ProcessRecordsTest, TheIdleProcessIsOpenedAsSystemAndKeepsItsId) {
  std::vector<ULONG_PTR> opened;
  km::control::set_open_process_hook([&](ULONG_PTR pid) { opened.push_back(pid); });
  RecordTarget target(0);
  ASSERT_EQ(build(target, nullptr, nullptr, nullptr), STATUS_SUCCESS);
  km::control::set_open_process_hook({});
  // open_process tries 0 first; after it fails the kIdlePids loop opens 4 and stops before trying
  // 8.
  EXPECT_EQ(opened, (std::vector<ULONG_PTR>{0, 4}));
  const ProcessRecordReading reading = target.read();
  ASSERT_TRUE(reading.ok()) << reading.error;
  // opened_pid became 4, so the token is System's, but the record's pid still comes from the
  // ProcessMonInfo and stays 0.
  EXPECT_EQ(reading.record.pid, 0u);
  // Id 0 has no DOS name or user image path and is at most kLastSystemPid, so take_paths gives it
  // the "<SYSTEM>" string.
  EXPECT_EQ(reading.record.normalized_path, u"<SYSTEM>");
  EXPECT_EQ(reading.record.user_sid, sid("S-1-5-18"));
  EXPECT_EQ(reading.record.session.kind, kSessionKindService);
}

// Processes without a DOS name or a user image path: the system's own get "<SYSTEM>", any other
// gets no record.
TEST_F(ProcessRecordsTest, OnlyTheSystemsOwnProcessesGoWithoutPaths) {
  // Two processes with no paths: id 8 is the last of the system's own, id 12 is the first case
  // above kLastSystemPid.
  km::control::ProcessSpec pathless;
  pathless.process_id = 8;
  TestProcess low(pathless);
  ASSERT_NE(low.get(), nullptr);
  pathless.process_id = 12;
  TestProcess above(pathless);
  ASSERT_NE(above.get(), nullptr);
  struct Case {
    ULONG64 pid;
    NTSTATUS status;
    bool record;
  } cases[] = {{4, STATUS_SUCCESS, true}, {8, STATUS_SUCCESS, true}, {12, STATUS_INVALID_PARAMETER, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    RecordTarget target(c.pid);
    EXPECT_EQ(build(target, nullptr, nullptr, nullptr), c.status);
    ASSERT_EQ(target.info.record != nullptr, c.record);
    if (!c.record) continue;
    const ProcessRecordReading reading = target.read();
    ASSERT_TRUE(reading.ok()) << reading.error;
    EXPECT_EQ(reading.record.normalized_path, u"<SYSTEM>");
    EXPECT_EQ(reading.record.user_image_path, u"");
    EXPECT_EQ(reading.record.dos_image_name, u"");
  }
}

// ProcMon_BuildNotifyRecord reports success at APC_LEVEL and DISPATCH_LEVEL yet builds nothing, so
// the slot stays empty.
TEST_F(ProcessRecordsTest, NoBuildAbovePassiveLevelOrWithEveryApcHeldOff) {
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  for (KIRQL irql : {static_cast<KIRQL>(APC_LEVEL), static_cast<KIRQL>(DISPATCH_LEVEL)}) {
    SCOPED_TRACE(irql);
    RecordTarget target(app.id());
    KIRQL old;
    KeRaiseIrql(irql, &old);
    const NTSTATUS status = build(target, nullptr, nullptr, app.get());
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(target.info.record, nullptr);
  }
  RecordTarget guarded(app.id());
  // A guarded region disables all APCs, so KeAreAllApcsDisabled turns the build away.
  KeEnterGuardedRegion();
  EXPECT_EQ(build(guarded, nullptr, nullptr, app.get()), STATUS_SUCCESS);
  KeLeaveGuardedRegion();
  EXPECT_EQ(guarded.info.record, nullptr);
  // A critical region holds off only normal kernel APCs; opening files still completes.
  RecordTarget critical(app.id());
  KeEnterCriticalRegion();
  EXPECT_EQ(build(critical, nullptr, nullptr, app.get()), STATUS_SUCCESS);
  KeLeaveCriticalRegion();
  EXPECT_NE(critical.info.record, nullptr);
}

// The second call finds the slot filled through ReadPointerAcquire and returns before opening
// anything, so the first record stays in place.
TEST_F(ProcessRecordsTest, ARecordPresentIsKept) {
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  RecordTarget target(app.id());
  ASSERT_EQ(build(target, nullptr, nullptr, app.get()), STATUS_SUCCESS);
  ProcessNotifyRecord* first = target.info.record;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(build(target, nullptr, nullptr, app.get()), STATUS_SUCCESS);
  EXPECT_EQ(target.info.record, first);
}

// Another build that stores its record while this one runs wins: this one frees its own and
// leaves the record a reader may already hold.
TEST_F(ProcessRecordsTest, ABuildThatFindsTheSlotTakenFreesItsOwnRecord) {
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  RecordTarget target(app.id());
  RecordTarget winner(app.id());
  // The winner's record is made directly by ProcessNotifyRecord_Create, outside any slot, before
  // the pool count is taken.
  ASSERT_EQ(
      ProcessNotifyRecord_Create(&winner.info, ProcessNotifySources{nullptr, nullptr, app.get()}, &winner.info.record),
      STATUS_SUCCESS);
  const uint64_t records_before = live_blocks(km::pool_tag("tpei"));
  // The hook fires inside open_process, after the early slot check has passed, so the
  // compare-exchange later finds the slot taken and frees the record just built.
  km::control::set_open_process_hook([&](ULONG_PTR) { target.info.record = winner.info.record; });
  EXPECT_EQ(build(target, nullptr, nullptr, app.get()), STATUS_SUCCESS);
  km::control::set_open_process_hook({});
  EXPECT_EQ(target.info.record, winner.info.record);
  // The slot is emptied so the block is held by winner alone; an unchanged count of live "tpei"
  // blocks shows the losing record was freed.
  target.info.record = nullptr;
  EXPECT_EQ(live_blocks(km::pool_tag("tpei")), records_before);
}

TEST_F(ProcessRecordsTest, AFailingMandatoryStepLeavesNoRecordAndNothingTaken) {
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  struct Case {
    const char* name;
    void (*arrange)();
    NTSTATUS status;
  } cases[] = {
      {"user", [] { km::control::fail_token_query(TokenUser, STATUS_ACCESS_DENIED); }, STATUS_ACCESS_DENIED},
      {"groups", [] { km::control::fail_token_query(TokenGroups, STATUS_ACCESS_DENIED); }, STATUS_ACCESS_DENIED},
      {"session", [] { km::control::fail_token_query(TokenSessionId, STATUS_ACCESS_DENIED); }, STATUS_ACCESS_DENIED},
      {"record", [] { km::control::fail_nth_allocation(km::pool_tag("tpei"), 1); }, STATUS_INSUFFICIENT_RESOURCES},
  };
  // Counts are taken once; each case resets its injected failures and must return to them, since
  // release_build gives back every string, reference and handle on failure too.
  const uint64_t strings_before = live_blocks(km::pool_tag("tpQR"));
  const uint64_t records_before = live_blocks(km::pool_tag("tpei"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RecordTarget target(app.id());
    EXPECT_EQ(build(target, nullptr, nullptr, app.get()), c.status);
    EXPECT_EQ(target.info.record, nullptr);
    km::control::reset_token_query_failures();
    km::control::reset_pool_failures();
    EXPECT_EQ(live_blocks(km::pool_tag("tpQR")), strings_before);
    EXPECT_EQ(live_blocks(km::pool_tag("tpei")), records_before);
  }
}

TEST_F(ProcessRecordsTest, AStringThatCannotBeMadeLeavesItsPieceEmpty) {
  // The first string a build makes from the parameters is the user image path.
  const ProcessRecordReading reading =
      record_of(app_spec(token()), [](PEPROCESS) { km::control::fail_nth_allocation(km::pool_tag("tpQR"), 1); });
  // The build still succeeds: the DOS name remains, so the normalized path can still be made.
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.user_image_path, u"");
  EXPECT_EQ(reading.record.command_line, kAppCommandLine);
}

TEST_F(ProcessRecordsTest, TheBuildIsLogged) {
  km::control::ProcessSpec spec = app_spec(token());
  // The %#Ix format prints this id as "0x1f0" in the expected line.
  spec.process_id = 0x1F0;
  // Only this build's line: the process monitor may have built a record of its own at creation.
  ASSERT_TRUE(record_of(spec, [this](PEPROCESS) { clear_debug_lines(); }).ok());
  // Absent pieces would print as '' through shown(); here every piece is present and the
  // normalized path is the DOS name upper-cased.
  EXPECT_EQ(count_lines("Process 0x1f0; ImagePath: '\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe'; "
                        "UserImagePath: 'C:\\Program Files\\App\\app.exe'; CmdLine: '\"C:\\Program "
                        "Files\\App\\app.exe\" /run'; DOSImageName: 'C:\\Program Files\\App\\app.exe'; Normalized: "
                        "'C:\\PROGRAM FILES\\APP\\APP.EXE'"),
            1u);
}

// Refused before anything else runs, even with sources that are all null.
TEST_F(ProcessRecordsTest, ANullObjectIsRefused) {
  EXPECT_EQ(ProcMon_BuildNotifyRecord(nullptr, ProcessNotifySources{}), STATUS_INVALID_PARAMETER);
}

// ---- The reader, held against records it must refuse

// One broken rule per case, made in the bytes of a sound record of the program.
TEST_F(ProcessRecordsTest, TheReaderRefusesEveryBrokenRule) {
  TestProcess app(app_spec(token()));
  ASSERT_NE(app.get(), nullptr);
  RecordTarget target(app.id());
  ASSERT_EQ(build(target, nullptr, nullptr, app.get()), STATUS_SUCCESS);
  const auto* start = reinterpret_cast<const uint8_t*>(target.info.record);
  // The record's bytes are copied up to header.size so each case breaks a private copy and leaves
  // the sound record untouched.
  const Bytes sound(start, start + target.info.record->header.size);
  ASSERT_TRUE(read_process_record(sound.data(), sound.size()).ok());

  using Record = ProcessNotifyRecord;
  struct Case {
    const char* name;
    void (*mutate)(Bytes& bytes);
    const char* error;
  } cases[] = {
      {"size field", [](Bytes& b) { reinterpret_cast<Record*>(b.data())->header.size += 1; }, "size field"},
      {"type", [](Bytes& b) { reinterpret_cast<Record*>(b.data())->header.type = KMTOUM_MSG_AUDIT; }, "message type"},
      {"header byte", [](Bytes& b) { b[10] = 1; }, "header byte 10 set"},
      {"variable size", [](Bytes& b) { reinterpret_cast<Record*>(b.data())->variable_size += 1; },
       "variable-size field"},
      {"short", [](Bytes& b) { b.resize(137); }, "under 138"},
      {"gap", [](Bytes& b) { reinterpret_cast<Record*>(b.data())->user_sid.offset += 2; }, "user SID: at"},
      {"absent with offset", [](Bytes& b) { reinterpret_cast<Record*>(b.data())->logon_user_name.offset = 4; },
       "logon user name: absent with offset 4"},
      {"odd string",
       [](Bytes& b) {
         // Taking one byte from the command line and starting the user image path one byte earlier
         // keeps the pieces contiguous but gives both odd lengths, which no UTF-16 string has.
         auto* r = reinterpret_cast<Record*>(b.data());
         r->command_line.length -= 1;
         r->user_image_path.offset -= 1;
         r->user_image_path.length += 1;
       },
       "odd length"},
      {"group index entry",
       [](Bytes& b) {
         auto* r = reinterpret_cast<Record*>(b.data());
         auto* entry =
             reinterpret_cast<ProcessNotifyGroupIndexEntry*>(b.data() + sizeof(Record) + r->groups.index_offset);
         entry->offset += 1;
       },
       "group SID 0: at"},
      {"group count", [](Bytes& b) { reinterpret_cast<Record*>(b.data())->groups.count = 0x10000; }, "group list"},
      {"SID revision", [](Bytes& b) { b[sizeof(Record) + reinterpret_cast<Record*>(b.data())->user_sid.offset] = 2; },
       "user SID: revision 2"},
      {"SID length",
       [](Bytes& b) { b[sizeof(Record) + reinterpret_cast<Record*>(b.data())->user_sid.offset + 1] += 1; },
       "sub-authorities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = sound;
    c.mutate(bytes);
    const ProcessRecordReading reading = read_process_record(bytes.data(), bytes.size());
    EXPECT_NE(reading.error.find(c.error), std::string::npos) << reading.error;
  }
}

// lay_out reserves at least one variable byte when nothing is placed, so the smallest record is
// the fixed part plus one, and its variable_size field reads 1.
TEST(ProcessRecordReaderTest, ARecordWithoutVariableDataIs138BytesWithAVariableSizeOf1) {
  static_assert(kProcessNotifyRecordMinSize == 138);
  Bytes bytes(kProcessNotifyRecordMinSize);
  auto* record = reinterpret_cast<ProcessNotifyRecord*>(bytes.data());
  record->header.size = kProcessNotifyRecordMinSize;
  record->header.type = KMTOUM_MSG_PROCESS_RECORD;
  record->variable_size = 1;
  const ProcessRecordReading reading = read_process_record(bytes.data(), bytes.size());
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.record.variable_size, 1u);
  EXPECT_TRUE(reading.record.user_sid.empty());
  EXPECT_TRUE(reading.record.group_sids.empty());
  // A variable size of 0 never comes from lay_out, and the reader refuses it.
  record->variable_size = 0;
  EXPECT_NE(read_process_record(bytes.data(), bytes.size()).error.find("variable-size field 0"), std::string::npos);
}

}  // namespace
}  // namespace records_testing
