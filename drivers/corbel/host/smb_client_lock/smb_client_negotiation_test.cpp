// SMBClientOnAccess's negotiation with the user-mode client: the lock intention, the client's
// decision seen by the check after it, accesses that wait for a negotiation in progress, waits
// ended by an alert, failures of the intention, of the logon-session query and of the data to
// report, and the IRQLs at which nothing is asked.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "km/control/pool.h"
#include "km/control/process.h"
#include "km/irql.h"
#include "smb_client_test_support.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/process_fixtures.h"

namespace {

using namespace smb_client_testing;
using peers::quillon::Answer;
using peers::quillon::LockDecision;
using peers::quillon::SmbLockClient;
using testing_support::BackgroundThread;

std::vector<UCHAR> le32(ULONG value) {
  return {static_cast<UCHAR>(value), static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value >> 16),
          static_cast<UCHAR>(value >> 24)};
}

// Alice holds a lock of the server that blocks other users; Bob and Carol are other users.
class SmbNegotiationTest : public SmbClientTest {
 protected:
  void SetUp() override {
    SmbClientTest::SetUp();
    logon(kAlice, u"alice");
    logon(kBob, u"bob");
    logon(kCarol, u"carol");
    context_ = acquire(kServer);
  }
  void TearDown() override {
    SMBClientReleaseCtx(context_);
    SmbClientTest::TearDown();
  }

  // Alice's lock; weak, it asks every other session's access to move it.
  void alice_locks(UCHAR weak) {
    ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, weak), STATUS_SUCCESS);
    ASSERT_EQ(SMBClientUpdateLastAccess(context_, &kAlice), STATUS_SUCCESS);
  }

  // What an access on another thread answered.
  struct Outcome {
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<UCHAR> block{0xEE};
  };

  void decide_into(const SessionIdentity& session, UCHAR mode, Outcome* outcome) {
    const Access decided = access(context_, session, mode);
    if (outcome != nullptr) {
      outcome->status = decided.status;
      outcome->block = decided.block;
    }
    SMBClientReleaseDataToReport(decided.report);
  }

  // The session's access on a system thread of its own, at `irql`.
  std::unique_ptr<BackgroundThread> access_in_background(const SessionIdentity& session, Outcome* outcome,
                                                         UCHAR mode = SMBCLIENT_USER_MODE, KIRQL irql = PASSIVE_LEVEL) {
    return std::make_unique<BackgroundThread>([this, session, outcome, mode, irql] {
      KIRQL previous = PASSIVE_LEVEL;
      if (irql != PASSIVE_LEVEL) KeRaiseIrql(irql, &previous);
      decide_into(session, mode, outcome);
      if (irql != PASSIVE_LEVEL) KeLowerIrql(previous);
    });
  }

  // The session's access on the first thread of `process`, which can be alerted.
  std::unique_ptr<BackgroundThread> access_in_process(PEPROCESS process, const SessionIdentity& session, UCHAR mode,
                                                      Outcome* outcome) {
    return std::make_unique<BackgroundThread>([this, process, session, mode, outcome] {
      EXPECT_TRUE(km::control::run_in_process(process, [&] { decide_into(session, mode, outcome); }));
    });
  }

  // Alice holds a weak lock and Bob's access negotiates: it holds the context's mutex while its
  // intention waits in the client's held answer, until release_negotiation().
  std::unique_ptr<BackgroundThread> bob_negotiates(Outcome* outcome = nullptr) {
    alice_locks(1);
    quillon().script(KMTOUM_MSG_SMB_LOCK_INTENTION, Answer::held());
    auto bob = access_in_background(kBob, outcome);
    run_until_idle();
    return bob;
  }

  void release_negotiation() { quillon().release_held(Answer::immediate(peers::quillon::lock_reply())); }

  SMBClientContext* context_ = nullptr;
};

TEST_F(SmbNegotiationTest, TheIntentionCarriesTheServerTheSessionAndTheFlags) {
  alice_locks(1);
  quillon();
  const Access decided = access(context_, kBob);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  const auto messages = quillon().messages();
  ASSERT_EQ(messages.size(), 1u);
  std::vector<UCHAR> expected = le32(38);
  for (UCHAR byte : le32(KMTOUM_MSG_SMB_LOCK_INTENTION)) expected.push_back(byte);
  expected.insert(expected.end(), 12, 0);
  for (ULONG field : {kServer, kBob.kind, kBob.session, 0u}) {
    for (UCHAR byte : le32(field)) expected.push_back(byte);
  }
  expected.push_back(0);  // not a system access
  expected.push_back(1);  // a non-owner facing a stale lock
  EXPECT_EQ(messages[0].type, KMTOUM_MSG_SMB_LOCK_INTENTION);
  EXPECT_EQ(messages[0].bytes, expected);
  EXPECT_EQ(messages[0].response_size, kSMBClientLockReplySize);
  EXPECT_EQ(count_lines("dbg3 | SMBClientOnAccess (ServerIP=0xC000020A sessionid=[1-2] requestMode=UserMode "
                        "bSystemAccess=0)"),
            1u);
  EXPECT_EQ(count_lines("dbg  | SMBClientOnAccess: Lock updating required, ChangeOwner=1 CanContactToUM=1"), 1u);
  EXPECT_EQ(count_lines("dbg  | SMBClientOnAccess: Checking access with mutex acquired"), 1u);
  EXPECT_EQ(count_lines("dbg  | KmToUmGetClientResponse result validation succeeded (0x00000000)"), 1u);
  EXPECT_EQ(count_lines("dbg  | SMBClientOnAccess: Checking access after notificating to UM"), 1u);
  EXPECT_EQ(count_lines("dbg  | SMBClientOnAccess: blocking access [ServerIP=0xC000020A sessionid=[1-2]]"), 1u);
  EXPECT_EQ(decided.block, 1);
  SMBClientReleaseDataToReport(decided.report);
}

TEST_F(SmbNegotiationTest, ASystemAccessAsksWithItsFlag) {
  alice_locks(1);
  quillon();
  const Access decided = access(context_, kService, SMBCLIENT_KERNEL_MODE);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  EXPECT_EQ(decided.block, 0);
  const auto asked = intentions();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].system_access, 1);
  EXPECT_EQ(asked[0].change_owner, 1);
  EXPECT_EQ(count_lines("dbg3 | SMBClientOnAccess (ServerIP=0xC000020A sessionid=[2-0] requestMode=KernelMode "
                        "bSystemAccess=1)"),
            1u);
}

struct ClientCase {
  const char* why;
  LockDecision decision;
  UCHAR block;
  SessionIdentity owner;  // after the access
  UCHAR locked;
};

void PrintTo(const ClientCase& c, std::ostream* out) { *out << c.why; }

class SmbClientDecisionTest : public SmbNegotiationTest, public ::testing::WithParamInterface<ClientCase> {};

// The client applies its decision before it answers; the check after the intention sees it.
TEST_P(SmbClientDecisionTest, TheCheckAfterTheIntentionSeesTheClientsDecision) {
  const ClientCase& c = GetParam();
  alice_locks(1);
  SmbLockClient client(peers::quillon::linked_smb_lock_routines());
  client.then(c.decision);
  client_answers(client);
  const Access decided = access(context_, kBob);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  EXPECT_EQ(decided.block, c.block);
  EXPECT_EQ(decided.report != nullptr, c.block != 0);
  const ContextState state = state_of(context_);
  EXPECT_EQ(state.locked, c.locked);
  EXPECT_EQ(state.owner, c.owner);
  EXPECT_EQ(state.update_pending, 0);
  ASSERT_EQ(client.applied().size(), 1u);
  EXPECT_EQ(client.applied()[0].status, STATUS_SUCCESS);
  SMBClientReleaseDataToReport(decided.report);
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, SmbClientDecisionTest,
    ::testing::Values(
        ClientCase{"the lock moves to the accessing session", LockDecision::lock().blocking(), 0, kBob, 1},
        ClientCase{"the lock is removed", LockDecision::unlock(), 0, SessionIdentity{}, 0},
        ClientCase{"the owner keeps a strong lock", LockDecision::lock().owner(kAlice).blocking(), 1, kAlice, 1},
        ClientCase{"the lock moves, the answer fails",
                   LockDecision::lock().blocking().answered(Answer::failure(STATUS_UNSUCCESSFUL)), 0, kBob, 1},
        ClientCase{"nothing is changed", LockDecision::reply(), 1, kAlice, 1}),
    [](const ::testing::TestParamInfo<ClientCase>& param_info) { return "case" + std::to_string(param_info.index); });

struct FailedIntentionCase {
  const char* why;
  Answer answer;
  const char* line;
};

void PrintTo(const FailedIntentionCase& c, std::ostream* out) { *out << c.why; }

class SmbFailedIntentionTest : public SmbNegotiationTest, public ::testing::WithParamInterface<FailedIntentionCase> {};

TEST_P(SmbFailedIntentionTest, AnIntentionThatFailsStillDecides) {
  const FailedIntentionCase& c = GetParam();
  alice_locks(1);
  quillon().script(KMTOUM_MSG_SMB_LOCK_INTENTION, c.answer);
  const Access decided = access(context_, kBob);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  EXPECT_EQ(decided.block, 1);
  EXPECT_EQ(count_lines(c.line), 1u);
  EXPECT_EQ(state_of(context_).update_pending, 0);
  SMBClientReleaseDataToReport(decided.report);
}

INSTANTIATE_TEST_SUITE_P(Failures, SmbFailedIntentionTest,
                         ::testing::Values(FailedIntentionCase{"the client fails",
                                                               Answer::failure(STATUS_ACCESS_DENIED),
                                                               "err  | ReportLockIntentionToUM failed: 0xC0000022"},
                                           FailedIntentionCase{"a reply of the wrong size",
                                                               Answer::wrong_size(16, peers::quillon::lock_reply()),
                                                               "err  | ReportLockIntentionToUM failed: 0xC0000001"}),
                         [](const ::testing::TestParamInfo<FailedIntentionCase>& param_info) {
                           return "case" + std::to_string(param_info.index);
                         });

TEST_F(SmbNegotiationTest, WithoutAClientTheAccessIsDecidedOnTheStateFound) {
  alice_locks(1);
  const Access decided = access(context_, kBob);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  EXPECT_EQ(decided.block, 1);
  EXPECT_EQ(count_lines("err  | ReportLockIntentionToUM failed: 0xC0000225"), 1u);
  SMBClientReleaseDataToReport(decided.report);
}

TEST_F(SmbNegotiationTest, NothingIsAskedAbovePassiveLevel) {
  alice_locks(1);
  quillon();
  for (KIRQL level : {KIRQL{APC_LEVEL}, KIRQL{DISPATCH_LEVEL}}) {
    KIRQL previous;
    KeRaiseIrql(level, &previous);
    const Access decided = access(context_, kBob);
    KeLowerIrql(previous);
    ASSERT_EQ(decided.status, STATUS_SUCCESS);
    EXPECT_EQ(decided.block, 1);
    EXPECT_NE(decided.report, nullptr);
    SMBClientReleaseDataToReport(decided.report);
  }
  EXPECT_TRUE(quillon().messages().empty());
  EXPECT_EQ(count_lines("dbg  | SMBClientOnAccess: Lock updating required, ChangeOwner=1 CanContactToUM=0"), 2u);
  EXPECT_EQ(count_lines("dbg  | SMBClientOnAccess: Checking access with mutex acquired"), 0u);
}

// While one access negotiates, the others wait for its outcome, even those that would not ask
// themselves (the update-pending flag), and decide on the state the client left.
TEST_F(SmbNegotiationTest, AnAccessDuringANegotiationWaitsAndDecidesOnTheNewState) {
  Outcome bob_outcome;
  auto bob = bob_negotiates(&bob_outcome);
  ASSERT_EQ(quillon().held_count(), 1u);
  EXPECT_EQ(state_of(context_).update_pending, 1);

  // Alice, the owner, would pass without asking: she waits all the same.
  Outcome alice_outcome;
  auto alice = access_in_background(kAlice, &alice_outcome);
  run_until_idle();
  EXPECT_FALSE(alice->finished());

  // The client moves the lock to Bob, who is active, then answers.
  ASSERT_EQ(SMBClientLockAccess(kServer, &kBob, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(SMBClientUpdateLastAccess(context_, &kBob), STATUS_SUCCESS);
  release_negotiation();
  bob->join();
  alice->join();
  EXPECT_EQ(bob_outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(bob_outcome.block, 0);
  EXPECT_EQ(alice_outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(alice_outcome.block, 1) << "decided on Bob's lock";
  EXPECT_EQ(intentions().size(), 1u) << "Alice's second check found nothing to ask";
  EXPECT_EQ(state_of(context_).update_pending, 0);
}

// An access at APC_LEVEL waits for a negotiation in progress too, but never asks itself; one at
// DISPATCH_LEVEL decides at once on what it finds.
TEST_F(SmbNegotiationTest, RaisedAccessesDuringANegotiationNeverAsk) {
  auto bob = bob_negotiates();
  ASSERT_EQ(quillon().held_count(), 1u);

  KIRQL previous;
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  const Access at_dispatch = access(context_, kCarol);
  KeLowerIrql(previous);
  EXPECT_EQ(at_dispatch.status, STATUS_SUCCESS);
  EXPECT_EQ(at_dispatch.block, 1);
  SMBClientReleaseDataToReport(at_dispatch.report);

  Outcome carol_outcome;
  auto carol = access_in_background(kCarol, &carol_outcome, SMBCLIENT_USER_MODE, APC_LEVEL);
  run_until_idle();
  EXPECT_FALSE(carol->finished());
  release_negotiation();
  bob->join();
  carol->join();
  EXPECT_EQ(carol_outcome.block, 1);
  EXPECT_EQ(intentions().size(), 1u) << "only Bob's, at PASSIVE_LEVEL";
  EXPECT_EQ(count_lines_containing("Checking access with mutex acquired"), 2u);
}

// A user-mode access waits alertably: alerted, it decides on its first check without the mutex.
TEST_F(SmbNegotiationTest, AnAlertedWaitDecidesOnTheFirstCheck) {
  auto bob = bob_negotiates();
  ASSERT_EQ(quillon().held_count(), 1u);
  testing_support::TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  Outcome alice_outcome;
  auto alice = access_in_process(process.get(), kAlice, SMBCLIENT_USER_MODE, &alice_outcome);
  run_until_idle();
  EXPECT_FALSE(alice->finished());
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  alice->join();
  EXPECT_EQ(alice_outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(alice_outcome.block, 0) << "the owner on the first check";
  EXPECT_EQ(count_lines_containing("Checking access with mutex acquired"), 1u) << "Bob's alone";
  release_negotiation();
  bob->join();
}

// A kernel-mode access is not alertable: the alert does not end its wait.
TEST_F(SmbNegotiationTest, AKernelModeWaitIsNotEndedByAnAlert) {
  auto bob = bob_negotiates();
  testing_support::TestProcess process(km::control::ProcessSpec{});
  ASSERT_NE(process.get(), nullptr);
  Outcome alice_outcome;
  auto alice = access_in_process(process.get(), kAlice, SMBCLIENT_KERNEL_MODE, &alice_outcome);
  run_until_idle();
  ASSERT_TRUE(km::control::alert_thread(process.get(), 0));
  run_until_idle();
  EXPECT_FALSE(alice->finished());
  release_negotiation();
  bob->join();
  alice->join();
  EXPECT_EQ(alice_outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(count_lines_containing("Checking access with mutex acquired"), 2u);
}

TEST_F(SmbNegotiationTest, AFailedLogonSessionQueryGivesNoBlockDecision) {
  alice_locks(0);
  logon_query_double::fail_after(1);  // the owner's record is found, the accessing session's query fails
  const Access decided = access(context_, kBob);
  EXPECT_EQ(decided.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(decided.block, 0xEE);
  EXPECT_EQ(decided.report, nullptr);
  EXPECT_EQ(count_lines("err  | LogonSession_QueryInfo failed: 0xC0000001"), 1u);
  EXPECT_EQ(count_lines("err  | IntCheckIsAccessAllowed failed: 0xC0000001"), 1u);
}

// A check that fails after the intention returns the failure with the mutex given back.
TEST_F(SmbNegotiationTest, ACheckFailingWithTheMutexHeldGivesTheMutexBack) {
  alice_locks(1);
  quillon();
  logon_query_double::fail_after(4);  // the first two checks query twice each; the third fails
  const Access decided = access(context_, kBob);
  EXPECT_EQ(decided.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(decided.block, 0xEE);
  EXPECT_EQ(intentions().size(), 1u);
  EXPECT_EQ(state_of(context_).update_pending, 0);
  EXPECT_EQ(KeReadStateMutex(&context_->mutex), 1) << "free";

  logon_query_double::answer_all();
  const Access next = access(context_, kBob);
  EXPECT_EQ(next.status, STATUS_SUCCESS);
  EXPECT_EQ(next.block, 1);
  SMBClientReleaseDataToReport(next.report);
}

TEST_F(SmbNegotiationTest, DataToReportThatCannotBeAllocatedFailsTheAccess) {
  alice_locks(0);
  km::control::fail_nth_allocation(km::pool_tag("tAsc"), 1);
  const Access decided = access(context_, kBob);
  EXPECT_EQ(decided.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(decided.block, 0xEE);
  EXPECT_EQ(count_lines("err  | IntCheckIsAccessAllowed failed: 0xC000009A"), 1u);
}

TEST_F(SmbNegotiationTest, TheReportHoldsBothSessionsAndTheirRecords) {
  alice_locks(0);
  const Access decided = access(context_, kBob);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  ASSERT_EQ(decided.block, 1);
  ASSERT_NE(decided.report, nullptr);
  EXPECT_EQ(decided.report->owner, kAlice);
  EXPECT_EQ(decided.report->accessing, kBob);
  ASSERT_NE(decided.report->owner_info, nullptr);
  ASSERT_NE(decided.report->accessing_info, nullptr);
  EXPECT_EQ(std::u16string(decided.report->owner_info->user_name.Buffer), u"alice");
  EXPECT_EQ(std::u16string(decided.report->accessing_info->user_name.Buffer), u"bob");
  // The records stay the report's even when their entries go.
  ASSERT_EQ(LogonSession_ClearAll(), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(decided.report->owner_info->user_name.Buffer), u"alice");
  SMBClientReleaseDataToReport(decided.report);
  SMBClientReleaseDataToReport(nullptr);
}

TEST_F(SmbNegotiationTest, ABlockWithoutAReportAskedForLeavesNothing) {
  alice_locks(0);
  UCHAR block = 0xEE;
  EXPECT_EQ(SMBClientOnAccess(context_, &kBob, SMBCLIENT_USER_MODE, &block, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(block, 1);
}

TEST_F(SmbNegotiationTest, AnAccessRefusesBadArguments) {
  UCHAR block = 0xEE;
  SMBClientDataToReport* report = nullptr;
  EXPECT_EQ(SMBClientOnAccess(nullptr, &kBob, SMBCLIENT_USER_MODE, &block, &report), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SMBClientOnAccess(context_, nullptr, SMBCLIENT_USER_MODE, &block, &report), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SMBClientOnAccess(context_, &kBob, SMBCLIENT_USER_MODE, nullptr, &report), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(SMBClientOnAccess(context_, &kBob, 2, &block, &report), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(block, 0xEE);
}

// A context removed meanwhile is replaced by the current context of its server.
TEST_F(SmbNegotiationTest, ARemovedContextIsReplacedByTheCurrentOne) {
  SMBClientRemoveAllLocks();
  ASSERT_FALSE(state_of(context_).listed);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  const Access decided = access(context_, kBob);
  ASSERT_EQ(decided.status, STATUS_SUCCESS);
  EXPECT_EQ(decided.block, 1) << "decided on the current context's lock";
  EXPECT_EQ(count_lines_containing("| warn | Removed lock context ("), 1u);
  EXPECT_EQ(context_count(), 1);
  SMBClientReleaseDataToReport(decided.report);
}

}  // namespace
