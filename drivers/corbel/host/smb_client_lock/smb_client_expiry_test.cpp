// The expiry of contexts on the virtual clock: a context released and not acquired again for the
// lifetime goes within one 2 s pass, and user mode gets the clean-up notice; a busy mutex defers
// it; a context acquired again in time stays.

#include <gtest/gtest.h>

#include <vector>

#include "km/dispatcher.h"
#include "quillon/smb_lock_client.h"
#include "smb_client_test_support.h"

namespace {

using namespace smb_client_testing;

class SmbExpiryTest : public SmbClientTest {
 protected:
  void SetUp() override {
    SmbClientTest::SetUp();
    quillon();  // the client, for the notices
    // Passes fall on even seconds after the start; the test looks between them.
    advance(milliseconds(500));
  }

  // Whether the server has a context, looked up without acquiring it.
  static bool has_context(ULONG server_ip) {
    SMBClient_LockList();
    bool found = false;
    for (LIST_ENTRY* link = gSmbClientContexts.order.Flink; link != &gSmbClientContexts.order; link = link->Flink) {
      const auto* context = CONTAINING_RECORD(link, SMBClientContext, order_link);
      found = found || context->server_ip == server_ip;
    }
    SMBClient_UnlockList();
    return found;
  }
};

TEST_F(SmbExpiryTest, AReleasedContextGoesWithinOnePassAfterTheLifetimeAndUserModeIsTold) {
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);  // acquires and releases
  EXPECT_TRUE(has_context(kServer));
  advance(seconds(300));
  EXPECT_TRUE(has_context(kServer)) << "not older than the lifetime yet";
  EXPECT_TRUE(cleanup_notices().empty());
  advance(seconds(2));
  EXPECT_FALSE(has_context(kServer));
  EXPECT_EQ(cleanup_notices(), std::vector<ULONG>{kServer});
  EXPECT_EQ(count_lines("dbg  | SMBClient: context expired for ServerIP=0xC000020A - scheduling cleanup"), 1u);
  EXPECT_EQ(count_lines("dbg3 | SMBClient: Session lock removed for ServerIP=0xc000020a"), 1u);

  // The lock went with it: the server's next context starts unlocked.
  SMBClientContext* context = acquire(kServer);
  EXPECT_EQ(state_of(context).locked, 0);
  SMBClientReleaseCtx(context);
}

TEST_F(SmbExpiryTest, AContextAcquiredAgainInTimeStays) {
  SMBClientContext* context = acquire(kServer);
  SMBClientReleaseCtx(context);
  advance(seconds(250));
  context = acquire(kServer);
  advance(seconds(100));
  EXPECT_TRUE(has_context(kServer)) << "in use";
  SMBClientReleaseCtx(context);
  advance(seconds(250));
  EXPECT_TRUE(has_context(kServer)) << "released 250 s ago";
  advance(seconds(52));
  EXPECT_FALSE(has_context(kServer));
  EXPECT_EQ(cleanup_notices(), std::vector<ULONG>{kServer});
}

TEST_F(SmbExpiryTest, AHeldContextNeverExpires) {
  SMBClientContext* context = acquire(kServer);
  advance(seconds(700));
  EXPECT_TRUE(state_of(context).listed);
  EXPECT_TRUE(cleanup_notices().empty());
  SMBClientReleaseCtx(context);
}

// The pass waits 50 ms for a context's mutex and leaves a busy one for a later pass.
TEST_F(SmbExpiryTest, ABusyMutexDefersTheRemoval) {
  SMBClientContext* context = acquire(kServer);
  SMBClientReleaseCtx(context);  // the list's reference keeps it alive
  ASSERT_EQ(KeWaitForSingleObject(&context->mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  advance(seconds(306));
  EXPECT_TRUE(has_context(kServer)) << "three passes found the mutex busy";
  EXPECT_EQ(count_lines_containing("context expired for ServerIP=0xC000020A"), 3u);
  KeReleaseMutex(&context->mutex, FALSE);
  advance(seconds(2));
  EXPECT_FALSE(has_context(kServer));
  EXPECT_EQ(cleanup_notices(), std::vector<ULONG>{kServer});
}

TEST_F(SmbExpiryTest, EachExpiredContextGetsItsNoticeAndTheOthersStay) {
  SMBClientReleaseCtx(acquire(kServer));
  advance(seconds(100));
  SMBClientReleaseCtx(acquire(kOtherServer));
  advance(seconds(202));
  EXPECT_FALSE(has_context(kServer));
  EXPECT_TRUE(has_context(kOtherServer));
  advance(seconds(100));
  EXPECT_FALSE(has_context(kOtherServer));
  EXPECT_EQ(cleanup_notices(), (std::vector<ULONG>{kServer, kOtherServer}));
}

// A failed notice is only logged: the context is gone all the same.
TEST_F(SmbExpiryTest, ANoticeThatFailsIsLogged) {
  quillon().script(KMTOUM_MSG_SMB_LOCK_CLEANUP, peers::quillon::Answer::failure(STATUS_IO_TIMEOUT));
  SMBClientReleaseCtx(acquire(kServer));
  advance(seconds(302));
  EXPECT_FALSE(has_context(kServer));
  EXPECT_EQ(count_lines("err  | ReportLockContextCleanup failed: 0xC00000B5"), 1u);
}

TEST_F(SmbExpiryTest, AShorterLifetimeFromTheConfigurationApplies) {
  set_intervals(30000, 10000, 30000);
  SMBClientReleaseCtx(acquire(kServer));
  advance(seconds(10));
  EXPECT_TRUE(has_context(kServer));
  advance(seconds(2));
  EXPECT_FALSE(has_context(kServer));
}

}  // namespace
