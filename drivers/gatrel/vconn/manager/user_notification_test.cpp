// SendUserNotification: where a notice is sent from and whether its caller waits, what the notice
// carries, and the pending-notification count that each counted notice lowers exactly once.

#include <gtest/gtest.h>

#include "common/objects.h"
#include "km/control/pool.h"
#include "km/interlocked.h"
#include "km/thread.h"
#include "vconn_decision_test_support.h"

namespace {

using namespace vconn_decision_testing;

// The remote whose authentication rule says "required" (without asking for an association).
const NetAddr kAuthRemote = ipv4(10, 0, 0, 9, 443);
// A remote that the rule of SetUp does not match, so no authentication is required for it and wait
// mode 1 does not ask for a reply.
const NetAddr kPlainRemote = ipv4(10, 0, 0, 7, 443);

// Where the wait flag sits in the raw bytes component 1 received, so each row can read what the
// sender set without copying the whole message.
constexpr size_t kWaitByte = offsetof(VconnUserNotification, wait);

class SendUserNotificationTest : public VconnDecisionTest {
 protected:
  void SetUp() override {
    VconnDecisionTest::SetUp();
    sd87::writer::AuthBlock first;
    first.bytes[0] = 0xA1;
    first.value = 0x1234;
    sd87::writer::AuthBlock second;
    second.bytes[15] = 0xB2;
    second.value = 0x5678;
    publish(sd87::writer::ContainerBuilder().add(sd87::writer::AuthRuleRecord()
                                                     .service(u"NDIS_Auth")
                                                     .first(ConditionBuilder::exact("10.0.0.9"))
                                                     .second(ConditionBuilder::any())
                                                     .required(1)
                                                     .first_block(first)
                                                     .second_block(second)));
  }

  // A vconn that no notice has been sent for yet; the caller holds the returned reference.
  static VconnObj* fresh_vconn(const NetAddr& remote) { return create_from_record(kLocal, remote, kVconnOutbound, 0); }

  // The notices of one vconn.
  std::vector<ReceivedMessage> notices_of(const VconnObj* vconn) {
    // All vconns' notices go into one list; matching the serial the notice carries against the
    // vconn's keeps only this vconn's.
    std::vector<ReceivedMessage> found;
    for (const ReceivedMessage& message : notices()) {
      if (notice_serial(message) == vconn->serial) found.push_back(message);
    }
    return found;
  }
};

// One row: who calls, the code and wait mode it asks for, the counts set before the call, and what
// must come out: the status word, the code as received, the byte at kWaitByte and whether a work
// item is handed back.
struct StatusCase {
  const char* why;
  Caller caller;
  ULONG code;
  ULONG wait_mode;
  LONG pending;  // the count with this notice's raise in it, so never 0
  LONG queued;
  const NetAddr* remote;
  ULONG status_word;
  ULONG sent_code;
  UCHAR wait_flag;
  bool async_item;
};

TEST_F(SendUserNotificationTest, TheStatusWordFollowsTheCallersThreadIrqlWaitModeAndPendingCount) {
  // The TestThread rows rely on this thread not being a system thread, so they take the path of a
  // caller that may block and waits for a work item.
  ASSERT_FALSE(PsIsSystemThread(PsGetCurrentThread())) << "the test's thread stands for a thread that may block";
  // Rows expecting 0x14 are exactly those with wait flag 0 and no item, and 0x1A goes with a
  // kVconnNoticeNewWithReply that is sent with wait flag 1. A reply request is turned into
  // kVconnNoticeNew for wait mode 0 even at kAuthRemote, and for wait mode 1 at kPlainRemote.
  const StatusCase cases[] = {
      {"a system thread with nothing pending sends itself and waits for the handling", Caller::SystemThread,
       kVconnNoticeEstablished, 1, 1, 0, &kPlainRemote, 0x12, kVconnNoticeEstablished, 1, false},
      {"a second pending notice is queued", Caller::SystemThread, kVconnNoticeEstablished, 1, 2, 0, &kPlainRemote, 0x14,
       kVconnNoticeEstablished, 0, false},
      {"a queued work item of the vconn queues the next one", Caller::SystemThread, kVconnNoticeEstablished, 1, 1, 1,
       &kPlainRemote, 0x14, kVconnNoticeEstablished, 0, false},
      {"a thread that may block waits for the work item", Caller::TestThread, kVconnNoticeEstablished, 1, 1, 0,
       &kPlainRemote, 0x12, kVconnNoticeEstablished, 1, false},
      {"also with another notice pending", Caller::TestThread, kVconnNoticeEstablished, 1, 2, 0, &kPlainRemote, 0x12,
       kVconnNoticeEstablished, 1, false},
      {"above PASSIVE_LEVEL it is queued", Caller::Dispatch, kVconnNoticeEstablished, 1, 1, 0, &kPlainRemote, 0x14,
       kVconnNoticeEstablished, 0, false},
      {"wait mode 2 asks for a reply", Caller::SystemThread, kVconnNoticeNewWithReply, 2, 1, 0, &kPlainRemote, 0x1A,
       kVconnNoticeNewWithReply, 1, false},
      {"and the waiting thread has it evaluated", Caller::TestThread, kVconnNoticeNewWithReply, 2, 1, 0, &kPlainRemote,
       0x1A, kVconnNoticeNewWithReply, 1, false},
      {"queued with a reply to come, the work item is handed out", Caller::Dispatch, kVconnNoticeNewWithReply, 2, 1, 0,
       &kPlainRemote, 0x0C, kVconnNoticeNewWithReply, 0, true},
      {"wait mode 0 never asks", Caller::SystemThread, kVconnNoticeNewWithReply, 0, 1, 0, &kAuthRemote, 0x12,
       kVconnNoticeNew, 1, false},
      {"wait mode 1 asks only when authentication is required", Caller::SystemThread, kVconnNoticeNewWithReply, 1, 1, 0,
       &kPlainRemote, 0x12, kVconnNoticeNew, 1, false},
      {"as it is here", Caller::SystemThread, kVconnNoticeNewWithReply, 1, 1, 0, &kAuthRemote, 0x1A,
       kVconnNoticeNewWithReply, 1, false},
      {"a removal is never waited for", Caller::TestThread, kVconnNoticeRemoved, 1, 1, 0, &kPlainRemote, 0x14,
       kVconnNoticeRemoved, 0, false},
      {"nor sent from the calling thread", Caller::SystemThread, kVconnNoticeRemoved, 1, 1, 0, &kPlainRemote, 0x14,
       kVconnNoticeRemoved, 0, false},
      {"a close notice is sent like the others", Caller::SystemThread, kVconnNoticeClosed, 1, 1, 0, &kPlainRemote, 0x12,
       kVconnNoticeClosed, 1, false},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(std::string(c.why) + ", from " + caller_name(c.caller));
    VconnObj* vconn = fresh_vconn(*c.remote);
    ASSERT_NE(vconn, nullptr);
    // The counts are set directly to stand for the state the caller found; pending already
    // includes this notice's raise, so it starts at 1 or more.
    InterlockedExchange(&vconn->pending_notifications, c.pending);
    InterlockedExchange(&vconn->queued_work_items, c.queued);

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // 0xEE is a value no row expects, so every row proves the status word was written.
    ULONG status_word = 0xEE;
    ThreadPoolWorkItem* item = nullptr;
    // run_as puts the call on the row's kind of thread or IRQL.
    run_as(c.caller, [&] {
      status = SendUserNotification(c.code, vconn, VconnNotificationDone, c.wait_mode, &status_word, &item);
    });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(status_word, c.status_word);
    EXPECT_EQ(item != nullptr, c.async_item);
    // This is called for every row, also the rows where no item was handed back.
    WaitForVconnAsyncNotifyResult(item);
    obj_release(item);
    // Queued rows have only sent once the pool has run their work items, so the checks below come
    // after the pool is drained.
    run_until_idle();

    const std::vector<ReceivedMessage> sent = notices_of(vconn);
    // Exactly one notice per row: neither the direct send nor the work item sends it a second
    // time.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, c.sent_code);
    EXPECT_EQ(sent[0].request_code, KMTOUM_CODE_SEND_ASYNC);
    // A kVconnNoticeNewWithReply message is 138 bytes and asks for a 22-byte answer; every other
    // code is 97 bytes and asks for none.
    EXPECT_EQ(sent[0].bytes.size(), c.sent_code == kVconnNoticeNewWithReply ? 138u : 97u);
    EXPECT_EQ(sent[0].response_size, c.sent_code == kVconnNoticeNewWithReply ? 22u : 0u);
    EXPECT_EQ(sent[0].bytes[kWaitByte], c.wait_flag);
    // Lowered exactly once whatever the path: the row with pending 2 ends at 1, and every other
    // row ends at 0.
    EXPECT_EQ(ReadAcquire(&vconn->pending_notifications), c.pending - 1) << "lowered once";
    // The sender's own work item leaves no trace in the count: the row that started with 1 still
    // reads 1 after the pool drained.
    EXPECT_EQ(ReadAcquire(&vconn->queued_work_items), c.queued);
    // The 1 set above stands for no real item, so it is cleared before the vconn is closed.
    InterlockedExchange(&vconn->queued_work_items, 0);
    close_record(&vconn);
  }
}

TEST_F(SendUserNotificationTest, TheNoticeCarriesTheConnectionAndWhatTheAuthenticationRuleAnswered) {
  FakeControl control;
  // UDP on both sides, with the remote that the rule of SetUp matches, so authentication is
  // required and the notice keeps its reply request.
  const NetAddr local = ipv4(192, 0, 2, 10, 50000, kIpProtocolUdp);
  const NetAddr remote = ipv4(10, 0, 0, 9, 53, kIpProtocolUdp);
  ULONG64 cookie = 0;
  ULONG status_word = 0;
  // A background thread is a passive thread that may block, so the creator waits for the answer;
  // this is why the status word is 0x1A.
  testing_support::BackgroundThread thread([&] {
    EXPECT_EQ(create_waiting(local, remote, kVconnOutbound, kVconnWaitNormal, control, &cookie, &status_word, nullptr),
              STATUS_SUCCESS);
  });
  thread.join();
  EXPECT_EQ(status_word, 0x1Au);
  const std::vector<ReceivedMessage> sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<UCHAR>& bytes = sent[0].bytes;
  VconnUserNotification notice;
  ASSERT_EQ(bytes.size(), sizeof(notice));
  // The received bytes are exactly one message, so they can be copied into the struct and checked
  // field by field.
  std::memcpy(&notice, bytes.data(), sizeof(notice));

  EXPECT_EQ(ULONG{notice.header.size}, 138u);
  EXPECT_EQ(ULONG{notice.header.type}, kVconnNoticeNewWithReply);
  ULONG64 number = 0;
  std::memcpy(&number, notice.header.zero, sizeof(number));
  // The same eight bytes that VconnMessageNumber reads.
  EXPECT_EQ(number, sent[0].number) << "component 1 numbers it in bytes 8-15";
  EXPECT_EQ(UCHAR{notice.protocol}, kIpProtocolUdp);
  EXPECT_EQ(ULONG{notice.kind}, 0u);
  EXPECT_EQ(ULONG{notice.direction}, kVconnOutbound);
  EXPECT_EQ(std::memcmp(&notice.local, &local, sizeof(NetAddr)), 0);
  EXPECT_EQ(std::memcmp(&notice.remote, &remote, sizeof(NetAddr)), 0);
  const ConnClientInfo expected_client = client(4242);
  EXPECT_EQ(std::memcmp(&notice.client, &expected_client, sizeof(ConnClientInfo)), 0);
  EXPECT_EQ(ULONG64{notice.serial}, cookie);
  EXPECT_EQ(UCHAR{notice.wait}, 1);
  EXPECT_EQ(UCHAR{notice.auth_required}, 1);
  // The two blocks carry the markers set in SetUp, so they come from the rule's answer and not
  // from zeroed memory.
  EXPECT_EQ(UCHAR{notice.auth_blocks[0].bytes[0]}, 0xA1);
  EXPECT_EQ(USHORT{notice.auth_blocks[0].value}, 0x1234);
  EXPECT_EQ(UCHAR{notice.auth_blocks[1].bytes[15]}, 0xB2);
  EXPECT_EQ(USHORT{notice.auth_blocks[1].value}, 0x5678);
  EXPECT_EQ(ULONG{notice.auth_flags}, 0u);
  VconnCloseConnection(cookie);
}

TEST_F(SendUserNotificationTest, AVconnCreatedEstablishedIsAnnouncedNewThenEstablished) {
  const ConnClientInfo info = client(7);
  // Created already established and with wait mode 0, so the notice of the new connection asks for
  // no reply and the established notice follows it.
  const VconnCreateParams params = {
      .field_mask = kVconnAllFields,
      .protocol = kIpProtocolTcp,
      .local = &kLocal,
      .remote = &kPlainRemote,
      .direction = kVconnOutbound,
      .state = kVconnStateEstablished,
      .kind = 0,
      .client = &info,
      .user_context = 0,
      .get_control = nullptr,
      .get_control_context = nullptr,
      .control = lasting_control().control(),
      .wait_mode = 0,
  };
  VconnObj* vconn = nullptr;
  ASSERT_EQ(CreateVconnConnection(&params, &vconn), STATUS_SUCCESS);
  ULONG status_word = 0;
  run_as(Caller::SystemThread,
         [&] { EXPECT_EQ(VconnNotifyNewConnection(vconn, 0, &status_word, nullptr), STATUS_SUCCESS); });
  // The two notices may only be out after the pool has drained, so their order and the count are
  // checked after it.
  run_until_idle();
  const std::vector<ReceivedMessage> sent = notices_of(vconn);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, kVconnNoticeNew);
  EXPECT_EQ(sent[1].type, kVconnNoticeEstablished);
  EXPECT_EQ(ReadAcquire(&vconn->pending_notifications), 0);

  // A second announcement of the same vconn sends nothing, yet still writes a nonzero status word.
  run_as(Caller::SystemThread,
         [&] { EXPECT_EQ(VconnNotifyNewConnection(vconn, 0, &status_word, nullptr), STATUS_SUCCESS); });
  EXPECT_EQ(status_word, 1u) << "nothing is sent twice, and the status word is never 0";
  EXPECT_EQ(notices_of(vconn).size(), 2u);
  close_record(&vconn);
}

TEST_F(SendUserNotificationTest, RefusedCallsLowerTheCountTheyWereGiven) {
  VconnObj* vconn = fresh_vconn(kPlainRemote);
  ASSERT_NE(vconn, nullptr);
  // Codes SendUserNotification refuses; each row still finds the count at 1, and the refusal must
  // lower it to 0.
  const struct {
    const char* why;
    ULONG code;
    NTSTATUS status;
  } cases[] = {
      {"only the requestable codes", kVconnNoticeNew, STATUS_NOT_IMPLEMENTED},
      {"a code of another kind", 0x2000005, STATUS_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    InterlockedExchange(&vconn->pending_notifications, 1);
    // 0xEE must be overwritten by 0 on a refusal.
    ULONG status_word = 0xEE;
    EXPECT_EQ(SendUserNotification(c.code, vconn, VconnNotificationDone, 1, &status_word, nullptr), c.status);
    EXPECT_EQ(status_word, 0u);
    EXPECT_EQ(ReadAcquire(&vconn->pending_notifications), 0);
  }
  // A null vconn is refused before anything is counted or sent, and the status word pointer may be
  // null here.
  EXPECT_EQ(SendUserNotification(kVconnNoticeClosed, nullptr, VconnNotificationDone, 1, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  // No row of this test reached component 1.
  EXPECT_TRUE(notices().empty());
  close_record(&vconn);
}

// Failures injected on the way of a counted notice, from the caller that meets them.
struct FailureCase {
  // A failure to inject before the call, who meets it, the status SendUserNotification must return
  // and how many new lines of `line` the log must show.
  const char* why;
  Caller caller;
  std::function<void()> inject;
  NTSTATUS status;
  size_t log_lines;  // of `line`
  const char* line;
};

// The status is STATUS_SUCCESS when component 1 is missing or the send fails, because those
// failures are only logged; the pool stopped and the failed allocations of "tcun" and "tbtw" come
// back as the call's status.
TEST_F(SendUserNotificationTest, UnderInjectedFailuresThePendingCountIsLoweredExactlyOnce) {
  const FailureCase cases[] = {
      {"the pool stopped, at DISPATCH_LEVEL", Caller::Dispatch,
       [] { SetThreadPoolAcceptingWork(&stpUserNotify, FALSE); }, STATUS_DEVICE_REMOVED, 0, ""},
      {"the pool stopped, on a thread that would wait", Caller::TestThread,
       [] { SetThreadPoolAcceptingWork(&stpUserNotify, FALSE); }, STATUS_DEVICE_REMOVED, 0, ""},
      {"no notification object", Caller::SystemThread,
       [] { km::control::fail_nth_allocation(km::pool_tag("tcun"), 1); }, STATUS_INSUFFICIENT_RESOURCES, 0, ""},
      {"no work item", Caller::Dispatch, [] { km::control::fail_nth_allocation(km::pool_tag("tbtw"), 1); },
       STATUS_INSUFFICIENT_RESOURCES, 0, ""},
      {"component 1 missing, sent directly", Caller::SystemThread,
       [this] { EXPECT_EQ(quillon().uninstall(), STATUS_SUCCESS); }, STATUS_SUCCESS, 1,
       "Component_Singleton_Get_User_Control failed: 0xC0000225"},
      {"component 1 missing, from a work item", Caller::Dispatch,
       [this] { EXPECT_EQ(quillon().uninstall(), STATUS_SUCCESS); }, STATUS_SUCCESS, 1,
       "Component_Singleton_Get_User_Control failed: 0xC0000225"},
      {"the send failing", Caller::TestThread,
       [this] { quillon().script(kVconnNoticeEstablished, Answer::failure(STATUS_INSUFFICIENT_RESOURCES)); },
       STATUS_SUCCESS, 1, "KmToUmGetClientResponseAsync failed: 0xC000009A"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.why);
    c.inject();
    VconnObj* vconn = fresh_vconn(kPlainRemote);
    ASSERT_NE(vconn, nullptr);
    InterlockedExchange(&vconn->pending_notifications, 1);
    // Log lines pile up across rows, so only the lines added by this row are counted.
    const size_t lines_before = c.log_lines != 0 ? count_lines(c.line) : 0;
    NTSTATUS status = STATUS_PENDING;
    run_as(c.caller, [&] {
      status = SendUserNotification(kVconnNoticeEstablished, vconn, VconnNotificationDone, 1, nullptr, nullptr);
    });
    run_until_idle();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ReadAcquire(&vconn->pending_notifications), 0);
    // Nothing stays queued after a failure: a work item that could not be made or run leaves the
    // count at 0.
    EXPECT_EQ(ReadAcquire(&vconn->queued_work_items), 0);
    if (c.log_lines != 0) {
      EXPECT_EQ(count_lines(c.line) - lines_before, c.log_lines);
    }

    // Each row's injection is undone before the next row, whichever part of it took effect.
    SetThreadPoolAcceptingWork(&stpUserNotify, TRUE);
    km::control::reset_pool_failures();
    if (!quillon().installed()) {
      EXPECT_EQ(quillon().install(), STATUS_SUCCESS);
    }
    close_record(&vconn);
  }
}

}  // namespace
