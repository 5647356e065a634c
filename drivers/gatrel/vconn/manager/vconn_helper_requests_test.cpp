// The VConnHelper component's requests over the real manager: the enumeration into the caller's
// buffer or the driver's, its freeing, the disconnect by cookie, the status snapshot and the codes
// the dispatch refuses; and an enumeration while vconns come and go on other threads.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "sd87/stream_rule_writer.h"
#include "testing/common/system_threads.h"
#include "trafficflt/ff_proxy_component.h"
#include "vconn_manager_test_support.h"

namespace {

using namespace vconn_manager_testing;

// Records every opened cookie and its fake transport control so that TearDown can close each vconn
// the test opened.
class VconnHelperRequestsTest : public VconnManagerTest {
 protected:
  void TearDown() override {
    // Closes every opened vconn and drains pending work. It then resets the detection counter so
    // that the snapshot test's count of 1 does not leak into later tests.
    for (ULONG64 cookie : cookies_) VconnCloseConnection(cookie);
    run_until_idle();
    ff_signature_detection_count_reset();
    VconnManagerTest::TearDown();
  }

  // A live TCP vconn of the transport with client process `pid`.
  ULONG64 open(UCHAR last, ULONG direction = kVconnOutbound, ULONG pid = 4242) {
    // The control is kept behind a unique_ptr, so its address stays fixed as the vector grows
    // while the vconn still refers to it.
    controls_.push_back(std::make_unique<FakeControl>());
    const ULONG64 cookie = create(ipv4(192, 0, 2, last, 40000), ipv4(198, 51, 100, 7, 443), direction, pid,
                                  *controls_.back());
    cookies_.push_back(cookie);
    return cookie;
  }
  FakeControl& control(size_t index) { return *controls_[index]; }

  // Wraps a code and its arguments into a request and dispatches it with a null driver context.
  static NTSTATUS dispatch(ULONG code, PVOID arguments) {
    VConnHelperRequest request = {code, arguments};
    return VconnHelperDispatchRequest(nullptr, &request);
  }

 private:
  std::vector<std::unique_ptr<FakeControl>> controls_;
  std::vector<ULONG64> cookies_;
};

TEST_F(VconnHelperRequestsTest, AnEnumerationWithoutBufferOrVconnsGivesNothing) {
  // result is preset to a non-null dummy and written and counted to 9, so the test shows the call
  // resets all three. With no vconns, nothing is allocated.
  VConnHelperEnumRequest request = {nullptr, 0, reinterpret_cast<VConnHelperConnEntry*>(1), 9, 9};
  ASSERT_EQ(dispatch(kVConnHelperEnumConnections, &request), STATUS_SUCCESS);
  EXPECT_EQ(request.result, nullptr);
  EXPECT_EQ(request.written, 0u);
  EXPECT_EQ(request.counted, 0u);
}

TEST_F(VconnHelperRequestsTest, ACallersBufferTakesWhatFitsAndEveryVconnIsCounted) {
  // Five vconns against a capacity of 2 in a 3-entry array, so the third slot shows whether
  // anything was written past the capacity.
  for (UCHAR i = 1; i <= 5; ++i) open(i);
  VConnHelperConnEntry entries[3];
  // The 0xAB fill makes any byte the enumeration did not write visible.
  std::memset(entries, 0xAB, sizeof(entries));
  VConnHelperEnumRequest request = {entries, 2, nullptr, 0, 0};
  ASSERT_EQ(dispatch(kVConnHelperEnumConnections, &request), STATUS_SUCCESS);
  EXPECT_EQ(request.result, entries);
  EXPECT_EQ(request.written, 2u);
  EXPECT_EQ(request.counted, 5u);
  for (int i = 0; i < 2; ++i) {
    // Every vconn opened through open() has a client, so the session bit is expected.
    EXPECT_EQ(ULONG{entries[i].valid_mask}, kVConnHelperEntryFields | kVConnHelperEntrySession);
    // The reserved bytes stay as the caller left them.
    for (UCHAR byte : entries[i].reserved) EXPECT_EQ(byte, 0xAB);
  }
  // Newest first; the third entry is untouched.
  EXPECT_EQ(entries[0].local.address[0], 5);
  EXPECT_EQ(entries[1].local.address[0], 4);
  // The third slot still holds the fill pattern, so no entry was written beyond the capacity of 2.
  EXPECT_EQ(ULONG{entries[2].valid_mask}, 0xABABABABu);
}

TEST_F(VconnHelperRequestsTest, TheDriversBufferHoldsEveryVconnAndIsFreedByItsRequest) {
  // Two vconns: an inbound TCP one with a client, and an outbound UDP one created from a record
  // without a client.
  const ULONG64 cookie = open(1, kVconnInbound);
  const NetAddr local = ipv4(192, 0, 2, 2, 40000, kIpProtocolUdp);
  const NetAddr remote = ipv4(198, 51, 100, 7, 53, kIpProtocolUdp);
  VconnObj* without_client = create_from_record(local, remote, kVconnOutbound);
  ASSERT_NE(without_client, nullptr);

  // A null buffer with zero capacity asks the driver to allocate the entries.
  VConnHelperEnumRequest request = {nullptr, 0, nullptr, 0, 0};
  ASSERT_EQ(dispatch(kVConnHelperEnumConnections, &request), STATUS_SUCCESS);
  ASSERT_NE(request.result, nullptr);
  EXPECT_EQ(request.written, 2u);
  EXPECT_EQ(request.counted, 2u);
  // Slot 0 holds the vconn created later, matching the newest-first order of the previous test.
  const VConnHelperConnEntry& bare = request.result[0];
  EXPECT_EQ(ULONG{bare.valid_mask}, kVConnHelperEntryFields);
  EXPECT_EQ(bare.protocol, kIpProtocolUdp);
  EXPECT_EQ(ULONG{bare.direction}, kVconnOutbound);
  EXPECT_EQ(std::memcmp(&bare.local, &local, sizeof(NetAddr)), 0);
  EXPECT_EQ(std::memcmp(&bare.remote, &remote, sizeof(NetAddr)), 0);
  const UCHAR zeros[16] = {};
  // Without a client the session is left zero, and the driver's buffer was zeroed before filling,
  // which leaves the reserved bytes zero.
  EXPECT_EQ(std::memcmp(&bare.session, zeros, sizeof(SessionIdentity)), 0);
  EXPECT_EQ(std::memcmp(bare.reserved, zeros, sizeof(bare.reserved)), 0);
  const VConnHelperConnEntry& full = request.result[1];
  EXPECT_EQ(ULONG{full.valid_mask}, kVConnHelperEntryFields | kVConnHelperEntrySession);
  EXPECT_EQ(ULONG64{full.cookie}, cookie);
  EXPECT_EQ(full.protocol, kIpProtocolTcp);
  EXPECT_EQ(ULONG{full.direction}, kVconnInbound);
  EXPECT_EQ(ULONG{full.state}, 0u);

  // The free request takes the driver's buffer back, and the driver clears the pointer inside the
  // request.
  VConnHelperFreeRequest free_request = {request.result};
  EXPECT_EQ(dispatch(kVConnHelperFreeEnumBuffer, &free_request), STATUS_SUCCESS);
  EXPECT_EQ(free_request.buffer, nullptr);
  // Null records and null buffers free nothing.
  EXPECT_EQ(dispatch(kVConnHelperFreeEnumBuffer, &free_request), STATUS_SUCCESS);
  EXPECT_EQ(dispatch(kVConnHelperFreeEnumBuffer, nullptr), STATUS_SUCCESS);
  // This vconn came from a record, not from open(), so TearDown would not close it.
  close_record(&without_client);
}

TEST_F(VconnHelperRequestsTest, ThePerEntryFormCountsWhatTheRoutineTakes) {
  open(1);
  open(2);
  open(3);
  VConnHelperConnEntry* result = nullptr;
  ULONG64 written = 0;
  ULONG64 counted = 0;
  // Accepts entries whose local.address[0] is odd. Of vconns 1, 2 and 3 it takes 1 and 3, so 2 are
  // counted.
  const auto take_odd = [](const VConnHelperConnEntry* entry, PVOID) -> BOOLEAN {
    return (entry->local.address[0] & 1) != 0 ? TRUE : FALSE;
  };
  ASSERT_EQ(VconnEnumConnections(nullptr, 0, &result, &written, &counted, take_odd, nullptr), STATUS_SUCCESS);
  // The routine form never allocates, so result stays null and written equals the number accepted.
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(counted, 2u);
  // A null result pointer is refused before the lock is taken.
  EXPECT_EQ(VconnEnumConnections(nullptr, 0, nullptr, &written, &counted, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(dispatch(kVConnHelperEnumConnections, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(VconnHelperRequestsTest, ADisconnectReachesTheTransportAndAnUnknownCookieIsLogged) {
  open(1);
  const ULONG64 cookie = open(2);
  VConnHelperDisconnectRequest request = {cookie};
  // Only the control behind the given cookie sees the disconnect; the other vconn's control stays
  // untouched.
  EXPECT_EQ(dispatch(kVConnHelperDisconnect, &request), STATUS_SUCCESS);
  EXPECT_EQ(control(0).disconnects.load(), 0);
  EXPECT_EQ(control(1).disconnects.load(), 1);

  // The transport's failure is returned unchanged and logged once with its status.
  control(1).disconnect_status = STATUS_INVALID_DEVICE_STATE;
  EXPECT_EQ(dispatch(kVConnHelperDisconnect, &request), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(count_lines("VConnControlDisconnect failed: 0xC0000184"), 1u);

  // No vconn has this cookie, so the strong-pointer lookup fails and its failure is both returned
  // and logged.
  request.cookie = cookie + 1000;
  EXPECT_EQ(dispatch(kVConnHelperDisconnect, &request), STATUS_NOT_FOUND);
  EXPECT_EQ(count_lines("VconnGetConnectionStrongPtrByCookie failed: 0xC0000225"), 1u);
}

TEST_F(VconnHelperRequestsTest, TheSnapshotCarriesTheLiveCountAndTheConfigurationsSwitches) {
  open(1);
  open(2);
  // Publishes, as version 1, a policy with all three IDS switches on.
  publish_policy(sd87::writer::CurrentServerPolicyRecord().IDSConfig(sd87::writer::IDSConfigRecord()
                                                                         .signature_intrusion_detection_on(true)
                                                                         .inspection_flags(1)
                                                                         .raw_stream_signatures_on(true)),
                 1);
  ff_signature_detection_count_add();
  VConnHelperStatus status;
  // The 0xEE fill shows which fields the snapshot writes. live_valid is cleared because the
  // snapshot only ORs in its bit, so the result is exactly 1.
  std::memset(&status, 0xEE, sizeof(status));
  status.live_valid = 0;
  ASSERT_EQ(dispatch(kVConnHelperStatusSnapshot, &status), STATUS_SUCCESS);
  EXPECT_EQ(status.live_valid, 1);
  EXPECT_EQ(LONG64{status.live}, 2);
  EXPECT_EQ(status.ids_flags, kVConnHelperIdsValid | kVConnHelperIdsSignatureDetection |
                                  kVConnHelperIdsHttpInspection | kVConnHelperIdsRawStreamSignatures);
  // The policy published above is expected to report zero signatures.
  EXPECT_EQ(ULONG{status.signatures}, 0u);
  EXPECT_EQ(ULONG64{status.detections}, 1u);

  // The IDS block is still present and large enough, since the valid bit is set, but all three
  // switches are now off.
  publish_policy(sd87::writer::CurrentServerPolicyRecord(), 2);
  ASSERT_EQ(dispatch(kVConnHelperStatusSnapshot, &status), STATUS_SUCCESS);
  EXPECT_EQ(status.ids_flags, kVConnHelperIdsValid);
  EXPECT_EQ(dispatch(kVConnHelperStatusSnapshot, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(VconnHelperRequestsTest, AnUnknownCodeIsRefused) {
  // Code 5 is not listed in the dispatch switch.
  EXPECT_EQ(dispatch(5, nullptr), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(VconnHelperDispatchRequest(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

// ---- Enumeration while vconns come and go

constexpr int kChurners = 3;
// Each churner creates and closes this many vconns.
constexpr int kChurnRounds = 40;

// churners_left falls as each churner finishes and ends the enumerator's loop; enumerations counts
// completed enumerations.
struct ChurnShared {
  std::atomic<int> churners_left{kChurners};
  std::atomic<int> enumerations{0};
};

struct ChurnContext {
  ChurnShared* shared;
  int index;  // a churner's, or -1 for the enumerator
  // Each churner owns the controls of its vconns, so every control outlives the vconn that refers
  // to it.
  std::vector<std::unique_ptr<FakeControl>> controls;
};

const NetAddr kChurnRemote = ipv4(198, 51, 100, 9, 443);

VOID churn(ChurnContext* context) {
  for (int round = 0; round < kChurnRounds; ++round) {
    FakeControl& fake = *context->controls.emplace_back(std::make_unique<FakeControl>());
    // The local address varies by churner and the port by round, so no two vconns share an address
    // pair. The client pid gives every vconn a session.
    const NetAddr local = ipv4(192, 0, 2, static_cast<UCHAR>(10 + context->index), static_cast<USHORT>(40000 + round));
    const ConnClientInfo info = client(static_cast<ULONG>(1000 + context->index));
    ULONG64 cookie = 0;
    VconnCreateConnection(kIpProtocolTcp, &local, &kChurnRemote, kVconnOutbound, 0, 0, &info, 0, 0, fake.control(),
                          nullptr, &cookie, nullptr, nullptr);
    // Each vconn is closed right after it is created, so the live set keeps changing under the
    // enumerator.
    VconnCloseConnection(cookie);
  }
  context->shared->churners_left.fetch_sub(1);
}

// Every enumeration is one set: as many entries as counted, each filled, no cookie twice.
VOID enumerate(ChurnContext* context) {
  // A do-while enumerates at least once, even if every churner has already finished.
  do {
    VConnHelperEnumRequest request = {nullptr, 0, nullptr, 0, 0};
    VConnHelperRequest helper = {kVConnHelperEnumConnections, &request};
    EXPECT_EQ(VconnHelperDispatchRequest(nullptr, &helper), STATUS_SUCCESS);
    // The driver sizes its buffer under the same lock as both passes, so every counted vconn must
    // be written.
    EXPECT_EQ(request.written, request.counted);
    std::set<ULONG64> cookies;
    for (ULONG64 i = 0; i < request.written; ++i) {
      // Every churned vconn has a client, so an entry lacking the session bit, such as a zeroed
      // slot, fails this check.
      EXPECT_EQ(ULONG{request.result[i].valid_mask}, kVConnHelperEntryFields | kVConnHelperEntrySession);
      // A repeated cookie would mean the entries came from more than one state of the list.
      EXPECT_TRUE(cookies.insert(ULONG64{request.result[i].cookie}).second);
    }
    VConnHelperFreeRequest free_request = {request.result};
    VConnHelperRequest free_helper = {kVConnHelperFreeEnumBuffer, &free_request};
    EXPECT_EQ(VconnHelperDispatchRequest(nullptr, &free_helper), STATUS_SUCCESS);
    context->shared->enumerations.fetch_add(1);
  } while (context->shared->churners_left.load() > 0);
}

// A negative index marks the enumerator; any other index is a churner.
VOID run_churn(PVOID argument) {
  auto* context = static_cast<ChurnContext*>(argument);
  if (context->index < 0) {
    enumerate(context);
  } else {
    churn(context);
  }
}

class VconnHelperEnumConcurrencyTest : public VconnManagerTest {};

TEST_F(VconnHelperEnumConcurrencyTest, AnEnumerationWhileVconnsComeAndGoSeesOneConsistentSet) {
  ChurnShared shared;
  std::vector<ChurnContext> contexts;
  // All contexts are added before the threads start, so the vector is never resized while the
  // threads hold pointers into it.
  for (int i = 0; i < kChurners; ++i) contexts.push_back({&shared, i, {}});
  contexts.push_back({&shared, -1, {}});
  common_testing::run_system_threads(run_churn, contexts);
  run_until_idle();
  // At least one enumeration must have finished while the churn ran.
  EXPECT_GT(shared.enumerations.load(), 0);
}

}  // namespace
