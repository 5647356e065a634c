/*
 * Checks configuration dispatch and the copy's lifetime. A table pins down which subscriber and
 * update flags lead to a call. Published configurations then show that a repeated off update still
 * removes hosts, that the clean-up runs exactly while detection is on, and that an acquired copy
 * keeps its bytes across a swap.
 */
#include "ids_test_support.h"

namespace {

using namespace ids_testing;

class IdsConfigTest : public IdsTest {};

struct CallCase {
  ULONG subscriber_flags;
  UCHAR update_flags;
  bool called;
};

TEST_F(IdsConfigTest, ASubscriberIsCalledByItsFlagsAndThePass) {
  // Static so that the captureless lambda, used as a plain routine pointer, can count its calls.
  static int calls;
  const CallCase cases[] = {
      {0, 0, true},
      {0, kIdsUpdateSecondPass, false},
      {kIdsSubscriberOnChange, 0, false},
      {kIdsSubscriberOnChange, kIdsUpdateChanged, true},
      {kIdsSubscriberOnChange, kIdsUpdateFirst, true},
      {kIdsSubscriberOnChange, kIdsUpdateFirst | kIdsUpdateSecondPass, false},
      {kIdsSubscriberSecondPass, kIdsUpdateSecondPass, true},
      {kIdsSubscriberSecondPass | kIdsSubscriberOnChange, kIdsUpdateSecondPass, false},
      {kIdsSubscriberSecondPass | kIdsSubscriberOnChange, kIdsUpdateSecondPass | kIdsUpdateChanged, true},
  };
  for (const CallCase& c : cases) {
    calls = 0;
    const IDSConfigSubscriber subscriber = {[](const IDSConfigUpdate*) { ++calls; }, c.subscriber_flags};
    // Null config pointers suffice because only the flags decide, and the routine only counts.
    const IDSConfigUpdate update = {nullptr, nullptr, nullptr, c.update_flags};
    EXPECT_EQ(IDSCallSubscriber(&subscriber, &update), STATUS_SUCCESS);
    EXPECT_EQ(calls, c.called ? 1 : 0) << c.subscriber_flags << " " << int{c.update_flags};
  }
  // A subscriber without a routine is skipped and still reports success.
  const IDSConfigSubscriber empty = {nullptr, 0};
  const IDSConfigUpdate update = {nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(IDSCallSubscriber(&empty, &update), STATUS_SUCCESS);
}

// An update repeating the same bytes still reaches the clean-up control in both passes: with
// detection off, its second pass removes the hosts there are.
TEST_F(IdsConfigTest, ARepeatedUpdateStillRunsTheCleanupControlsSecondPass) {
  publish(detection_on().intrusion_detection_on(false));
  IDSHostKey key = {kNetAddrFamilyIPv4, {198, 51, 100, 7}};
  IDSRemoteHost* host = nullptr;
  ASSERT_EQ(AutoCreateRemoteHostObject(&key, &host), STATUS_SUCCESS);
  // Only the test's reference is released; the host stays in the table, hence a count of 1.
  obj_release(host);
  EXPECT_EQ(IDSHostCount(), 1);
  // Identical bytes give no changed flag, yet the second pass still runs and removes the host.
  publish(detection_on().intrusion_detection_on(false));
  EXPECT_EQ(IDSHostCount(), 0);
}

TEST_F(IdsConfigTest, TheCleanupRunsExactlyWhileDetectionIsOn) {
  EXPECT_FALSE(IDSCleanup_IsRunning());
  publish(detection_on());
  EXPECT_TRUE(IDSCleanup_IsRunning());
  // An identical update leaves the running clean-up in place rather than stopping it.
  publish(detection_on());
  EXPECT_TRUE(IDSCleanup_IsRunning());
  publish(detection_on().intrusion_detection_on(false));
  EXPECT_FALSE(IDSCleanup_IsRunning());
}

// A copy taken for an analysis stays whole while an update swaps in the next.
TEST_F(IdsConfigTest, AnAnalysisKeepsTheCopyItTookAcrossAnUpdate) {
  publish(detection_on().enabled_action_mask(0x0F));
  IDSConfigCopy* taken = IDSConfig_Acquire();
  ASSERT_NE(taken, nullptr);
  publish(detection_on().enabled_action_mask(0x01));
  // The swap replaces the pointer, not the bytes, so the taken copy still reads 0x0F.
  EXPECT_EQ(read_le32(taken->bytes + kIdsCfgEnabledActions), 0x0Fu);
  IDSConfig_Release(taken);
  IDSConfigCopy* now = IDSConfig_Acquire();
  EXPECT_EQ(read_le32(now->bytes + kIdsCfgEnabledActions), 0x01u);
  IDSConfig_Release(now);
}

}  // namespace
