// The module's start and stop, and the three intervals it takes from the configuration.

#include <gtest/gtest.h>

#include <vector>

#include "km/control/pool.h"
#include "smb_client_test_support.h"

namespace {

using namespace smb_client_testing;

TEST_F(SmbClientTest, TheDefaultIntervalsApplyWithoutAServerPolicy) {
  EXPECT_EQ(SMBClient_OwnerIdleTicks(), ticks_of(seconds(30)));
  EXPECT_EQ(SMBClient_LifetimeTicks(), ticks_of(seconds(300)));
  EXPECT_EQ(SMBClient_RenewalTicks(), ticks_of(seconds(30)));
  EXPECT_EQ(count_lines("dbg  | Initialize_SMBClientLockSupport"), 1u);
}

// Intervals are rounded up to whole ticks, so a deadline never comes early.
TEST_F(SmbClientTest, EachConfigurationUpdateSetsTheIntervalsRoundedUpToTicks) {
  set_intervals(1000, 2000, 3001);
  EXPECT_EQ(SMBClient_OwnerIdleTicks(), 64u);
  EXPECT_EQ(SMBClient_LifetimeTicks(), 128u);
  EXPECT_EQ(SMBClient_RenewalTicks(), 193u);
  set_intervals(0, 4294967295u, 30000);
  EXPECT_EQ(SMBClient_OwnerIdleTicks(), 0u);
  EXPECT_EQ(SMBClient_LifetimeTicks(), (4294967295ull * 10000 + 156249) / 156250);
  EXPECT_EQ(SMBClient_RenewalTicks(), 1920u);
}

// The intervals of a new policy apply to the locks already set.
TEST_F(SmbClientTest, ShortIntervalsMakeLocksStaleAndRenewalsDueSooner) {
  logon(kAlice, u"alice");
  logon(kBob, u"bob");
  SMBClientContext* context = acquire(kServer);
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 0, 0, nullptr, 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(SMBClientUpdateLastAccess(context, &kAlice), STATUS_SUCCESS);
  EXPECT_EQ(decision_of(context, kBob), 0x09u);
  set_intervals(1000, 300000, 2000);
  advance(milliseconds(1500));
  EXPECT_EQ(decision_of(context, kBob), 0x1Bu) << "idle 1.5 s";
  EXPECT_EQ(decision_of(context, kAlice), 0x04u);
  advance(milliseconds(600));
  EXPECT_EQ(decision_of(context, kAlice), 0x06u) << "locked 2.1 s ago";
  SMBClientReleaseCtx(context);
}

// The stop removes every context, its associations with it, and stops the expiry.
TEST_F(SmbClientTest, TheStopReleasesEveryContext) {
  const std::vector<SessionIdentity> listed = {kBob, kCarol};
  ASSERT_EQ(SMBClientLockAccess(kServer, &kAlice, 1, 2, listed.data(), 1, 0), STATUS_SUCCESS);
  ASSERT_EQ(SMBClientUnlockAccess(kOtherServer), STATUS_SUCCESS);
  EXPECT_EQ(context_count(), 2);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tAsl")).live_blocks, 3u) << "two contexts, one array";

  unload_corbel();
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tAsl")).live_blocks, 0u);
  EXPECT_EQ(count_lines("dbg  | Cleanup_SMBClientLockSupport"), 1u);
  EXPECT_EQ(count_lines("dbg  | SMBClientRemoveAllLocks"), 1u);
  EXPECT_EQ(count_lines_containing("hlSMBClientContextsByRemoteIP"), 0u) << "the list's clean-up found it empty";
}

}  // namespace
