// The current base under concurrent use: readers take and drop references while reloads replace
// the base from two threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/objects.h"
#include "corbel/access_checks.h"
#include "km/status.h"
#include "policy/signatures/packet/pkt_signatures.h"
#include "sd87/access_rule_writer.h"
#include "sd87/writer.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/background_thread.h"

namespace {

using sd87::writer::AccessRuleRecord;
using sd87::writer::Bytes;
using sd87::writer::ContainerBuilder;
using sd87::writer::RuleActionsRecord;
using testing_support::BackgroundThread;

// Registry value names for two bases, with one and two rules. The test moves "USN-PKTSIG" between
// them.
constexpr char kOneRule[] = "{00000003-0000-0000-0000-000000000001}";
constexpr char kTwoRules[] = "{00000003-0000-0000-0000-000000000002}";

// A blob of `rules` access-rule records, each with a RuleActions block, so the loader accepts them
// all.
Bytes base_of(int rules) {
  ContainerBuilder container;
  for (int n = 0; n < rules; ++n) {
    container.add(AccessRuleRecord().service(u"NDIS_IPS").directions({1}).actions(RuleActionsRecord()));
  }
  return container.build();
}

using PktSignaturesConcurrencyTest = corbel_testing::CorbelTest;

// Whatever base a reader gets is whole: one of the published ones, each rule marked.
TEST_F(PktSignaturesConcurrencyTest, ReadersSeeWholeBasesWhileReloadsReplaceThem) {
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kOneRule, base_of(1)), platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, kTwoRules, base_of(2)), platform::RegStatus::Ok);
  // The test starts with the pointer on the two-rule base.
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-PKTSIG", kTwoRules), platform::RegStatus::Ok);

  std::atomic<bool> done = false;
  std::atomic<int> bad = 0;
  BackgroundThread reader([&] {
    while (!done.load()) {
      PktSignatures* base = PktSignatures_GetCurrent();
      // Start-up makes an empty base, so a reader should never see null. No published base has
      // more than two rules.
      if (base == nullptr || base->rule_count > 2) {
        ++bad;
      } else {
        for (ULONG64 n = 0; n < base->rule_count; ++n) {
          UCHAR* actions = nullptr;
          ULONG length = 0;
          // A rule missing the PktSignature mark would mean the reader saw a record before the
          // loader had marked it.
          if (!PktSignatures_RuleActions(base->rules[n], &actions, &length) ||
              (actions[kRuleActionsFlagsOffset] & kRuleActionsFlagPktSignature) == 0) {
            ++bad;
          }
        }
      }
      obj_release(base);
    }
  });
  // Disabled reloads race with the enabled ones below. Each one either empties the base or finds
  // it already empty, and both give STATUS_SUCCESS.
  BackgroundThread disabler([&] {
    for (int round = 0; round < 40; ++round) EXPECT_EQ(PktSignatures_Reload(FALSE), STATUS_SUCCESS);
  });
  for (int round = 0; round < 40; ++round) {
    // Even rounds point at the two-rule base and odd rounds at the one-rule base. Each enabled
    // reload therefore sees a changed pointer, or an emptied base, and loads a new one.
    EXPECT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-PKTSIG", round % 2 ? kOneRule : kTwoRules),
              platform::RegStatus::Ok);
    EXPECT_EQ(PktSignatures_Reload(TRUE), STATUS_SUCCESS);
  }
  disabler.join();
  // The reader is stopped only after both writers have finished, so it overlaps every reload.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
