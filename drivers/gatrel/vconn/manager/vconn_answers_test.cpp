// The answer to a new connection's notice: user mode may drop the connection or let it pass
// without the authentication check; without either (or without a reply in time) a connection whose
// authentication is mandatory needs its security association. The answer is applied once: as the
// status of VconnCreateConnection to a caller that waits, else by disconnecting the connection
// through its control, from WaitForVconnAsyncNotifyResult or, when no one waits, from the work
// item's clean-up.

#include <gtest/gtest.h>

#include "common/objects.h"
#include "corbel/options.h"
#include "km/control/process.h"
#include "km/interlocked.h"
#include "testing/kernel/process_fixtures.h"
#include "vconn_decision_test_support.h"

namespace {

using namespace vconn_decision_testing;

// Who learns the answer.
enum class Waiter { Creator, AsyncWait, Nobody };

const char* waiter_name(Waiter waiter) {
  switch (waiter) {
    case Waiter::Creator:
      return "the creating thread waits";
    case Waiter::AsyncWait:
      return "WaitForVconnAsyncNotifyResult waits";
    case Waiter::Nobody:
      return "nobody waits";
  }
  return "?";
}

struct AnswerCase {
  const char* why;
  Answer answer;
  bool association;
  bool refused;
  size_t missing_association_audits;
};

class VconnAnswersTest : public VconnDecisionTest {
 protected:
  void SetUp() override {
    VconnDecisionTest::SetUp();
    publish(sd87::writer::ContainerBuilder().add(mandatory_auth("10.0.0.9")));
  }

  static std::vector<AnswerCase> cases() {
    using peers::quillon::connection_reply;
    return {
        {"a drop answer", Answer::immediate(connection_reply(ConnectionVerdict::drop)), true, true, 0},
        {"an answer to let it pass unchecked",
         Answer::immediate(connection_reply(ConnectionVerdict::allow_without_check)), false, false, 0},
        {"an answer without either, with the association",
         Answer::immediate(connection_reply(ConnectionVerdict::neither)), true, false, 0},
        {"an answer without either, without the association",
         Answer::immediate(connection_reply(ConnectionVerdict::neither)), false, true, 1},
        {"a late drop", Answer::late(platform::seconds(20), connection_reply(ConnectionVerdict::drop)), true, true, 0},
        {"no answer in time, with the association", Answer::held(), true, false, 0},
        {"no answer in time, without the association", Answer::held(), false, true, 1},
        {"a send that failed, without the association", Answer::failure(STATUS_INSUFFICIENT_RESOURCES), false, true, 1},
    };
  }

  // The message server holds the send of the next new-connection notice until `released` is set,
  // then answers it with a drop.
  void drop_once_released(KEVENT* released) {
    KeInitializeEvent(released, NotificationEvent, FALSE);
    quillon().respond(kVconnNoticeNewWithReply, [released](const ReceivedMessage&) {
      KeWaitForSingleObject(released, Executive, KernelMode, FALSE, nullptr);
      return Answer::immediate(peers::quillon::connection_reply(ConnectionVerdict::drop));
    });
  }

  // The vconn of kLocal -> kRemote created at DISPATCH_LEVEL, as the ALE classification creates
  // it: the work item to wait for.
  ThreadPoolWorkItem* create_at_dispatch(FakeControl& control, ULONG64* cookie) {
    ULONG status_word = 0;
    ThreadPoolWorkItem* item = nullptr;
    run_as(Caller::Dispatch, [&] {
      EXPECT_EQ(create_waiting(kLocal, kRemote, kVconnOutbound, kVconnWaitNormal, control, cookie, &status_word, &item),
                STATUS_SUCCESS);
    });
    EXPECT_NE(item, nullptr);
    return item;
  }

  size_t missing_association_audits() {
    return audit_lines_with({"Rem=10.0.0.9:443", "| TDI&WFP |", "Subj=anonymous", "Access=Denied", "OptNumData=3 "})
        .size();
  }

  // Creates the vconn of kLocal -> kRemote with the answer scripted; the status VconnCreateConnection
  // gave and the disconnections of its control once the answer was applied.
  struct Outcome {
    NTSTATUS status;
    ULONG status_word;
    int disconnects;
  };
  Outcome run_case(const AnswerCase& c, Waiter waiter) {
    Config_Association_Clear();
    if (c.association) add_association(kLocal, kRemote, kVconnOutbound, 0);
    quillon().script(kVconnNoticeNewWithReply, c.answer);
    FakeControl control;
    Outcome outcome = {STATUS_PENDING, 0, 0};
    ULONG64 cookie = 0;
    ThreadPoolWorkItem* item = nullptr;
    run_as(waiter == Waiter::Creator ? Caller::TestThread : Caller::Dispatch, [&] {
      outcome.status = create_waiting(kLocal, kRemote, kVconnOutbound, kVconnWaitNormal, control, &cookie,
                                      &outcome.status_word, waiter == Waiter::AsyncWait ? &item : nullptr);
    });
    if (waiter == Waiter::AsyncWait) {
      EXPECT_NE(item, nullptr);
      WaitForVconnAsyncNotifyResult(item);
      outcome.disconnects = control.disconnects.load();
      obj_release(item);
    }
    run_until_idle();
    if (waiter != Waiter::AsyncWait) outcome.disconnects = control.disconnects.load();
    EXPECT_EQ(control.disconnects.load(), outcome.disconnects) << "applied once";
    VconnObj* vconn = nullptr;
    EXPECT_EQ(VconnGetConnectionStrongPtrByCookie(cookie, &vconn), STATUS_SUCCESS);
    if (vconn != nullptr) {
      EXPECT_EQ(ReadAcquire(&vconn->pending_notifications), 0);
      VconnRelease(&vconn);
    }
    VconnCloseConnection(cookie);
    return outcome;
  }
};

TEST_F(VconnAnswersTest, ACreatorThatWaitsGetsTheRefusalAsItsStatus) {
  for (const AnswerCase& c : cases()) {
    SCOPED_TRACE(c.why);
    const size_t audits_before = missing_association_audits();
    const Outcome outcome = run_case(c, Waiter::Creator);
    EXPECT_EQ(outcome.status, c.refused ? STATUS_VCONN_REFUSED : STATUS_SUCCESS);
    EXPECT_EQ(outcome.status_word, 0x1Au);
    EXPECT_EQ(outcome.disconnects, 0) << "the creator refuses the connection itself";
    EXPECT_EQ(missing_association_audits() - audits_before, c.missing_association_audits);
  }
  EXPECT_EQ(count_lines("Connection drop requested"), 2u);
  EXPECT_EQ(count_lines("Authenticated connection allowed"), 2u);
  EXPECT_EQ(count_lines("Auth mandatory, but association has not been created"), 3u);
}

TEST_F(VconnAnswersTest, AfterAnAsynchronousCreationARefusalDisconnectsTheConnection) {
  for (Waiter waiter : {Waiter::AsyncWait, Waiter::Nobody}) {
    for (const AnswerCase& c : cases()) {
      SCOPED_TRACE(std::string(c.why) + ", " + waiter_name(waiter));
      const size_t audits_before = missing_association_audits();
      const Outcome outcome = run_case(c, waiter);
      EXPECT_EQ(outcome.status, STATUS_SUCCESS);
      EXPECT_EQ(outcome.status_word, 0x0Cu) << "queued with a reply to come";
      // With nobody waiting, the clean-up evaluates as soon as the message went: a late drop has
      // not come yet, and only the association decides.
      const bool late_drop_unseen = waiter == Waiter::Nobody && c.answer.mode == Answer::Mode::late;
      const bool refused = late_drop_unseen ? !c.association : c.refused;
      EXPECT_EQ(outcome.disconnects, refused ? 1 : 0);
      EXPECT_EQ(missing_association_audits() - audits_before,
                late_drop_unseen ? (c.association ? 0u : 1u) : c.missing_association_audits);
    }
  }
}

// The caller may give the item up at DISPATCH_LEVEL too (a connect that could not be pended): the
// object then goes there, and component 1's cancel runs there.
TEST_F(VconnAnswersTest, AWaiterStillKeptWhenTheNoticeGoesIsCancelledAndItsLateReplyDropped) {
  for (const Caller giving_up : {Caller::TestThread, Caller::Dispatch}) {
    SCOPED_TRACE(caller_name(giving_up));
    quillon().script(kVconnNoticeNewWithReply, Answer::held());
    FakeControl control;
    ULONG64 cookie = 0;
    ThreadPoolWorkItem* item = create_at_dispatch(control, &cookie);
    ASSERT_NE(item, nullptr);
    run_until_idle();
    EXPECT_EQ(quillon().waiter_count(), 1u);
    const std::vector<ReceivedMessage> sent = notices();
    ASSERT_FALSE(sent.empty());
    const ULONG64 number = sent.back().number;

    // The caller gives up without waiting: the clean-up evaluates, the object goes.
    run_as(giving_up, [&] { obj_release(item); });
    run_until_idle();
    EXPECT_EQ(control.disconnects.load(), 1) << "no association for a mandatory authentication";
    EXPECT_EQ(quillon().waiter_count(), 0u);
    ASSERT_FALSE(quillon().cancelled().empty());
    EXPECT_EQ(quillon().cancelled().back(), number);
    EXPECT_EQ(count_lines("Removing active response waiter for message " + std::to_string(number)), 1u);

    quillon().release_held(Answer::immediate(peers::quillon::connection_reply(ConnectionVerdict::drop)));
    run_until_idle();
    EXPECT_EQ(control.disconnects.load(), 1);
    VconnCloseConnection(cookie);
    run_until_idle();
  }
}

TEST_F(VconnAnswersTest, AWaitThatEndsBeforeTheWorkItemLeavesTheAnswerToItsCleanUp) {
  KEVENT answer_now;
  drop_once_released(&answer_now);
  FakeControl control;
  ULONG64 cookie = 0;
  ThreadPoolWorkItem* item = create_at_dispatch(control, &cookie);
  ASSERT_NE(item, nullptr);
  GetFastOptionsTablePtr()->UserModeAnswerTimeoutMs = 1000;
  WaitForVconnAsyncNotifyResult(item);
  GetFastOptionsTablePtr()->UserModeAnswerTimeoutMs = 60000;
  EXPECT_EQ(count_lines_containing("is still not completed"), 1u);
  EXPECT_EQ(control.disconnects.load(), 0);

  KeSetEvent(&answer_now, IO_NO_INCREMENT, FALSE);
  obj_release(item);
  run_until_idle();
  EXPECT_EQ(control.disconnects.load(), 1) << "the clean-up applied the drop";
  VconnCloseConnection(cookie);
}

TEST_F(VconnAnswersTest, ACreatorWhoseThreadTerminatesStopsWaitingAndTheCleanUpAppliesTheAnswer) {
  KEVENT answer_now;
  drop_once_released(&answer_now);
  testing_support::TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  ASSERT_TRUE(km::control::mark_thread_terminating(process.get(), 0));
  FakeControl control;
  ULONG64 cookie = 0;
  ULONG status_word = 0;
  NTSTATUS status = STATUS_PENDING;
  ASSERT_TRUE(km::control::run_in_process(process.get(), [&] {
    status = create_waiting(kLocal, kRemote, kVconnOutbound, kVconnWaitNormal, control, &cookie, &status_word, nullptr);
  }));
  EXPECT_EQ(status, STATUS_SUCCESS) << "the answer is not the creator's any more";
  EXPECT_EQ(status_word, 0x0Au) << "it waited for the work item, which did not finish";
  EXPECT_EQ(count_lines("KeWaitForSingleObject error 0x102; Reason: thread is terminating"), 1u);
  EXPECT_EQ(control.disconnects.load(), 0);

  KeSetEvent(&answer_now, IO_NO_INCREMENT, FALSE);
  run_until_idle();
  EXPECT_EQ(control.disconnects.load(), 1) << "the clean-up applied the drop";
  VconnCloseConnection(cookie);
}

}  // namespace
