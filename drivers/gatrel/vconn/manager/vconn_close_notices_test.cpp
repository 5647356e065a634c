/*
 * Checks what closing a vconn sends and audits, once never established and once established. The
 * close notice must come at once. The removed notice must come only after the pending removal,
 * which the test reaches by advancing the clock 8 s. The "Connection established" and "Connection
 * closed" audit lines must appear once each, and only for the established case.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vconn_decision_test_support.h"

namespace {

using namespace vconn_decision_testing;
using platform::seconds;

class VconnCloseNoticesTest : public VconnDecisionTest {
 protected:
  // The codes of the vconn's notices that reached user mode, in order.
  std::vector<ULONG> notice_codes_of(ULONG64 cookie) {
    std::vector<ULONG> codes;
    for (const ReceivedMessage& message : notices()) {
      if (notice_serial(message) == cookie) codes.push_back(message.type);
    }
    return codes;
  }
};

struct CloseCase {
  const char* why;
  bool established;
  std::vector<ULONG> codes;
  size_t audit_pairs;  // "Connection established" and "Connection closed"
};

TEST_F(VconnCloseNoticesTest, AClosedVconnIsAnnouncedClosedThenRemovedAndAuditedClosedOnlyWhenItWasEstablished) {
  // The single rule allows every connection and carries the report flag, so an established vconn
  // gets its established and closed audit lines.
  publish(sd87::writer::ContainerBuilder().add(connection_rule(true, true)));
  const CloseCase cases[] = {
      {"never established", false, {kVconnNoticeNew, kVconnNoticeClosed, kVconnNoticeRemoved}, 0},
      {"established", true, {kVconnNoticeNew, kVconnNoticeEstablished, kVconnNoticeClosed, kVconnNoticeRemoved}, 1},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.why);
    // The audit file keeps growing across cases, so each case counts only the lines added after
    // these baselines.
    const size_t established_before = audit_lines_with({"Connection established"}).size();
    const size_t closed_before = audit_lines_with({"Connection closed"}).size();
    FakeControl control;
    ULONG64 cookie = 0;
    ULONG status_word = 0;
    ASSERT_EQ(create_waiting(kLocal, kRemote, kVconnOutbound, 0, control, &cookie, &status_word, nullptr),
              STATUS_SUCCESS);
    if (c.established) VconnNotifyConnectionEstablished(cookie);
    run_until_idle();
    VconnCloseConnection(cookie);
    run_until_idle();
    // Before the clock moves, the vconn is still pending removal, so the closed notice is the
    // newest one.
    EXPECT_EQ(notice_codes_of(cookie).back(), kVconnNoticeClosed);

    // Eight seconds passes the 5 s pending removal, which brings the removed notice that ends each
    // expected sequence.
    advance(seconds(8));
    EXPECT_EQ(notice_codes_of(cookie), c.codes);
    EXPECT_EQ(audit_lines_with({"Connection established"}).size() - established_before, c.audit_pairs);
    EXPECT_EQ(audit_lines_with({"Connection closed"}).size() - closed_before, c.audit_pairs);
  }
}

}  // namespace
