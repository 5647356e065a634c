/*
 * Drives the learning-mode engine through Corbel started with Quillon's double as component 1:
 * messages go in through Report_Learning_Mode_Message, and sender rounds are made to run by
 * advancing the test clock. Each batch is decoded from what the double received and checked
 * against the reported records. Allocation failures are injected by pool tag, and log lines, pool
 * statistics and the active snapshot's flags show what the engine did. The fixture writes the
 * start configuration into the registry before Corbel starts. Later configurations are published
 * under new value names, and each one reaches the engine's update callback.
 */
#include "corbel/learning_mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/registry.h"
#include "corbel/config.h"
#include "corbel/kmtoum.h"
#include "corbel/process_monitor.h"
#include "framework/learning_mode/learning_mode_internal.h"
#include "km/control/pool.h"
#include "km/km.h"
#include "quillon/quillon.h"
#include "quillon/system_thread.h"
#include "sd87/net_addr_text.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/corbel/held_cfg.h"
#include "testing/corbel/publish.h"
#include "testing/corbel/quillon_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace {

using corbel_testing::CorbelWithQuillonTest;
using peers::quillon::Answer;
using peers::quillon::ReceivedMessage;
using peers::quillon::SystemThread;
using platform::seconds;
using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::CurrentServerPolicyRecord;

using MessageBytes = std::vector<UCHAR>;

constexpr ULONG kMessageBytes = sizeof(LearningModeMessage);
constexpr ULONG kBatchHead = 24;
// The learning-mode flags byte within the server policy: the engine's settings start at byte 110
// and its flags sit 16 bytes in, so 110 + 16 = 126.
constexpr ULONG kPolicyFlags = 126;
constexpr UCHAR kOnBit = 0x02;

// End times as the policy writes them, around the clock's start (2024-01-01 00:00:00 UTC).
constexpr ULONG64 kInAnHour = 20240101010000;
// The first second of 2023, a year before the clock's start; unlike the engine's constant of the
// same name, it is an end time, not a year.
constexpr ULONG64 kLastYear = 20230101000000;

// Each line starts with its level, as count_lines matches it; the text is what apply_settings logs
// with its %s filled in.
const std::string kActiveLine = "info | Learning mode state changed. New state: ACTIVE";
const std::string kOffLine = "info | Learning mode state changed. New state: OFF";
const std::string kNoSubscribersLine = "warn | No subscribers for learning mode messages";
const std::string kQueueFullLine = "warn | Too many learning-mode messages in the queue";

NetAddr address(const char* text, USHORT port) {
  NetAddr result = sd87::writer::parse_net_addr(text);
  result.port = port;
  // 6 is the IANA protocol number of TCP; the protocol is byte 24 of the message, one of the
  // bucket's inputs.
  result.protocol = 6;
  return result;
}

// Message n of a test: its own remote port, so messages differ in their bucket too.
LearningModeMessage message(ULONG n) {
  LearningModeMessage m = {};
  m.version = 1;
  // Even and odd n alternate the direction, so message(3) and message(67) share it.
  m.direction = n % 2;
  // The remote port is 1000 + n. It feeds the bucket sum, so two messages whose n differ by 64
  // land in the same one of the 64 buckets, and messages whose n differ by less than 64 land in
  // different ones.
  m.remote = address("192.0.2.10", static_cast<USHORT>(1000 + n));
  m.local = address("198.51.100.1", 443);
  m.flags = 0x10;
  return m;
}

MessageBytes bytes_of(const LearningModeMessage& m) {
  const auto* first = reinterpret_cast<const UCHAR*>(&m);
  return MessageBytes(first, first + kMessageBytes);
}

// The batch the messages make, in this order.
std::vector<MessageBytes> batch_of(const std::vector<LearningModeMessage>& messages) {
  std::vector<MessageBytes> result;
  for (const auto& m : messages) result.push_back(bytes_of(m));
  return result;
}

// Takes a copy, so the process slots the engine completes change the copy and not the caller's
// record; tests that look at completed slots call Report_Learning_Mode_Message directly.
NTSTATUS report(LearningModeMessage m) { return Report_Learning_Mode_Message(&m); }

ULONG le32(const std::vector<UCHAR>& bytes, size_t offset) {
  // Reads four bytes at offset in host order; offset + 4 must stay within bytes.
  ULONG value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The messages of each learning-mode batch component 1 received, after checking its head.
std::vector<std::vector<MessageBytes>> batches_of(const std::vector<ReceivedMessage>& received) {
  std::vector<std::vector<MessageBytes>> batches;
  for (const ReceivedMessage& r : received) {
    if (r.type != KMTOUM_MSG_LEARNING_MODE) continue;
    // The engine passes a null response pointer, so each batch reaches the double as a
    // notification with no response buffer.
    EXPECT_EQ(r.response_size, 0u) << "a notification";
    // The count sits after the 20-byte message head; the size field at byte 0 must equal 24 + 93 *
    // count and match the received length.
    const ULONG count = le32(r.bytes, 20);
    EXPECT_EQ(le32(r.bytes, 0), kBatchHead + kMessageBytes * count);
    EXPECT_EQ(r.bytes.size(), kBatchHead + kMessageBytes * count);
    // Bytes 8 to 19 of the head are only cleared by the engine's memset and never filled.
    EXPECT_TRUE(std::all_of(r.bytes.begin() + 8, r.bytes.begin() + 20, [](UCHAR b) { return b == 0; }));
    std::vector<MessageBytes> batch;
    // Stops at the received length even if the count claims more, so a short batch fails the size
    // checks above instead of reading past its bytes.
    for (ULONG i = 0; i < count && kBatchHead + (i + 1) * kMessageBytes <= r.bytes.size(); ++i) {
      const auto first = r.bytes.begin() + kBatchHead + i * kMessageBytes;
      batch.emplace_back(first, first + kMessageBytes);
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

// A server policy with learning mode on or off and its end time.
Bytes policy(bool on, ULONG64 end_time) {
  return ContainerBuilder()
      .add(CurrentServerPolicyRecord().learning_mode_on(on).learning_mode_end_time(end_time))
      .build();
}

// The value a published configuration goes under: a new one each time, as the outside service
// writes them.
std::string next_value_name() {
  // Shared by every test in the process, so no value name repeats within a run. The first call
  // gives "{00000000-0000-0000-0000-000000000001}".
  static int generation = 0;
  char name[64];
  std::snprintf(name, sizeof name, "{00000000-0000-0000-0000-%012d}", ++generation);
  return name;
}

UCHAR active_policy_flags() {
  corbel_testing::HeldCfg cfg;
  const UCHAR* server_policy = nullptr;
  // HeldCfg keeps a reference to the active snapshot while its policy is read; 0 on failure leaves
  // the on bit looking clear.
  EXPECT_EQ(Config_Get_Current_Server_Policy(cfg.get(), &server_policy), STATUS_SUCCESS);
  return server_policy == nullptr ? 0 : server_policy[kPolicyFlags];
}

// Corbel running with Quillon's double as component 1, a client subscribed to the learning-mode
// messages, and learning mode on until an hour after the start (or as start_policy() says).
class LearningModeTest : public CorbelWithQuillonTest {
 protected:
  // The configuration Corbel finds at its start.
  void prepare_system() override {
    const std::string name = next_value_name();
    // Runs before Corbel starts: the start policy goes under a fresh value name, and the USN value
    // points at it so the configuration store finds it.
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, start_policy()), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
  }

  void SetUp() override {
    CorbelWithQuillonTest::SetUp();
    // Set after the base SetUp so that every sender round finds a subscriber unless a test says
    // otherwise.
    quillon().set_subscribed(KMTOUM_MSG_LEARNING_MODE, true);
  }

  virtual Bytes start_policy() const { return policy(true, kInAnHour); }

  static void load(const Bytes& blob) {
    ASSERT_EQ(corbel_testing::publish_configuration(next_value_name(), blob), STATUS_SUCCESS);
  }

  // Lets `duration` pass and what came due at its end run to its end.
  static void pass(platform::Time duration) {
    // The clock moves first; run_until_idle then lets the deferred actions that came due finish
    // their rounds.
    advance(duration);
    run_until_idle();
  }
  // One sender round: the action runs 15 s after the last one while learning mode is on.
  static void next_round() { pass(seconds(15)); }

  std::vector<std::vector<MessageBytes>> batches() { return batches_of(quillon().messages()); }

  // Each round asks the subscriber question once, after its end-time check and before taking the
  // queue. The number of questions therefore counts rounds, even those that sent nothing.
  size_t rounds() { return quillon().subscriber_queries().size(); }
};

TEST_F(LearningModeTest, LearningModeOnInThePolicyAtTheStartIsActiveAtOnce) {
  // Initialize starts from the default settings, which are off, and its subscription is called at
  // once with the on policy, so exactly one change is logged.
  EXPECT_EQ(count_lines(kActiveLine), 1u);
  EXPECT_EQ(active_policy_flags() & kOnBit, kOnBit);
}

TEST_F(LearningModeTest, DistinctMessagesGoInOneBatchInReportOrder) {
  // message(67) shares message(3)'s bucket but differs in its port bytes, so memcmp keeps it as a
  // distinct entry.
  const std::vector<LearningModeMessage> reported = {message(3), message(1), message(2), message(3 + 64)};
  for (const auto& m : reported) EXPECT_EQ(report(m), STATUS_SUCCESS);
  EXPECT_TRUE(batches().empty()) << "nothing goes before the round";
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  // The order list runs newest first, and the sender walks it from its tail, so the batch keeps
  // report order.
  EXPECT_EQ(sent[0], batch_of(reported)) << "the fourth shares the first's bucket and keeps its place";
  EXPECT_EQ(quillon().subscriber_queries(), std::vector<ULONG>{KMTOUM_MSG_LEARNING_MODE});
  next_round();
  // The second round's take sees 0 queued, which is not more than 0, so no queue is taken and
  // nothing is sent.
  EXPECT_EQ(batches().size(), 1u) << "an empty queue sends nothing";
}

struct DuplicateCase {
  const char* why;
  // Every byte listed in the cases lies outside the bucket's inputs (10, 11, 22 to 26, 46, 47), so
  // both reports land in the same bucket and only the memcmp of all 93 bytes tells them apart.
  size_t byte;  // the byte of the second report that differs from the first; kMessageBytes: none
  size_t sent;
};

void PrintTo(const DuplicateCase& c, std::ostream* out) { *out << c.why; }

class LearningModeDuplicateTest : public LearningModeTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(LearningModeDuplicateTest, OnlyIdenticalMessagesAreSentOnce) {
  const DuplicateCase& c = GetParam();
  const LearningModeMessage first = message(5);
  LearningModeMessage second = first;
  // The 0x40 flip changes just one byte.
  if (c.byte < kMessageBytes) reinterpret_cast<UCHAR*>(&second)[c.byte] ^= 0x40;
  ASSERT_EQ(report(first), STATUS_SUCCESS);
  ASSERT_EQ(report(second), STATUS_SUCCESS);
  // The third report matches the first, which is still queued, so it is dropped whether or not the
  // second was kept.
  ASSERT_EQ(report(first), STATUS_SUCCESS);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), c.sent);
  EXPECT_EQ(sent[0][0], bytes_of(first));
  if (c.sent == 2) {
    EXPECT_EQ(sent[0][1], bytes_of(second));
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, LearningModeDuplicateTest,
                         ::testing::Values(DuplicateCase{"the same message", kMessageBytes, 1},
                                           DuplicateCase{"another direction", 4, 2},
                                           DuplicateCase{"another remote address byte outside the bucket's key", 12, 2},
                                           DuplicateCase{"another process ID", 52, 2},
                                           DuplicateCase{"another byte the sender fills", 80, 2},
                                           DuplicateCase{"other result flags", 92, 2}),
                         [](const ::testing::TestParamInfo<DuplicateCase>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

TEST_F(LearningModeTest, ProcessSlotsGetTheUniqueIdOfTheirProcess) {
  testing_support::TestProcess process({});
  ASSERT_NE(process.get(), nullptr);
  auto unique_pid_of = [](ULONG64 pid) {
    ProcessMonInfo* info = nullptr;
    ULONG64 unique_pid = 0;
    EXPECT_EQ(ProcessMon_LookupProcessByPID(pid, &info), STATUS_SUCCESS);
    EXPECT_EQ(ProcessMonInfo_GetUniquePID(info, &unique_pid), STATUS_SUCCESS);
    ProcessMon_ReleaseProcess(reinterpret_cast<PVOID*>(&info));
    return unique_pid;
  };
  const ULONG pid = static_cast<ULONG>(process.id());
  // Process 4 is the System process; its unique ID must differ from the test process's so that a
  // swap between the slots would show.
  const ULONG64 system_unique = unique_pid_of(4);
  const ULONG64 process_unique = unique_pid_of(pid);
  ASSERT_NE(system_unique, process_unique);

  struct Case {
    const char* why;
    LearningModeProcess slot;
    ULONG64 expected;
  };
  // complete_process looks a slot up only when the present flag is set, the process ID is nonzero
  // and no unique ID is filled. A failed look-up writes 0; every other slot is left as given.
  const Case cases[] = {
      {"a running process", {kLearningModeProcessPresent, pid, 0}, process_unique},
      {"the System process, other flag bits set", {0x81, 4, 0}, system_unique},
      {"an unknown process", {kLearningModeProcessPresent, 0x7FFC, 0}, 0},
      {"flag clear", {0, pid, 0}, 0},
      {"process ID 0", {kLearningModeProcessPresent, 0, 0}, 0},
      {"an ID the reporter knew", {kLearningModeProcessPresent, pid, 77}, 77},
  };
  std::vector<LearningModeMessage> reported;
  for (ULONG i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    LearningModeMessage m = message(i);
    m.source = cases[i].slot;
    // The destination takes the cases in reverse, so both slots of the message go through every
    // case.
    m.destination = cases[std::size(cases) - 1 - i].slot;
    EXPECT_EQ(Report_Learning_Mode_Message(&m), STATUS_SUCCESS);
    // Report_Learning_Mode_Message completes the slots in the record it is handed, before it
    // queues the copy.
    EXPECT_EQ(ULONG64{m.source.unique_process_id}, cases[i].expected) << "completed in the caller's record";
    EXPECT_EQ(ULONG64{m.destination.unique_process_id}, cases[std::size(cases) - 1 - i].expected);
    EXPECT_EQ(ULONG{m.source.process_id}, ULONG{cases[i].slot.process_id});
    EXPECT_EQ(UCHAR{m.source.flags}, UCHAR{cases[i].slot.flags});
    reported.push_back(m);
  }
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], batch_of(reported)) << "the completed records are sent";
}

TEST_F(LearningModeTest, OnePastTheLimitDropsTheOldestAndAFullQueueWarnsAtEveryReport) {
  quillon().set_subscribed(KMTOUM_MSG_LEARNING_MODE, false);
  std::vector<LearningModeMessage> reported;
  // Each of these reports sees fewer than 5000 queued, so none of them warns or evicts.
  for (ULONG n = 0; n < 5000; ++n) {
    reported.push_back(message(n));
    ASSERT_EQ(report(reported.back()), STATUS_SUCCESS);
  }
  EXPECT_EQ(count_lines(kQueueFullLine), 0u);
  // Once 5000 are queued, each report warns before its duplicate check, even when the report
  // changes nothing.
  EXPECT_EQ(report(message(1)), STATUS_SUCCESS) << "a duplicate of a queued one";
  EXPECT_EQ(report(message(4999)), STATUS_SUCCESS);
  EXPECT_EQ(count_lines(kQueueFullLine), 2u) << "warned, nothing changed";
  // Inserted as the 5001st, then the oldest entry, message(0), is popped to keep the queue at
  // 5000.
  EXPECT_EQ(report(message(5000)), STATUS_SUCCESS);
  EXPECT_EQ(count_lines(kQueueFullLine), 3u);
  // message(0) was evicted, so it is queued again and evicts message(1). The queue then holds
  // message(2) to message(4999) at indexes 0 to 4997, then 5000, then 0.
  EXPECT_EQ(report(message(0)), STATUS_SUCCESS) << "the oldest is gone: no longer a duplicate";
  EXPECT_EQ(count_lines(kQueueFullLine), 4u);

  quillon().set_subscribed(KMTOUM_MSG_LEARNING_MODE, true);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 5000u);
  EXPECT_EQ(sent[0][0], bytes_of(message(2)));
  EXPECT_EQ(sent[0][4997], bytes_of(message(4999)));
  EXPECT_EQ(sent[0][4998], bytes_of(message(5000)));
  EXPECT_EQ(sent[0][4999], bytes_of(message(0)));
}

TEST_F(LearningModeTest, WithoutASubscriberTheQueueIsKeptAndEachRoundWarns) {
  // Without a subscriber a round logs the warning and returns before its take, so the queue
  // carries over to later rounds.
  quillon().set_subscribed(KMTOUM_MSG_LEARNING_MODE, false);
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  next_round();
  ASSERT_EQ(report(message(2)), STATUS_SUCCESS);
  next_round();
  EXPECT_EQ(count_lines(kNoSubscribersLine), 2u);
  EXPECT_TRUE(batches().empty());

  quillon().set_subscribed(KMTOUM_MSG_LEARNING_MODE, true);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], batch_of({message(1), message(2)}));
  EXPECT_EQ(count_lines(kNoSubscribersLine), 2u);
}

struct QuestionCase {
  const char* why;
  bool component1;
  std::string line;
};

void PrintTo(const QuestionCase& c, std::ostream* out) { *out << c.why; }

class LearningModeQuestionTest : public LearningModeTest, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(LearningModeQuestionTest, AQuestionThatCannotBeAskedKeepsTheQueue) {
  const QuestionCase& c = GetParam();
  if (c.component1) {
    // A failed subscriber question ends the round before the queue is taken and without the
    // no-subscriber warning; the failing component's own error line is the one counted.
    quillon().fail_subscriber_query(KMTOUM_MSG_LEARNING_MODE, STATUS_DEVICE_NOT_READY);
  } else {
    // With the double uninstalled, the question cannot find component 1 at all.
    ASSERT_EQ(quillon().uninstall(), STATUS_SUCCESS);
  }
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  next_round();
  next_round();
  // One error line per round, each round keeping the queue.
  EXPECT_EQ(count_lines(c.line), 2u);
  EXPECT_EQ(count_lines(kNoSubscribersLine), 0u);
  EXPECT_TRUE(batches().empty());

  if (!c.component1) {
    ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  }
  quillon().set_subscribed(KMTOUM_MSG_LEARNING_MODE, true);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], batch_of({message(1)}));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LearningModeQuestionTest,
    ::testing::Values(
        QuestionCase{"component 1 fails the query", true, "err  | KmToUmGetClientResponse failed: 0xC00000A3"},
        QuestionCase{"no component 1", false, "err  | Component_Singleton_Get_User_Control failed: 0xC0000225"}),
    [](const ::testing::TestParamInfo<QuestionCase>& param_info) { return "case" + std::to_string(param_info.index); });

struct DuringSendCase {
  ULONG arriving;
  std::vector<size_t> first_round;  // batch sizes
};

void PrintTo(const DuringSendCase& c, std::ostream* out) { *out << c.arriving << " arriving"; }

class LearningModeDuringSendTest : public LearningModeTest, public ::testing::WithParamInterface<DuringSendCase> {};

// After its first batch a round takes again only when more than 10 messages are queued. For 8 or
// 10 arrivals the late ones wait for the next round; for 11 they go as a second batch of the same
// round, and that round's next take finds 0 and stops.
TEST_P(LearningModeDuringSendTest, MessagesReportedDuringTheSendGoOnlyWhenMoreThanTenCame) {
  const DuringSendCase& c = GetParam();
  for (ULONG n = 0; n < 25; ++n) ASSERT_EQ(report(message(n)), STATUS_SUCCESS);
  bool reported = false;
  // The client's side of the first batch: while it is being sent, reporters go on.
  quillon().respond(KMTOUM_MSG_LEARNING_MODE, [&](const ReceivedMessage&) {
    if (!reported) {
      reported = true;
      for (ULONG n = 100; n < 100 + c.arriving; ++n) report(message(n));
    }
    return Answer::immediate();
  });
  next_round();
  std::vector<size_t> sizes;
  for (const auto& batch : batches()) sizes.push_back(batch.size());
  EXPECT_EQ(sizes, c.first_round);
  // A round's later takes do not ask the subscriber question again.
  EXPECT_EQ(rounds(), 1u) << "one round";

  next_round();
  std::vector<MessageBytes> arrived;
  for (ULONG n = 100; n < 100 + c.arriving; ++n) arrived.push_back(bytes_of(message(n)));
  const auto sent = batches();
  // In every case the second batch received holds exactly the late messages, once each.
  ASSERT_EQ(sent.size(), 2u) << "the late ones went once, in the first round or the next";
  EXPECT_EQ(sent[1], arrived);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, LearningModeDuringSendTest,
                         ::testing::Values(DuringSendCase{8, {25}}, DuringSendCase{10, {25}},
                                           DuringSendCase{11, {25, 11}}),
                         [](const ::testing::TestParamInfo<DuringSendCase>& param_info) {
                           return std::to_string(param_info.param.arriving) + "_arriving";
                         });

TEST_F(LearningModeTest, AFailedSendLosesItsBatch) {
  // The double still records the failed batch, and the sender releases it either way, so its
  // message is never sent again.
  quillon().script(KMTOUM_MSG_LEARNING_MODE, Answer::failure(STATUS_DEVICE_NOT_READY));
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  next_round();
  EXPECT_EQ(count_lines("err  | KmToUmNotifyClient failed: 0xC00000A3"), 1u);
  EXPECT_EQ(count_lines("err  | SendLearningModeMessagesToUM failed: 0xC00000A3"), 1u);
  ASSERT_EQ(report(message(2)), STATUS_SUCCESS);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], batch_of({message(2)})) << "the failed batch is not sent again";
}

TEST_F(LearningModeTest, ABatchThatCannotBeAllocatedIsLost) {
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  // The batch block is the first allocation under this tag. Its failure ends the send before
  // anything reaches the double, and the taken queue is still released.
  km::control::fail_nth_allocation(km::pool_tag("tlmb"), 1);
  next_round();
  EXPECT_EQ(count_lines("err  | SendLearningModeMessagesToUM failed: 0xC000009A"), 1u);
  ASSERT_EQ(report(message(2)), STATUS_SUCCESS);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], batch_of({message(2)}));
}

TEST_F(LearningModeTest, AMessageWithoutMemoryForItsEntryIsLostAlone) {
  // The second entry allocation from here is message(2)'s, so only that report is lost; the queue
  // and the other messages are unaffected.
  km::control::fail_nth_allocation(km::pool_tag("tlmm"), 2);
  for (ULONG n = 1; n <= 3; ++n) ASSERT_EQ(report(message(n)), STATUS_SUCCESS);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], batch_of({message(1), message(3)}));
}

TEST_F(LearningModeTest, AnEmptyQueueThatCannotBeMadeKeepsTheMessagesForTheNextRound) {
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  // With no empty queue to put in its place, the take returns the failure and the round ends,
  // leaving the full queue in place for the next round.
  km::control::fail_nth_allocation(km::pool_tag("thlo"), 1);
  next_round();
  EXPECT_EQ(count_lines("err  | HashListCreateFromTemplate(hltLearningMessages) failed: 0xC000009A"), 1u);
  EXPECT_TRUE(batches().empty());
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], batch_of({message(1)}));
}

TEST_F(LearningModeTest, ANullMessageIsIgnored) {
  EXPECT_EQ(Report_Learning_Mode_Message(nullptr), STATUS_SUCCESS);
  next_round();
  EXPECT_TRUE(batches().empty());
}

TEST_F(LearningModeTest, TheEndTimePassingTurnsLearningModeOffWithinARound) {
  // Rounds come at 15, 30 and 45 s, and only the third finds the end time passed.
  load(policy(true, 20240101000040));  // 40 s after the start
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  next_round();  // 15 s
  ASSERT_EQ(report(message(2)), STATUS_SUCCESS);
  next_round();  // 30 s
  EXPECT_EQ(batches().size(), 2u);
  EXPECT_EQ(count_lines(kOffLine), 0u);
  EXPECT_EQ(active_policy_flags() & kOnBit, kOnBit);

  ASSERT_EQ(report(message(3)), STATUS_SUCCESS);
  // This round's check turns learning mode off, and its take then finds it off, so message(3) is
  // released unsent. The subscriber question still ran, so the round counts.
  next_round();  // 45 s: the end has passed
  EXPECT_EQ(count_lines(kOffLine), 1u);
  EXPECT_EQ(active_policy_flags() & kOnBit, 0) << "the active snapshot shows it off";
  EXPECT_EQ(batches().size(), 2u) << "that round's queue went unsent";
  EXPECT_EQ(rounds(), 3u);

  ASSERT_EQ(report(message(4)), STATUS_SUCCESS);
  // The 45 s round set the period to 60 s, so the next round comes at 105 s.
  pass(seconds(59));
  EXPECT_EQ(rounds(), 3u) << "every 60 s while off";
  pass(seconds(1));
  EXPECT_EQ(rounds(), 4u);
  EXPECT_EQ(batches().size(), 2u);
  EXPECT_EQ(count_lines(kOffLine), 1u);
}

TEST_F(LearningModeTest, TheRoundsComeEvery15SecondsWhileOnAnd60WhileOff) {
  next_round();
  EXPECT_EQ(rounds(), 1u);
  // The change to off sets the 60 s period, but the wait already under way keeps its 15 s.
  load(policy(false, kInAnHour));
  EXPECT_EQ(count_lines(kOffLine), 1u);
  next_round();  // the wait under way keeps its 15 s
  EXPECT_EQ(rounds(), 2u);
  pass(seconds(45));
  EXPECT_EQ(rounds(), 2u);
  pass(seconds(15));
  EXPECT_EQ(rounds(), 3u);
  load(policy(true, kInAnHour));
  EXPECT_EQ(count_lines(kActiveLine), 2u);
  // The change back to on comes during a 60 s wait, which runs out unchanged; after it, rounds
  // come every 15 s again.
  pass(seconds(60));  // the 60 s wait under way
  EXPECT_EQ(rounds(), 4u);
  next_round();
  EXPECT_EQ(rounds(), 5u);
}

TEST_F(LearningModeTest, QueuedMessagesGoWithTheDriver) {
  for (ULONG n = 0; n < 20; ++n) ASSERT_EQ(report(message(n)), STATUS_SUCCESS);
  // One block of this tag per queued entry.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tlmm")).live_blocks, 20u);
  // Stopping Corbel runs the clean-up, which releases the queue together with every entry it
  // holds.
  ASSERT_EQ(quillon().uninstall(), STATUS_SUCCESS);
  unload_corbel();
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tlmm")).live_blocks, 0u);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tlmb")).live_blocks, 0u);
  // The queue pointer is null once stopped, so the report allocates nothing.
  EXPECT_EQ(report(message(1)), STATUS_SUCCESS) << "kept nowhere once stopped";
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tlmm")).live_blocks, 0u);
}

// Learning mode off: the default policy.
class LearningModeOffTest : public LearningModeTest {
 protected:
  Bytes start_policy() const override { return policy(false, 0); }
};

TEST_F(LearningModeOffTest, WhileOffTheQueueIsDroppedUnsent) {
  // The default settings are off too, so the call at subscription changes nothing. The sender
  // therefore keeps the 15 s period Initialize set, and the first round comes at 15 s.
  EXPECT_EQ(count_lines(kActiveLine) + count_lines(kOffLine), 0u) << "off from the start: no change";
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  // The round takes the queue but finds learning mode off, so message(1) is released unsent.
  next_round();
  EXPECT_EQ(rounds(), 1u);
  EXPECT_TRUE(batches().empty());
  load(policy(true, kInAnHour));
  next_round();
  EXPECT_TRUE(batches().empty()) << "the message went with the round that dropped it";
  ASSERT_EQ(report(message(2)), STATUS_SUCCESS);
  next_round();
  const auto sent = batches();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], batch_of({message(2)}));
}

struct StartFailureCase {
  const char* why;
  bool no_queue;  // the empty queue cannot be made; else the subscription is refused
  NTSTATUS status;
  std::string line;
};

void PrintTo(const StartFailureCase& c, std::ostream* out) { *out << c.why; }

class LearningModeStartTest : public LearningModeOffTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(LearningModeStartTest, AStartThatFailsUndoesWhatItDid) {
  const StartFailureCase& c = GetParam();
  ASSERT_EQ(report(message(1)), STATUS_SUCCESS);
  // Stops the sender, unsubscribes and frees the queue with message(1), so the next start begins
  // from nothing.
  Cleanup_LearningModeEngine();
  // The number of live hash-list blocks without an engine queue; a failed start must leave it
  // unchanged.
  const uint64_t queues = km::control::pool_stats(km::pool_tag("thli")).live_blocks;

  clear_debug_lines();
  NTSTATUS status;
  if (c.no_queue) {
    // Every creation fails while this is set, so Initialize returns before it stores a queue or
    // subscribes, and it logs nothing.
    km::control::fail_allocations(km::pool_tag("thlo"), true);
    status = Initialize_LearningModeEngine();
    km::control::fail_allocations(km::pool_tag("thlo"), false);
  } else {
    // Configuration subscriptions are refused above PASSIVE_LEVEL; the rest of the start is not.
    KIRQL irql;
    // At DISPATCH_LEVEL the subscription is refused after the queue was made, so Initialize runs
    // the clean-up, which frees that queue.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    status = Initialize_LearningModeEngine();
    KeLowerIrql(irql);
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(count_lines_containing("| err  |"), c.line.empty() ? 0u : 1u);
  if (!c.line.empty()) {
    EXPECT_EQ(count_lines(c.line), 1u);
  }
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("thli")).live_blocks, queues) << "no queue left";
  // The failed start left the queue null, so this message is kept nowhere.
  EXPECT_EQ(report(message(2)), STATUS_SUCCESS);
  load(policy(true, kInAnHour));
  EXPECT_EQ(count_lines(kActiveLine), 0u) << "not subscribed to updates";

  ASSERT_EQ(Initialize_LearningModeEngine(), STATUS_SUCCESS);
  EXPECT_EQ(count_lines(kActiveLine), 1u) << "called at once with the active configuration";
  // The clean-up shut the sender down, and a new start does not restart it.
  ASSERT_EQ(DeferredActionsThreadManualStart(&daLearnModeKMtoUMSender), STATUS_SUCCESS);
  EXPECT_EQ(report(message(3)), STATUS_SUCCESS);
  next_round();
  EXPECT_EQ(batches(), std::vector<std::vector<MessageBytes>>{batch_of({message(3)})})
      << "the message queued before the clean-up went with it, the one reported meanwhile was kept nowhere";
}

INSTANTIATE_TEST_SUITE_P(Failures, LearningModeStartTest,
                         ::testing::Values(StartFailureCase{"no empty queue: returned, not logged", true,
                                                            STATUS_INSUFFICIENT_RESOURCES, ""},
                                           StartFailureCase{"the subscription refused", false, STATUS_INVALID_LEVEL,
                                                            "err  | Config_Subscribe_Cfg_Updated failed: 0xC0000148"}),
                         [](const ::testing::TestParamInfo<StartFailureCase>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

struct EndTimeCase {
  const char* why;
  ULONG64 end_time;
  bool on;
};

void PrintTo(const EndTimeCase& c, std::ostream* out) { *out << c.why; }

class LearningModeEndTimeTest : public LearningModeOffTest, public ::testing::WithParamInterface<EndTimeCase> {};

TEST_P(LearningModeEndTimeTest, ANewConfigurationIsOnOnlyUntilItsEndTime) {
  const EndTimeCase& c = GetParam();
  // Starts off, so the ACTIVE line appears only when the end time still lies ahead.
  load(policy(true, c.end_time));
  EXPECT_EQ(count_lines(kActiveLine), c.on ? 1u : 0u);
  EXPECT_EQ(active_policy_flags() & kOnBit, c.on ? kOnBit : 0);

  // Turned off from on, the change is logged.
  load(policy(true, kInAnHour));
  ASSERT_EQ(count_lines(kActiveLine), 1u);
  clear_debug_lines();
  load(policy(true, c.end_time));
  EXPECT_EQ(count_lines(kOffLine), c.on ? 0u : 1u);
  EXPECT_EQ(active_policy_flags() & kOnBit, c.on ? kOnBit : 0);
}

INSTANTIATE_TEST_SUITE_P(
    EndTimes, LearningModeEndTimeTest,
    ::testing::Values(EndTimeCase{"in an hour", kInAnHour, true},
                      EndTimeCase{"one second after the start", 20240101000001, true},
                      EndTimeCase{"the start itself: not later than now", 20240101000000, false},
                      EndTimeCase{"midnight of the first day of last year", kLastYear, false},
                      EndTimeCase{"none given", 0, false}, EndTimeCase{"month 13", 20241301000000, false},
                      EndTimeCase{"February 30", 20240230000000, false},
                      EndTimeCase{"second 60", 20240101000060, false},
                      EndTimeCase{"the last second a system time holds", 308271231235959, true},
                      EndTimeCase{"a year past what a system time holds", 308281231235959, false},
                      EndTimeCase{"a year that 16 bits would read as 2030", 675660101000000, false},
                      EndTimeCase{"the largest number", ~0ULL, false}),
    [](const ::testing::TestParamInfo<EndTimeCase>& param_info) { return "case" + std::to_string(param_info.index); });

// Corbel not started: nothing keeps a report.
class LearningModeStoppedTest : public corbel_testing::CorbelStoppedTest {};

TEST_F(LearningModeStoppedTest, AReportWithoutTheEngineIsAnsweredAndKeptNowhere) {
  EXPECT_EQ(report(message(1)), STATUS_SUCCESS);
  // With no engine queue, the report returns before any entry is allocated.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tlmm")).allocations, 0u);
  HashList* taken = nullptr;
  // Not running counts as nothing to take: success with a null queue.
  EXPECT_EQ(LearningModeTakeQueue(0, &taken), STATUS_SUCCESS);
  EXPECT_EQ(taken, nullptr);
}

// Reporters on several threads, some at DISPATCH_LEVEL with a process to look up, kicking the
// sender so that its rounds run while they report.
class LearningModeConcurrencyTest : public LearningModeTest {};

TEST_F(LearningModeConcurrencyTest, ReportersRacingTheSenderLoseAndRepeatNothing) {
  constexpr ULONG kReporters = 4;
  constexpr ULONG kEach = 300;
  std::vector<std::unique_ptr<SystemThread>> reporters;
  for (ULONG r = 0; r < kReporters; ++r) {
    reporters.push_back(std::make_unique<SystemThread>([r] {
      for (ULONG i = 0; i < kEach; ++i) {
        // Numbers run from 0 to 1199, each report unique across all reporters, so no message is a
        // duplicate of another.
        LearningModeMessage m = message(r * kEach + i);
        // The System process slot makes every report look its process up, on the odd threads at
        // DISPATCH_LEVEL.
        m.source = {kLearningModeProcessPresent, 4, 0};
        KIRQL irql = PASSIVE_LEVEL;
        if (r % 2 == 1) KeRaiseIrql(DISPATCH_LEVEL, &irql);
        Report_Learning_Mode_Message(&m);
        // Kicking the sender makes its rounds take and send queues while the other reporters keep
        // inserting.
        if (i % 25 == 0) DeferredActionsThreadKick(&daLearnModeKMtoUMSender);
        if (r % 2 == 1) KeLowerIrql(irql);
      }
    }));
  }
  for (auto& reporter : reporters) reporter->join();
  next_round();
  // Two rounds after the joins: the first takes whatever is left, and the second shows that
  // nothing else remained.
  next_round();

  std::map<MessageBytes, int> seen;
  std::vector<size_t> next(kReporters, 0);
  for (const auto& batch : batches()) {
    for (const MessageBytes& m : batch) {
      ++seen[m];
      ULONG port = 0;
      // The remote address starts at byte 8 and its port at byte 17 within it, which puts the port
      // at byte 25 of the message.
      std::memcpy(&port, m.data() + 8 + 17, 2);  // the remote port: 1000 + n
      const ULONG n = port - 1000;
      ASSERT_LT(n, kReporters * kEach);
      // Each reporter's messages must appear in the order it reported them, across all batches
      // taken together.
      EXPECT_EQ(n % kEach, next[n / kEach]++) << "each reporter's messages in its order";
    }
  }
  EXPECT_EQ(seen.size(), kReporters * kEach);
  for (const auto& [m, times] : seen) EXPECT_EQ(times, 1);
}

}  // namespace
