/*
 * Runs three creator threads and one reader thread at once on system threads. Each creator
 * creates, looks up and closes 40 vconns, all toward one shared remote, each round from its own
 * local port. The reader keeps looking up each creator's latest vconn, first by cookie and then by
 * address pair, until every creator is done. Afterwards the test checks all 120 vconns: none is
 * live, each inspector was closed exactly once and holds no references, each control is back to
 * one reference, and each vconn logged exactly one close step. Eight more seconds must then empty
 * the pending-removal list.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "testing/common/system_threads.h"
#include "vconn_manager_test_support.h"

namespace {

using namespace vconn_manager_testing;
using platform::seconds;

class VconnConcurrencyTest : public VconnManagerTest {};

constexpr int kCreators = 3;
constexpr int kRounds = 40;

struct Shared {
  // Each creator publishes its latest cookie here for the reader, overwriting the previous
  // round's.
  std::atomic<ULONG64> cookies[kCreators] = {};
  // The reader loops until this reaches zero.
  std::atomic<int> creators_left{kCreators};
  std::atomic<int> found_by_cookie{0};
};

struct ThreadContext {
  Shared* shared;
  int index;  // a creator's, or -1 for the reader
  std::vector<ULONG64> created;
  std::vector<std::unique_ptr<FakeControl>> controls;  // kept until the test ends
};

NetAddr local_of(int creator, int round) {
  return ipv4(192, 0, 2, static_cast<UCHAR>(10 + creator), static_cast<USHORT>(40000 + round));
}
const NetAddr kSharedRemote = ipv4(198, 51, 100, 7, 443);

VOID create_and_close(PVOID argument) {
  auto* context = static_cast<ThreadContext*>(argument);
  for (int round = 0; round < kRounds; ++round) {
    FakeControl& control = *context->controls.emplace_back(std::make_unique<FakeControl>());
    const NetAddr local = local_of(context->index, round);
    const ConnClientInfo info = client(static_cast<ULONG>(1000 + context->index));
    ULONG64 cookie = 0;
    // Even rounds are outbound and odd rounds inbound, so both directions meet the shared remote.
    const ULONG direction = round % 2 == 0 ? kVconnOutbound : kVconnInbound;
    VconnCreateConnection(kIpProtocolTcp, &local, &kSharedRemote, direction, 0, 0, &info, 0, 0, control.control(),
                          nullptr, &cookie, nullptr, nullptr);
    context->created.push_back(cookie);
    context->shared->cookies[context->index].store(cookie);
    ULONG found_direction = 0;
    ConnClientInfo found[2];
    // The lookup comes before the close, so the vconn is still on the live lists here.
    EXPECT_EQ(VconnGetConnectionInfoByAddresses(&local, &kSharedRemote, &found_direction, found), STATUS_SUCCESS);
    VconnCloseConnection(cookie);
  }
  context->shared->creators_left.fetch_sub(1);
}

// Looks every creator's latest vconn up, by cookie and by its pair, while they come and go.
VOID look_up(PVOID argument) {
  auto* context = static_cast<ThreadContext*>(argument);
  Shared* shared = context->shared;
  while (shared->creators_left.load() > 0) {
    for (std::atomic<ULONG64>& slot : shared->cookies) {
      VconnObj* vconn = nullptr;
      if (NT_SUCCESS(VconnGetConnectionStrongPtrByCookie(slot.load(), &vconn))) {
        shared->found_by_cookie.fetch_add(1);
        // The local address and process ID are copied before VconnRelease, because the reference
        // dropped there may be the last.
        const NetAddr local = vconn->local;
        const ULONG pid = vconn->client.process_id;
        VconnDataInspector* inspector = nullptr;
        // The inspector lookup can fail once the close has detached the transport; when it
        // succeeds, the returned reference is given back at once.
        if (NT_SUCCESS(VconnGetConnectionDataInspector(vconn->cookie, &inspector))) inspector->ops->release(inspector);
        VconnRelease(&vconn);
        ULONG direction = 0;
        ConnClientInfo found[2];
        // Live or closed, the pair is known until its removal, 5 s away.
        EXPECT_EQ(VconnGetConnectionInfoByAddresses(&local, &kSharedRemote, &direction, found), STATUS_SUCCESS);
        EXPECT_EQ(ULONG{found[0].process_id}, pid);
      }
    }
  }
}

VOID run(PVOID argument) {
  auto* context = static_cast<ThreadContext*>(argument);
  // The context with index -1 runs the reader, and every other index runs a creator.
  if (context->index < 0) {
    look_up(argument);
  } else {
    create_and_close(argument);
  }
}

TEST_F(VconnConcurrencyTest, CreationsLookUpsAndClosesOnSeveralThreadsCloseAndRemoveEveryVconnOnce) {
  Shared shared;
  std::vector<ThreadContext> contexts;
  for (int i = 0; i < kCreators; ++i) contexts.push_back({&shared, i, {}, {}});
  contexts.push_back({&shared, -1, {}, {}});
  common_testing::run_system_threads(run, contexts);
  run_until_idle();

  size_t created = 0;
  for (const ThreadContext& context : contexts) {
    for (ULONG64 cookie : context.created) {
      ++created;
      ASSERT_NE(cookie, 0u);
      EXPECT_FALSE(is_live(cookie));
      InspectorDouble* inspector = Inspectors::instance().of(cookie);
      ASSERT_NE(inspector, nullptr);
      EXPECT_EQ(inspector->closes(), 1u);
      EXPECT_EQ(inspector->references(), 0);
    }
    // A reference of 1 means the one the vconn took in fill_control was returned when its
    // transport was detached.
    for (const auto& control : context.controls) EXPECT_EQ(control->references, 1);
  }
  // There are three creators with 40 rounds each, so 120 vconns in total.
  EXPECT_EQ(created, static_cast<size_t>(kCreators * kRounds));
  EXPECT_EQ(count_lines_containing("[Close connection notification"), created) << "one close step each";

  advance(seconds(8));
  // Every vconn has left hlPendedRemovingVConnByAddr once its 5 s passed.
  EXPECT_EQ(hlPendedRemovingVConnByAddr.count, 0) << "all removed";
}

}  // namespace
