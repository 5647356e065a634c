/*
 * Tests audit reporting end to end. A fixture starts Corbel with an AuditFile registry setting and
 * installs Quillon's double as the user-mode client. Each test then calls Report_Access or
 * Audit_Access, runs the simulated kernel until idle or advances virtual time, and checks two
 * things: the KMTOUM_MSG_AUDIT messages the double received and the UTF-16LE lines of the audit
 * file. Policy settings reach Corbel through set_audit_settings, which stores a container blob in
 * the registry and calls Config_Refresh. The last parts start Corbel by hand to test the writer
 * thread's start, and call AuditAddressText with no Corbel at all.
 */
#include "corbel/audit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "corbel/config.h"
#include "audit_internal.h"
#include "framework/audit/audit_record.h"
#include "km/control/beep.h"
#include "km/control/file.h"
#include "km/control/pool.h"
#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/km.h"
#include "quillon/quillon.h"
#include "sd87/access_rule_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;
using peers::quillon::Answer;
using peers::quillon::Quillon;
using platform::milliseconds;
using platform::seconds;
using sd87::writer::Bytes;

// Payload offsets such as audit_payload::kCount count from the end of the message header, so every
// read of a payload field adds this.
constexpr ULONG kHead = sizeof(KmToUmMessageHeader);

// The port and protocol are set after parsing, so the text given to parse_net_addr carries only
// the address.
NetAddr address(const char* text, USHORT port = 0, UCHAR protocol = 0) {
  NetAddr result = sd87::writer::parse_net_addr(text);
  result.port = port;
  result.protocol = protocol;
  return result;
}

// The result points into `text`'s own buffer, so the string must outlive it. Length counts bytes
// without the terminator: "share" gives 10. MaximumLength claims no extra room.
UNICODE_STRING counted(const std::u16string& text) {
  UNICODE_STRING string;
  string.Buffer = const_cast<PWSTR>(text.c_str());
  string.Length = string.MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return string;
}

// memcpy reads the field without an aligned access. `offset` plus 4 must lie inside `bytes`, as
// nothing here checks it.
ULONG le32(const std::vector<UCHAR>& bytes, size_t offset) {
  ULONG value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

ULONG64 le64(const std::vector<UCHAR>& bytes, size_t offset) {
  ULONG64 value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A rule's RuleActions block with an identifier, flags and a command line.
Bytes actions_block(uint8_t flags, std::u16string_view command = u"") {
  // The formatter reads the first 4 bytes and the next two pairs as little-endian and the last 8
  // bytes in order, so these bytes show as 33221100-5544-7766-8899-AABBCCDDEEFF.
  sd87::writer::RuleActionsRecord record;
  record.rule_id({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})
      .flags(flags);
  // With an empty command no command line is added, and the line then shows no run_cmd entry.
  if (!command.empty()) record.command_line(command);
  return record.build();
}

// The "[yyyy-mm-dd hh:mm:ss.mmm]" stamp of a system time (the clock's zone is UTC).
std::string stamp(ULONG64 system_time) {
  // No local-time conversion is done here, so this matches the formatter's stamp only because the
  // zone is UTC.
  LARGE_INTEGER time;
  time.QuadPart = static_cast<LONGLONG>(system_time);
  TIME_FIELDS fields;
  RtlTimeToTimeFields(&time, &fields);
  char text[64];
  std::snprintf(text, sizeof text, "[%4d-%02d-%02d %02d:%02d:%02d.%03d]", fields.Year, fields.Month, fields.Day,
                fields.Hour, fields.Minute, fields.Second, fields.Milliseconds);
  return text;
}

// System time in 100 ns units, the unit of the payload's event time.
ULONG64 now() {
  LARGE_INTEGER time;
  KeQuerySystemTime(&time);
  return static_cast<ULONG64>(time.QuadPart);
}

// Corbel running with "AuditFile" set to C:\audit.log and Quillon's double as the client.
class AuditTest : public CorbelTest {
 protected:
  // Subclasses choose the path by overriding audit_file_setting rather than this hook.
  void prepare_system() override {
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", audit_file_setting());
  }

  // The double is always created but installed only when install_quillon says so.
  // AuditWithoutClientTest turns that off to run with no client.
  void SetUp() override {
    CorbelTest::SetUp();
    quillon_ = std::make_unique<Quillon>(peers::quillon::linked_corbel_routines());
    if (install_quillon()) {
      ASSERT_EQ(quillon_->install(), STATUS_SUCCESS);
    }
  }

  // Releases the client double before the base fixture tears Corbel down.
  void TearDown() override {
    quillon_.reset();
    CorbelTest::TearDown();
  }

  virtual std::string audit_file_setting() const { return "C:\\audit.log"; }
  virtual bool install_quillon() const { return true; }

  Quillon& quillon() { return *quillon_; }
  // Lets a test drop the client before calling unload_corbel, as UnloadFreesHeldRecords does.
  void remove_quillon() { quillon_.reset(); }

  // Copies anew on each call, so a call made after advancing time also sees the messages sent
  // since.
  std::vector<std::vector<UCHAR>> audit_messages() const {
    std::vector<std::vector<UCHAR>> messages;
    for (const auto& message : quillon_->messages()) {
      if (message.type == KMTOUM_MSG_AUDIT) messages.push_back(message.bytes);
    }
    return messages;
  }

  // The audit file's lines, each with its "\r\n", as UTF-8.
  std::vector<std::string> file_lines(const std::string& name = "audit.log") const {
    // The C: drive maps to the sandbox's "c" directory. A file that does not exist reads as no
    // bytes and so as no lines.
    std::ifstream in(sandbox_root() / "c" / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last two UTF-16LE units must be CR and LF, so a line cut short by the writer fails the
    // test.
    EXPECT_TRUE(bytes.empty() || bytes.ends_with(std::string_view("\r\0\n\0", 4))) << "the file ends with a whole line";
    return platform::utf16le_lines(bytes, true);
  }

  // Publishes a configuration whose server policy has the audit settings given, and refreshes.
  void set_audit_settings(uint32_t max_records, uint32_t window_ms, uint32_t period_ms) {
    const Bytes blob = sd87::writer::ContainerBuilder()
                           .add(sd87::writer::CurrentServerPolicyRecord()
                                    .audit_max_held_records(max_records)
                                    .audit_repeat_window(window_ms)
                                    .audit_writer_period(period_ms))
                           .build();
    // USN is set to the same GUID as the value that holds the blob, and only then is the refresh
    // made.
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, "{00000000-0000-0000-0000-000000000017}", blob),
              platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", "{00000000-0000-0000-0000-000000000017}"),
              platform::RegStatus::Ok);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
    // Lets the work the refresh queued finish before the test goes on.
    run_until_idle();
  }

  // A simple event of its own: objects differ by `object`.
  NTSTATUS report(const std::u16string& object, const AuditOptionalData* optional = nullptr,
                  const UCHAR* actions = nullptr) {
    // Everything but the object, optional data and actions is fixed: subject "bob", verdict 1 and
    // number 0. Two calls with the same object are therefore repeats that can fold.
    const UNICODE_STRING name = counted(object);
    const NetAddr local = address("10.0.0.1", 443, 6);
    return Report_Access(u"Test", &name, 0, &local, nullptr, u"bob", 1, 0, optional, actions);
  }

 private:
  std::unique_ptr<Quillon> quillon_;
};

TEST_F(AuditTest, OneEventGivesItsLineByteForByte) {
  // Flags 0x09 set both the write_event bit (0x01) and the beep bit (0x08). The line lists them in
  // that order, followed by the command.
  const Bytes actions = actions_block(0x09, u"notify.exe");
  const std::u16string object = u"share";
  const UNICODE_STRING name = counted(object);
  const NetAddr local = address("10.0.0.1", 443, 6);
  const NetAddr remote = address("2001:db8::5", 50000, 6);
  // kAuditTextMeasure has the text measured to its terminator, which is what lets the line show
  // it.
  const AuditOptionalData optional = {u"Connection allowed", kAuditTextMeasure, nullptr, 0};
  const ULONG64 time = now();
  ASSERT_EQ(Report_Access(u"TDI&WFP", &name, kAuditInbound, &local, &remote, u"alice", 1, 7, &optional, actions.data()),
            STATUS_SUCCESS);
  run_until_idle();
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  // kAuditInbound gives "<", and no r flag gives "-", so the mark is "<-". Verdict 1 shows as
  // Allowed, the IPv6 remote is bracketed, and "TDI&WFP" is longer than the %4s width so it gets
  // no padding.
  EXPECT_EQ(lines[0], stamp(time) +
                          " Loc=10.0.0.1:443 <- Rem=[2001:db8::5]:50000 P=6 | TDI&WFP | Obj=share | Subj=alice | "
                          "Access=Allowed | OptNumData=7 | OptData: 'Connection allowed' | RuleID: "
                          "'33221100-5544-7766-8899-AABBCCDDEEFF' | Actions: [write_event] [beep] "
                          "[run_cmd='notify.exe'] \r\n");
  ASSERT_EQ(audit_messages().size(), 1u);
}

TEST_F(AuditTest, DirectionMarksAnonymousSubjectsAndTextsOfAGivenLength) {
  struct Case {
    ULONG flags;
    const WCHAR* subject;
    const char* mark;
  };
  // Bit 0 is inbound and bit 1 the r mark. Flags 2 gives "" + "r" + ">" = "r>", and flags 3 gives
  // "<" + "r" + "" = "<r". A null subject and an empty subject both show as anonymous.
  const Case cases[] = {{0, nullptr, "->"}, {1, u"", "<-"}, {2, nullptr, "r>"}, {3, u"", "<r"}};
  // A text given with an explicit length is carried but not measured, so the line shows OptData:
  // ''.
  const AuditOptionalData explicit_text = {u"hidden", 12, nullptr, 0};
  for (const Case& c : cases) {
    ASSERT_EQ(Report_Access(u"Svc", nullptr, c.flags, nullptr, nullptr, c.subject, 0, 0, &explicit_text, nullptr),
              STATUS_SUCCESS);
  }
  run_until_idle();
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // "Svc" is padded to four by %4s, giving "|  Svc |". Without an actions block the rule
    // identifier is all zeros, yet the line still shows [write_event]. Only the end is compared,
    // since the stamp varies.
    const std::string expected = std::string(" Loc=<unspecified>:0 ") + cases[i].mark +
                                 " Rem=<unspecified>:0 P=0 |  Svc | Obj= | Subj=anonymous | Access=Denied | "
                                 "OptNumData=0 | OptData: '' | RuleID: '00000000-0000-0000-0000-000000000000' | "
                                 "Actions: [write_event] \r\n";
    EXPECT_TRUE(lines[i].ends_with(expected)) << lines[i];
  }
}

TEST_F(AuditTest, TheMessageCarriesEveryPartInOrder) {
  const std::u16string object = u"obj";
  const UNICODE_STRING name = counted(object);
  const UCHAR binary[] = {0xB1, 0xB2, 0xB3};
  const AuditOptionalData optional = {u"txt", 6, binary, sizeof binary};
  const Bytes actions = actions_block(0x01);
  ASSERT_EQ(Report_Access(u"AVeryLongServiceNameIndeed", &name, 1, nullptr, nullptr, u"sub", 0, 0x11223344, &optional,
                          actions.data()),
            STATUS_SUCCESS);
  run_until_idle();
  const auto messages = audit_messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::vector<UCHAR>& m = messages[0];
  // "obj" and "sub" are stored with their terminators: 4 units, 8 bytes each. The text of explicit
  // length 6 keeps just its 3 units.
  const ULONG object_length = 8, subject_length = 8, text_length = 6;
  const ULONG actions_length = static_cast<ULONG>(actions.size());
  // The 3 is the binary part. The parts follow one another with no padding.
  const ULONG var_length = object_length + subject_length + text_length + actions_length + 3;
  // The message is the 159 fixed bytes (header and payload) followed by the variable part. Its
  // first header field is its own size and its second is its type.
  ASSERT_EQ(m.size(), 159 + var_length);
  EXPECT_EQ(le32(m, 0), 159 + var_length);
  EXPECT_EQ(le32(m, 4), KMTOUM_MSG_AUDIT);
  const size_t p = kHead;
  EXPECT_EQ(le32(m, p + audit_payload::kCount), 1u);
  EXPECT_EQ(le32(m, p + audit_payload::kVarLength), var_length);
  // Each reference is a length followed, 4 bytes later, by an offset into the variable part.
  const ULONG refs[][3] = {{audit_payload::kObjectRef, object_length, 0},
                           {audit_payload::kSubjectRef, subject_length, 8},
                           {audit_payload::kTextRef, text_length, 16},
                           {audit_payload::kActionsRef, actions_length, 22},
                           {audit_payload::kBinaryRef, 3, 22 + actions_length}};
  for (const auto& ref : refs) {
    EXPECT_EQ(le32(m, p + ref[0]), ref[1]) << "length at " << ref[0];
    EXPECT_EQ(le32(m, p + ref[0] + 4), ref[2]) << "offset at " << ref[0];
  }
  std::u16string service(16, u'\0');
  std::memcpy(service.data(), m.data() + p + audit_payload::kService, 32);
  // The service field is 32 bytes, 16 units. A longer name keeps 15 characters so that the last
  // unit is zero.
  EXPECT_EQ(service, std::u16string(u"AVeryLongServic") + u'\0') << "15 characters, the last two bytes zero";
  const UCHAR* var = m.data() + p + audit_payload::kVarPart;
  EXPECT_EQ(std::memcmp(var, u"obj", 8), 0) << "the object with a terminator";
  EXPECT_EQ(std::memcmp(var + 16, u"txt", 6), 0);
  EXPECT_EQ(std::memcmp(var + 22, actions.data(), actions_length), 0);
  EXPECT_EQ(std::memcmp(var + 22 + actions_length, binary, 3), 0);
  EXPECT_EQ(le32(m, p + audit_payload::kNumber), 0x11223344u);
  EXPECT_EQ(le32(m, p + audit_payload::kFlags), 1u);
}

// The repeat 1 ms later folds into the held record: no second message and one line. After the
// window and the next round, one message with count 1 reports the folded repeat.
TEST_F(AuditTest, RepeatsFoldIntoTheHeldRecordAndAreReportedOnceAfterTheWindow) {
  ASSERT_EQ(report(u"a"), STATUS_SUCCESS);
  run_until_idle();
  advance(milliseconds(1));
  ASSERT_EQ(report(u"a"), STATUS_SUCCESS);
  run_until_idle();
  ASSERT_EQ(audit_messages().size(), 1u);
  EXPECT_EQ(le32(audit_messages()[0], kHead + audit_payload::kCount), 1u);
  EXPECT_EQ(file_lines().size(), 1u);
  advance(seconds(14));  // the 10 s window, and a 3 s round after it
  const auto messages = audit_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(le32(messages[1], kHead + audit_payload::kCount), 1u);
  // 10 * 10000000 is ten seconds in 100 ns units.
  EXPECT_GT(le64(messages[1], kHead + audit_payload::kEventTime), le64(messages[0], kHead) + 10 * 10000000ull)
      << "stamped with the expiry time";
  EXPECT_EQ(file_lines().size(), 2u);
  advance(seconds(14));
  // No new repeat came after the report, so no further message follows.
  EXPECT_EQ(audit_messages().size(), 2u) << "nothing more to report";
}

// Binary bytes that differ still fold, as long as the binary length is equal. A longer binary
// makes a new record.
TEST_F(AuditTest, BinaryBytesFoldButABinaryLengthDoesNot) {
  const UCHAR first[] = {1, 2};
  const UCHAR second[] = {3, 4};
  const UCHAR longer[] = {1, 2, 3};
  const AuditOptionalData a = {nullptr, 0, first, sizeof first};
  const AuditOptionalData b = {nullptr, 0, second, sizeof second};
  const AuditOptionalData c = {nullptr, 0, longer, sizeof longer};
  ASSERT_EQ(report(u"x", &a), STATUS_SUCCESS);
  run_until_idle();
  ASSERT_EQ(report(u"x", &b), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(audit_messages().size(), 1u);
  ASSERT_EQ(report(u"x", &c), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(audit_messages().size(), 2u);
}

// A window of 0 folds nothing, so each of the two identical reports gives its own message and
// line.
TEST_F(AuditTest, AWindowOfZeroWritesEveryRepeat) {
  set_audit_settings(10000, 0, 3000);
  ASSERT_EQ(report(u"a"), STATUS_SUCCESS);
  ASSERT_EQ(report(u"a"), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(audit_messages().size(), 2u);
  EXPECT_EQ(file_lines().size(), 2u);
}

TEST_F(AuditTest, RoundsFreeTheOldestWrittenRecordsDownToTheMaximum) {
  // At most 2 held records. After the round, the two oldest of the four are freed, leaving 2 live
  // taAM blocks.
  set_audit_settings(2, 60000, 3000);
  for (const char16_t* object : {u"1", u"2", u"3", u"4"}) ASSERT_EQ(report(object), STATUS_SUCCESS);
  run_until_idle();
  ASSERT_EQ(audit_messages().size(), 4u);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("taAM")).live_blocks, 2u);
  ASSERT_EQ(report(u"4"), STATUS_SUCCESS);  // still held: folded
  ASSERT_EQ(report(u"1"), STATUS_SUCCESS);  // freed: a new record
  run_until_idle();
  EXPECT_EQ(audit_messages().size(), 5u);
}

// A beep action starts the speaker at 784 and stops it with a second call 200 ms later, which is
// 200 * 10000 in 100 ns units of interrupt time.
TEST_F(AuditTest, TheBeepFlagSoundsTheSpeakerForItsDuration) {
  const Bytes actions = actions_block(0x08);
  ASSERT_EQ(report(u"b", nullptr, actions.data()), STATUS_SUCCESS);
  run_until_idle();
  const ULONGLONG start = KeQueryInterruptTime();
  ASSERT_EQ(km::control::speaker_frequency(), 784u);
  advance(milliseconds(201));
  EXPECT_EQ(km::control::speaker_frequency(), 0u);
  const auto calls = km::control::beep_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].interrupt_time - calls[0].interrupt_time, 200u * 10000);
  EXPECT_LE(calls[1].interrupt_time, start + 200u * 10000);
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Actions: [beep] \r\n")) << lines[0];
}

// The two scripted answers apply to the next two audit messages in turn. The end-of-file answer
// (0xC0000011) is not logged, while the access-denied one (0xC0000022) is logged by both routines.
// Both lines are written either way.
TEST_F(AuditTest, UserModeFailuresStillWriteTheLine) {
  quillon().script(KMTOUM_MSG_AUDIT, Answer::failure(STATUS_END_OF_FILE));
  quillon().script(KMTOUM_MSG_AUDIT, Answer::failure(STATUS_ACCESS_DENIED));
  ASSERT_EQ(report(u"1"), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(count_lines("KmToUmNotifyClient failed: 0xC0000011"), 0u);
  EXPECT_EQ(count_lines("ReportEventToUM failed: 0xC0000011"), 0u);
  ASSERT_EQ(report(u"2"), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(count_lines("KmToUmNotifyClient failed: 0xC0000022"), 1u);
  EXPECT_EQ(count_lines("ReportEventToUM failed: 0xC0000022"), 1u);
  EXPECT_EQ(file_lines().size(), 2u);
}

class AuditWithoutClientTest : public AuditTest {
 protected:
  bool install_quillon() const override { return false; }
};

TEST_F(AuditWithoutClientTest, WithoutAClientTheLineIsStillWritten) {
  ASSERT_EQ(report(u"1"), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(file_lines().size(), 1u);
  // With no client, the message fails and is logged, but the file line is still written.
  EXPECT_EQ(count_lines("ReportEventToUM failed: 0xC0000225"), 1u);
}

class AuditUnopenableFileTest : public AuditTest {
 protected:
  // The logs directory does not exist at first, so opening the file fails.
  std::string audit_file_setting() const override { return "C:\\logs\\audit.log"; }
};

TEST_F(AuditUnopenableFileTest, MessagesGoOnAndTheFileIsTriedOncePerRound) {
  const uint64_t opens = km::control::file_open_count();
  ASSERT_EQ(report(u"1"), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(audit_messages().size(), 1u);
  EXPECT_EQ(count_lines("OpenLog failed: 0xC000003A"), 1u);
  // One failed open for the event's round. The next round, 3 s later, tries again.
  EXPECT_EQ(km::control::file_open_count(), opens + 1);
  advance(seconds(3) + milliseconds(1));
  EXPECT_EQ(km::control::file_open_count(), opens + 2) << "one open per round";
  std::filesystem::create_directories(sandbox_root() / "c" / "logs");
  ASSERT_EQ(report(u"2"), STATUS_SUCCESS);
  run_until_idle();
  const std::vector<std::string> lines = file_lines("logs/audit.log");
  ASSERT_EQ(lines.size(), 1u);
  // Only event 2's line is in the file, which the test expects once the directory exists.
  EXPECT_NE(lines[0].find("Obj=2 |"), std::string::npos) << lines[0];
}

TEST_F(AuditTest, NewSettingsApplyAfterARefreshWithAPeriodOfAtLeast500Milliseconds) {
  uint64_t opens = km::control::file_open_count();
  advance(seconds(6) + milliseconds(1));
  // With the default 3 s period, 6 s and 1 ms hold two rounds.
  EXPECT_EQ(km::control::file_open_count(), opens + 2) << "the default period, 3 s";
  set_audit_settings(10000, 10000, 100);
  opens = km::control::file_open_count();
  advance(seconds(2) + milliseconds(1));
  // A period of 100 ms is raised to 500 ms, so 2 s and 1 ms hold four rounds.
  EXPECT_EQ(km::control::file_open_count(), opens + 4) << "500 ms, not 100";
}

// The policy's writer period is a u32 of milliseconds: below 500 it is 500, and from 2^31 on it is
// still a wait that long (not a time long past, which would have the writer spin).
struct PeriodCase {
  uint32_t period_ms;
  // Virtual time advanced after the settings apply.
  platform::Time watched;  // how long the rounds are counted
  uint64_t rounds;
};

class AuditPeriodTest : public AuditTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(AuditPeriodTest, TheWriterWaitsThePeriodBetweenRounds) {
  const PeriodCase& c = GetParam();
  set_audit_settings(10000, 10000, c.period_ms);
  const uint64_t opens = km::control::file_open_count();
  advance(c.watched);
  EXPECT_EQ(km::control::file_open_count() - opens, c.rounds) << "one open per round";
}

// 499 is raised to 500, as the 4 rounds in 2 s show. 0x7FFFFFFF ms is about 24.8 days, so an hour
// holds no round, and the larger values must not run any round either. Each test is named by its
// period, such as "499ms".
INSTANTIATE_TEST_SUITE_P(Periods, AuditPeriodTest,
                         ::testing::Values(PeriodCase{499, seconds(2) + milliseconds(1), 4},
                                           PeriodCase{500, seconds(2) + milliseconds(1), 4},
                                           PeriodCase{0x7FFFFFFF, seconds(3600), 0},
                                           PeriodCase{0x80000000, seconds(3600), 0},
                                           PeriodCase{0xFFFFFFFF, seconds(3600), 0}),
                         [](const auto& param_info) { return std::to_string(param_info.param.period_ms) + "ms"; });

TEST_F(AuditTest, AnAuditFileOfTheWrongTypeKeepsThePreviousFile) {
  // A DWORD where a string is expected makes the refresh fail with 0xC0000024. The line still
  // lands in the previous audit.log.
  platform::registry().put_dword(kCorbelParametersKeyUtf8, "AuditFile", 7);
  set_audit_settings(10000, 10000, 3000);
  EXPECT_EQ(count_lines("RefreshAuditParams failed: 0xC0000024"), 1u);
  ASSERT_EQ(report(u"1"), STATUS_SUCCESS);
  run_until_idle();
  EXPECT_EQ(file_lines().size(), 1u);
}

TEST_F(AuditTest, ALongObjectNameIsShortenedInTheLineAndKeptInTheMessage) {
  // 2000 characters cannot fit the line. The message keeps them all: 4000 bytes plus a 2-byte
  // terminator, 4002.
  const std::u16string object(2000, u'o');
  const Bytes actions = actions_block(0x01, u"cmd.exe");
  ASSERT_EQ(report(object, nullptr, actions.data()), STATUS_SUCCESS);
  run_until_idle();
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].size(), kAuditLineChars - 1);
  // The object ends in "..." while "bob" is shorter than the cap and stays whole. The fixed end of
  // the line survives.
  EXPECT_NE(lines[0].find("ooo... | Subj=bob |"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      "RuleID: '33221100-5544-7766-8899-AABBCCDDEEFF' | Actions: [write_event] [run_cmd='cmd.exe'] \r\n"))
      << lines[0];
  const auto messages = audit_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(le32(messages[0], kHead + audit_payload::kObjectRef), 4002u) << "the message keeps the whole name";
}

TEST_F(AuditTest, ControlCharactersCannotStartALine) {
  // CR, LF and tab are all below U+0020, so each shows as "?" and no second line starts.
  ASSERT_EQ(report(u"a\r\n[2024-01-01] forged\tx"), STATUS_SUCCESS);
  run_until_idle();
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Obj=a??[2024-01-01] forged?x |"), std::string::npos) << lines[0];
}

TEST_F(AuditTest, BadArgumentsAreRefused) {
  // A non-zero length with a null pointer is refused for the text and for the binary alike. No
  // record is left allocated.
  const AuditOptionalData no_text = {nullptr, 4, nullptr, 0};
  const AuditOptionalData no_binary = {nullptr, 0, nullptr, 4};
  EXPECT_EQ(Report_Access(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Audit_Access(u"S", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, &no_text), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Audit_Access(u"S", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, &no_binary), STATUS_INVALID_PARAMETER);
  run_until_idle();
  EXPECT_TRUE(audit_messages().empty());
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("taAM")).live_blocks, 0u);
}

TEST_F(AuditTest, WithoutMemoryTheEventIsRefusedWithTheAllocatorsStatus) {
  // Every taAM allocation fails, so the report returns the allocator's status and nothing reaches
  // the client or the file.
  km::control::fail_allocations(km::pool_tag("taAM"), true);
  EXPECT_EQ(report(u"1"), STATUS_INSUFFICIENT_RESOURCES);
  km::control::reset_pool_failures();
  run_until_idle();
  EXPECT_TRUE(audit_messages().empty());
  EXPECT_TRUE(file_lines().empty());
}

TEST_F(AuditTest, AMissingTextToMeasureMeasuresNothing) {
  // A null text with this length is not read. Its reference has length 0 and the line shows an
  // empty OptData.
  const AuditOptionalData optional = {nullptr, ~0ull, nullptr, 0};
  ASSERT_EQ(report(u"1", &optional), STATUS_SUCCESS);
  run_until_idle();
  const auto messages = audit_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(le32(messages[0], kHead + audit_payload::kTextRef), 0u);
  const std::vector<std::string> lines = file_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("OptData: '' |"), std::string::npos) << lines[0];
}

TEST_F(AuditTest, UnloadFreesHeldRecords) {
  for (const char16_t* object : {u"1", u"2", u"3"}) ASSERT_EQ(report(object), STATUS_SUCCESS);
  run_until_idle();
  // The three distinct objects are each held in their own taAM block until unload frees them.
  ASSERT_EQ(km::control::pool_stats(km::pool_tag("taAM")).live_blocks, 3u);
  remove_quillon();
  unload_corbel();
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("taAM")).live_blocks, 0u);
}

// ---- The writer's start

using AuditStartTest = corbel_testing::CorbelStoppedTest;

// A writer thread that cannot be referenced fails the start, which stops the thread and waits for it
// before it frees what the thread reads. Each new system thread is held for an hour of virtual time
// before its routine, so the writer is still running when its reference fails.
TEST_F(AuditStartTest, AWriterThatCannotBeReferencedHasEndedWhenTheStartFails) {
  // The test starts Corbel itself, since this fixture leaves it stopped.
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "AuditFile", "C:\\audit.log");
  std::mutex mutex;
  std::vector<HANDLE> started;
  // The hook records each system thread's id and then delays it for an hour of virtual time.
  km::control::set_system_thread_start_hook([&] {
    {
      std::lock_guard lock(mutex);
      started.push_back(PsGetCurrentThreadId());
    }
    LARGE_INTEGER delay;
    delay.QuadPart = -static_cast<LONGLONG>(seconds(3600));
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  });
  // Referencing the writer's handle fails, so start_corbel must stop the writer it has already
  // created.
  ASSERT_TRUE(km::control::fail_routine("ObReferenceObjectByHandle", STATUS_ACCESS_DENIED));
  const ULONGLONG start = KeQueryInterruptTime();
  EXPECT_EQ(corbel_testing::start_corbel(), STATUS_ACCESS_DENIED);
  // Restores the routine and the hook so that later code runs normally.
  km::control::fail_routine("ObReferenceObjectByHandle", STATUS_SUCCESS);
  km::control::set_system_thread_start_hook(nullptr);
  EXPECT_EQ(count_lines("ObReferenceObjectByHandle(WriteAuditDataThread) failed: 0xC0000022"), 1u);
  // The elapsed hour shows the start waited out the hook's delay rather than returning at once.
  EXPECT_GE(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(seconds(3600))) << "the start waited for the writer";
  std::lock_guard lock(mutex);
  ASSERT_FALSE(started.empty());
  for (HANDLE id : started) {
    PETHREAD thread = nullptr;
    // A lookup that no longer finds the id shows the thread has ended.
    EXPECT_EQ(PsLookupThreadByThreadId(id, &thread), STATUS_INVALID_PARAMETER) << "thread " << id << " has ended";
  }
}

// ---- Address texts (no Corbel)

struct AddressCase {
  const char* text;  // parse_net_addr's form; "" for no family
  USHORT family;     // used when text is ""
  const char16_t* expected;
};

class AuditAddressTextTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AuditAddressTextTest, ShowsTheAddress) {
  const AddressCase& c = GetParam();
  // Zeroed first, so a case with an empty text has only its family set.
  NetAddr value = {};
  if (c.text[0] != 0) {
    value = sd87::writer::parse_net_addr(c.text);
  } else {
    value.family = c.family;
  }
  WCHAR text[kAuditAddressChars];
  AuditAddressText(value, text);
  EXPECT_EQ(std::u16string(text), c.expected);
}

// The IPv6 cases show how the address is cut down. A single zero group is also replaced by "::".
// Of two equal zero runs the later one is replaced, and of two unequal runs the longer one. "::2"
// shows with an IPv4 tail. Family 0 shows as unspecified and family 5 as unsupported.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AuditAddressTextTest,
    ::testing::Values(AddressCase{"192.168.1.20", 0, u"192.168.1.20"}, AddressCase{"::", 0, u"[::]"},
                      AddressCase{"::1", 0, u"[::1]"}, AddressCase{"1:0:2:3:4:5:6:7", 0, u"[1::2:3:4:5:6:7]"},
                      AddressCase{"::ffff:10.0.0.1", 0, u"[::ffff:10.0.0.1]"},
                      AddressCase{"1:0:0:2:0:0:0:0", 0, u"[1:0:0:2::]"},
                      AddressCase{"1:0:0:2:3:0:0:4", 0, u"[1:0:0:2:3::4]"}, AddressCase{"::2", 0, u"[::0.0.0.2]"},
                      AddressCase{"fe80::abcd:1", 0, u"[fe80::abcd:1]"},
                      AddressCase{"1:2:3:4:5:6:7:8", 0, u"[1:2:3:4:5:6:7:8]"}, AddressCase{"", 0, u"<unspecified>"},
                      AddressCase{"", 5, u"<Unsupported address family>"}));

}  // namespace
