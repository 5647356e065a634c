/*
 * Drives the kernel-to-user send routines and the subscriber question through a Quillon double
 * that registers itself as component 1. Each test builds message bytes with make_message and
 * scripts the double's answers: immediate, failing, wrong-size, late or held. It then checks the
 * sender's status, the bytes the double received, the response buffer and the log lines. A
 * SystemThread and virtual time let a test hold a sender blocked, advance the clock and release
 * it. Quillon's uninstall shows whether every use of component 1 was given back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "corbel/components.h"
#include "framework/kmtoum_send.h"
#include "km/km.h"
#include "quillon/quillon.h"
#include "quillon/system_thread.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;
using peers::quillon::Answer;
using peers::quillon::make_message;
using peers::quillon::Quillon;
using peers::quillon::SystemThread;
using platform::milliseconds;
using platform::seconds;

// Views the vector's bytes as a message header. The vector must outlive every use of the pointer.
const KmToUmMessageHeader* head(const std::vector<UCHAR>& bytes) {
  return reinterpret_cast<const KmToUmMessageHeader*>(bytes.data());
}

// The 24-byte answer of a name resolution: its size field, then the client's bytes.
constexpr ULONG kResolveAnswerSize = 24;
const std::vector<UCHAR> kAnswerBytes = {192, 0, 2, 7, 0xAA, 0xBB};

// The full buffer a correct answer leaves: 24 written into the first 4 bytes in native order, then
// the payload from offset 4, then zeros. A 6-byte payload fills offsets 4 to 9, and offsets 10 to
// 23 stay 0.
std::vector<UCHAR> expected_response(const std::vector<UCHAR>& payload) {
  std::vector<UCHAR> response(kResolveAnswerSize, 0);
  std::memcpy(response.data(), &kResolveAnswerSize, 4);
  std::copy(payload.begin(), payload.end(), response.begin() + 4);
  return response;
}

class KmToUmTest : public CorbelTest {
 protected:
  void SetUp() override {
    CorbelTest::SetUp();
    // A fresh double per test, so scripts and recorded messages do not carry over. It is not
    // installed until a test calls install, so by default component 1 is absent.
    quillon_ = std::make_unique<Quillon>(peers::quillon::linked_corbel_routines());
  }

  void TearDown() override {
    quillon_.reset();
    CorbelTest::TearDown();
  }

  Quillon& quillon() { return *quillon_; }

  const std::vector<UCHAR> resolve_ = make_message(KMTOUM_MSG_RESOLVE_ADDRESS, {192, 0, 2, 1, 0, 0, 0, 0});

 private:
  std::unique_ptr<Quillon> quillon_;
};

// With no component 1, the lookup fails with STATUS_NOT_FOUND, and the shared helper logs it once.
TEST_F(KmToUmTest, WithoutComponent1EveryMessageIsLost) {
  const auto audit = make_message(KMTOUM_MSG_AUDIT, {1, 2, 3});
  EXPECT_EQ(KmToUmGetClientResponse(head(audit), nullptr), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("err  | Component_Singleton_Get_User_Control failed: 0xC0000225"), 1u);
}

TEST_F(KmToUmTest, Component1WithoutUserControlRoutineTakesNoMessageAndKeepsNoUse) {
  // Registers component 1 with no user-control routine. The lookup then fails with
  // STATUS_NOT_IMPLEMENTED and takes no use, so unloading it never waits.
  const ComponentDescriptor component1 = {COMPONENT_KMTOUM_SERVER, 0, 0};
  ASSERT_EQ(Component_Notify_Loaded(&component1, nullptr), STATUS_SUCCESS);
  const auto audit = make_message(KMTOUM_MSG_AUDIT, {1, 2, 3});
  EXPECT_EQ(KmToUmGetClientResponse(head(audit), nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(count_lines("err  | Component_Singleton_Get_User_Control failed: 0xC0000002"), 1u);
  EXPECT_EQ(Component_Notify_Unloaded(&component1), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Waiting for last component(1) release"), 0u);
}

TEST_F(KmToUmTest, ANotificationReachesComponent1WithItsBytesAndGivesTheComponentBack) {
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  const auto audit = make_message(KMTOUM_MSG_AUDIT, {1, 2, 3, 4, 5});
  EXPECT_EQ(KmToUmGetClientResponse(head(audit), nullptr), STATUS_SUCCESS);

  const auto received = quillon().messages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].type, KMTOUM_MSG_AUDIT);
  EXPECT_EQ(received[0].bytes, audit);
  // A plain send writes no size field, so the double records a response size of 0.
  EXPECT_EQ(received[0].response_size, 0u);

  EXPECT_EQ(quillon().uninstall(), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Waiting for last component(1) release"), 0u) << "the send gave its use back";
}

// Answers a sender takes at once, through the validation every asking sender applies.
struct AnswerCase {
  const char* why;
  Answer answer;
  NTSTATUS expected;
  const char* log_line;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.why; }

// The buffer is pre-filled with 0xEE, yet the double records 24 as the response size, because the
// validated send writes the size field before the call.
class KmToUmAnswerTest : public KmToUmTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(KmToUmAnswerTest, TheSenderGetsTheDescribedResult) {
  const AnswerCase& c = GetParam();
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, c.answer);
  std::vector<UCHAR> response(kResolveAnswerSize, 0xEE);

  EXPECT_EQ(KmToUmGetValidatedClientResponse(head(resolve_), response.data(), kResolveAnswerSize), c.expected);

  const auto received = quillon().messages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].bytes, resolve_);
  EXPECT_EQ(received[0].response_size, kResolveAnswerSize) << "the sender set the size before the call";
  EXPECT_EQ(count_lines(c.log_line), 1u) << c.log_line;
}

// Overwrites only the first 4 bytes, giving what a wrong-size answer leaves in an otherwise
// correct buffer.
std::vector<UCHAR> with_size_field(std::vector<UCHAR> response, ULONG size) {
  std::memcpy(response.data(), &size, 4);
  return response;
}

// The wrong_size case reports 20 where 24 was expected, so validation gives STATUS_UNSUCCESSFUL. A
// 1 ms late answer is still taken. Cases are named by index, because the `why` texts contain
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, KmToUmAnswerTest,
    ::testing::Values(
        AnswerCase{"an immediate answer of the expected size is taken", Answer::immediate(kAnswerBytes), STATUS_SUCCESS,
                   "dbg  | KmToUmGetClientResponse result validation succeeded (0x00000000)"},
        AnswerCase{"a failure is the sender's result", Answer::failure(STATUS_ACCESS_DENIED), STATUS_ACCESS_DENIED,
                   "err  | KmToUmGetClientResponse failed: 0xC0000022"},
        AnswerCase{"an answer of another size is refused", Answer::wrong_size(20, kAnswerBytes), STATUS_UNSUCCESSFUL,
                   "err  | KmToUmGetClientResponse result validation failed: 0xC0000001"},
        AnswerCase{"a late answer is taken once it comes", Answer::late(milliseconds(1), kAnswerBytes), STATUS_SUCCESS,
                   "dbg  | KmToUmGetClientResponse result validation succeeded (0x00000000)"}),
    [](const ::testing::TestParamInfo<AnswerCase>& case_info) { return "case" + std::to_string(case_info.index); });

TEST_F(KmToUmTest, TheAnswerFillsTheSendersBuffer) {
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::immediate(kAnswerBytes));
  // The second scripted answer reports 28, not 24. The sender gets STATUS_UNSUCCESSFUL, but its
  // buffer still holds the answer, with 28 in the size field.
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::wrong_size(kResolveAnswerSize + 4, kAnswerBytes));
  std::vector<UCHAR> response(kResolveAnswerSize, 0);
  ASSERT_EQ(KmToUmGetValidatedClientResponse(head(resolve_), response.data(), kResolveAnswerSize), STATUS_SUCCESS);
  EXPECT_EQ(response, expected_response(kAnswerBytes));
  ASSERT_EQ(KmToUmGetValidatedClientResponse(head(resolve_), response.data(), kResolveAnswerSize), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(response, with_size_field(expected_response(kAnswerBytes), kResolveAnswerSize + 4));
}

TEST_F(KmToUmTest, ANotificationGetsComponent1sStatus) {
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  // Scripted answers are used in order; once they run out, the double answers with success.
  quillon().script(KMTOUM_MSG_AUDIT, Answer::failure(STATUS_END_OF_FILE));
  const auto audit = make_message(KMTOUM_MSG_AUDIT, {});
  EXPECT_EQ(KmToUmGetClientResponse(head(audit), nullptr), STATUS_END_OF_FILE);
  EXPECT_EQ(KmToUmGetClientResponse(head(audit), nullptr), STATUS_SUCCESS) << "the script is used up";
}

// The sender's wait is real: it blocks in virtual time until component 1 answers.
TEST_F(KmToUmTest, ALateAnswerKeepsTheSenderWaitingForItsDelay) {
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::late(seconds(3), kAnswerBytes));
  const ULONGLONG start = KeQueryInterruptTime();
  std::vector<UCHAR> response(kResolveAnswerSize, 0);
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  std::atomic<ULONGLONG> answered_at{0};
  SystemThread sender([&] {
    result = KmToUmGetValidatedClientResponse(head(resolve_), response.data(), kResolveAnswerSize);
    answered_at = KeQueryInterruptTime();
  });
  run_until_idle();
  ASSERT_EQ(quillon().messages().size(), 1u) << "delivered at once";
  // One time unit before the delay ends, the sender is still blocked. The last unit releases it
  // exactly at start plus 3 s.
  advance(seconds(3) - 1);
  EXPECT_FALSE(sender.finished());
  advance(1);
  sender.join();
  EXPECT_EQ(result, STATUS_SUCCESS);
  EXPECT_EQ(answered_at, start + seconds(3));
  EXPECT_EQ(response, expected_response(kAnswerBytes));
}

// No time-out is given to a sender: it waits for as long as component 1 holds its request.
TEST_F(KmToUmTest, AHeldRequestKeepsTheSenderUntilComponent1Answers) {
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::held());
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::held());
  struct Case {
    Answer release;
    NTSTATUS expected;
  };
  // Each iteration uses one of the two held scripts and releases it once with success and once
  // with a failure. The sender gets exactly the released result.
  for (const Case& c : {Case{Answer::immediate(kAnswerBytes), STATUS_SUCCESS},
                        Case{Answer::failure(STATUS_CANCELLED), STATUS_CANCELLED}}) {
    SCOPED_TRACE(c.expected);
    std::vector<UCHAR> response(kResolveAnswerSize, 0);
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    SystemThread sender(
        [&] { result = KmToUmGetValidatedClientResponse(head(resolve_), response.data(), kResolveAnswerSize); });
    run_until_idle();
    EXPECT_EQ(quillon().held_count(), 1u);
    // An hour of virtual time passes and the sender still waits, because no time-out applies.
    advance(seconds(3600));
    EXPECT_FALSE(sender.finished());
    EXPECT_EQ(result, STATUS_PENDING);
    quillon().release_held(c.release);
    sender.join();
    EXPECT_EQ(result, c.expected);
  }
}

// Quillon may unregister between two messages: the component is taken for each message only.
// A sender that holds it makes the unregistration wait; the next message is lost.
TEST_F(KmToUmTest, Component1UnregistersAfterTheMessageInFlightAndLaterMessagesAreLost) {
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  quillon().script(KMTOUM_MSG_RESOLVE_ADDRESS, Answer::held());
  std::vector<UCHAR> response(kResolveAnswerSize, 0);
  std::atomic<NTSTATUS> sent{STATUS_PENDING};
  SystemThread sender(
      [&] { sent = KmToUmGetValidatedClientResponse(head(resolve_), response.data(), kResolveAnswerSize); });
  run_until_idle();
  ASSERT_EQ(quillon().held_count(), 1u);

  // The uninstall runs on its own thread, because it blocks until the sender in flight gives back
  // its use of component 1.
  std::atomic<NTSTATUS> unregistered{STATUS_PENDING};
  SystemThread unloader([&] { unregistered = quillon().uninstall(); });
  run_until_idle();
  const auto audit = make_message(KMTOUM_MSG_AUDIT, {9});
  // Component 1 is already gone for new senders while the uninstall waits, so this send gets
  // STATUS_NOT_FOUND and never reaches the double.
  EXPECT_EQ(KmToUmGetClientResponse(head(audit), nullptr), STATUS_NOT_FOUND) << "removed at once: lost";
  advance(milliseconds(300));
  // The waiting uninstall logs its wait twice within these 300 ms and does not finish.
  EXPECT_EQ(count_lines("info | Waiting for last component(1) release"), 2u);
  EXPECT_FALSE(unloader.finished());

  // Releasing the held request lets the sender return its use. The uninstall then completes and
  // logs the release once. Only the first message was ever received.
  quillon().release_held(Answer::immediate(kAnswerBytes));
  sender.join();
  EXPECT_EQ(sent, STATUS_SUCCESS) << "the message in flight is answered";
  unloader.join();
  EXPECT_EQ(unregistered, STATUS_SUCCESS);
  EXPECT_EQ(count_lines("info | Last component(1) released"), 1u);
  EXPECT_EQ(quillon().messages().size(), 1u);
}

// Senders on several threads at once, each with its own message type: every message arrives
// once, each sender's in its order, and every use is given back.
TEST_F(KmToUmTest, TheSubscriberQuestionGetsComponent1sAnswerOrOneLineWhyNot) {
  // `answer` -1 makes the query fail. One double serves all four cases, installed or uninstalled
  // as each case needs. `subscribed` starts at 0x7F to show every path writes FALSE or TRUE.
  struct Case {
    const char* why;
    bool installed;
    int answer;  // 1 subscribed, 0 not, -1 the query fails
    NTSTATUS status;
    BOOLEAN subscribed;
    const char* line;  // the one line logged, or empty
  };
  const Case cases[] = {
      {"subscribed", true, 1, STATUS_SUCCESS, TRUE, ""},
      {"not subscribed", true, 0, STATUS_SUCCESS, FALSE, ""},
      {"the query fails", true, -1, STATUS_DEVICE_NOT_READY, FALSE,
       "err  | KmToUmGetClientResponse failed: 0xC00000A3"},
      {"no component 1", false, 1, STATUS_NOT_FOUND, FALSE,
       "err  | Component_Singleton_Get_User_Control failed: 0xC0000225"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.installed && !quillon().installed()) {
      ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
    }
    if (!c.installed && quillon().installed()) {
      ASSERT_EQ(quillon().uninstall(), STATUS_SUCCESS);
    }
    if (c.answer < 0) {
      quillon().fail_subscriber_query(KMTOUM_MSG_LEARNING_MODE, STATUS_DEVICE_NOT_READY);
    } else {
      quillon().set_subscribed(KMTOUM_MSG_LEARNING_MODE, c.answer == 1);
    }
    clear_debug_lines();
    BOOLEAN subscribed = 0x7F;
    EXPECT_EQ(KmToUmIsSubscribed(KMTOUM_MSG_LEARNING_MODE, &subscribed), c.status);
    EXPECT_EQ(subscribed, c.subscribed);
    // Each failing case logs exactly one error. The lookup failure is logged only inside the
    // helper. Component 1's own failure is logged by KmToUmIsSubscribed, because `answered` is
    // true.
    EXPECT_EQ(count_lines_containing("| err  |"), *c.line == 0 ? 0u : 1u);
    if (*c.line != 0) {
      EXPECT_EQ(count_lines(c.line), 1u);
    }
  }
}

TEST_F(KmToUmTest, ConcurrentSendersEachTakeTheirOwnUse) {
  ASSERT_EQ(quillon().install(), STATUS_SUCCESS);
  quillon().set_default_answer(Answer::immediate(kAnswerBytes));
  constexpr ULONG kSenders = 6;
  constexpr ULONG kMessages = 30;
  std::atomic<int> failures{0};
  std::vector<std::unique_ptr<SystemThread>> senders;
  for (ULONG sender = 0; sender < kSenders; ++sender) {
    // Each sender uses its own message type, 0x100 plus its index, and alternates plain and
    // validated sends.
    senders.push_back(std::make_unique<SystemThread>([&, sender] {
      for (ULONG index = 0; index < kMessages; ++index) {
        const auto request = make_message(0x100 + sender, {static_cast<UCHAR>(index)});
        std::vector<UCHAR> response(kResolveAnswerSize, 0);
        NTSTATUS status = index % 2 == 0
                              ? KmToUmGetClientResponse(head(request), nullptr)
                              : KmToUmGetValidatedClientResponse(head(request), response.data(), kResolveAnswerSize);
        if (status != STATUS_SUCCESS) ++failures;
      }
    }));
  }
  for (auto& sender : senders) sender->join();
  EXPECT_EQ(failures, 0);

  const auto received = quillon().messages();
  ASSERT_EQ(received.size(), kSenders * kMessages);
  std::vector<ULONG> next(kSenders, 0);
  for (const auto& m : received) {
    const ULONG sender = m.type - 0x100;
    ASSERT_LT(sender, kSenders);
    // The last byte of each message is the index its sender put in the payload. Per sender, these
    // must arrive as 0, 1, 2 and so on.
    EXPECT_EQ(m.bytes.back(), next[sender]++) << "each sender's messages in its order";
  }
  EXPECT_EQ(quillon().uninstall(), STATUS_SUCCESS);
  // No wait at uninstall shows every one of the 180 sends gave its use back.
  EXPECT_EQ(count_lines("Waiting for last component(1) release"), 0u);
}

}  // namespace
