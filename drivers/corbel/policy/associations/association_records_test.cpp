// What Config_Association_Add keeps: the record's copy and its driver-context block, the owned
// block freed with the association; what it refuses and what a failure leaves (nothing); the
// events subscribers hear, and in which order and at which IRQL.
#include <gtest/gtest.h>

#include <vector>

#include "associations_test_support.h"
#include "corbel/options.h"
#include "corbel/tools.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "testing/records/faults.h"

namespace associations_testing {
namespace {

using association_testing::all_faults;

// Live-block counts under this tag show whether association objects were freed.
constexpr ULONG kObjectTag = km::pool_tag("tAas");

// ---- The copy and its driver-context block

TEST_F(AssociationsTest, TheCopyIsFollowedByItsDriverContextBlockAtTheNextMultipleOf8) {
  // 252 + 59 + 59 + 5 = 375 bytes: the block starts at 376.
  const Bytes input = pair_record().pipeline_data(1, {1, 2, 3, 4, 5}).driver_context(0xDEAD).build();
  // 375 is not a multiple of 8, so the copy is followed by padding before the context block.
  ASSERT_EQ(input.size(), 375u);
  ASSERT_EQ(add(input), STATUS_SUCCESS);
  SecurityAssociation* record = nullptr;
  // The record found by cookie is the stored copy, not the input buffer.
  ASSERT_EQ(Config_Association_LookupByCookie(kInbound, 1, &record), STATUS_SUCCESS);
  ASSERT_NE(record, nullptr);

  const auto* copy = reinterpret_cast<const uint8_t*>(record);
  SaDriverContext* context = Config_Association_Get_Driver_Context(record);
  // round_up8(375) = 376.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(context), copy + 376);
  EXPECT_EQ(record->driver_context, reinterpret_cast<ULONG_PTR>(context)) << "whatever the caller left there";
  // The fixed part is 252 bytes, which leaves 123 variable bytes.
  EXPECT_EQ(record->variable_size, 375u - 252);
  Bytes expected = input;
  // The expected image is the input with the two driver-written fields replaced. Every other byte
  // of the copy must equal the input.
  std::memcpy(expected.data() + offsetof(SecurityAssociation, driver_context), &record->driver_context, 8);
  std::memcpy(expected.data() + offsetof(SecurityAssociation, variable_size), &record->variable_size, 4);
  EXPECT_EQ(Bytes(copy, copy + input.size()), expected);

  SaDriverContext block{};
  block.magic = 0x74636461;
  block.size = 112;
  block.window_bits = 512;  // option 8's default, 512, plus 7 is capped at 512
  block.window_bytes = 64;
  // Comparing all 112 bytes also checks that each field fill_driver_context leaves alone is zero.
  EXPECT_EQ(std::memcmp(context, &block, sizeof block), 0);
  // The same magic, checked as its first four bytes in memory.
  EXPECT_EQ(std::memcmp(context, "adct", 4), 0);
  obj_release(record);
  Config_Association_Clear();
}

TEST_F(AssociationsTest, TheReplayWindowIsOption8Plus7CappedAt512AndRoundedUpToBytes) {
  struct Case {
    ULONG option;
    ULONG bits;
  };
  // Traced through replay_window_bits: 0 gives 7 and then 8; 1 gives 8; 64 gives 71 and then 72;
  // 505 gives 512; 506 gives 513, capped to 512; 0xFFFFFFFF is capped without wrapping.
  const Case cases[] = {{0, 8}, {1, 8}, {64, 72}, {505, 512}, {506, 512}, {0xFFFFFFFF, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_EQ(Option_Set_Value(OPTION_PACKET_ID_WINDOW_SIZE, sizeof c.option, &c.option), STATUS_SUCCESS);
    ASSERT_EQ(add(RecordBuilder().build()), STATUS_SUCCESS);
    SecurityAssociation* record = nullptr;
    ASSERT_EQ(Config_Association_LookupByCookie(0, 0, &record), STATUS_SUCCESS);
    ASSERT_NE(record, nullptr);
    const SaDriverContext* context = Config_Association_Get_Driver_Context(record);
    // The default record rounds up to 256, so its block starts there.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(context), reinterpret_cast<const uint8_t*>(record) + 256);
    EXPECT_EQ(context->window_bits, c.bits);
    EXPECT_EQ(context->window_bytes, c.bits / 8);
    obj_release(record);
    Config_Association_Clear();
  }
}

TEST_F(AssociationsTest, AnOwnedBlockGoesWithItsAssociation) {
  constexpr ULONG kToolsTag = km::pool_tag("tAtn");
  for (ULONG owned : {0u, 1u}) {
    SCOPED_TRACE(owned);
    ASSERT_EQ(add(pair_record().build()), STATUS_SUCCESS);
    SecurityAssociation* record = nullptr;
    ASSERT_EQ(Config_Association_LookupByCookie(kInbound, 1, &record), STATUS_SUCCESS);
    PVOID block = nullptr;
    ASSERT_EQ(Tools_mem_alloc_n(8192, &block), STATUS_SUCCESS);  // above the size classes: a pool block
    SaDriverContext* context = Config_Association_Get_Driver_Context(record);
    // The test acts as the owner and stores the block in the context after the association was
    // created.
    context->owned_block = reinterpret_cast<ULONG_PTR>(block);
    context->owned = owned;
    obj_release(record);
    Config_Association_Clear();
    // With owned set, the destructor frees the block. With owned 0 the block stays live, and the
    // test frees it on the next line.
    EXPECT_EQ(km::control::pool_stats(kToolsTag).live_blocks, owned != 0 ? 0u : 1u);
    if (owned == 0) Tools_mem_free_n(block);
  }
}

// ---- Refusals and failures

struct Event {
  ULONG event;
  uint64_t cookie;
  KIRQL irql;
  bool operator==(const Event&) const = default;
};

// Runs inside the publish call, so the IRQL it records is the publisher's.
VOID record_event(PVOID event_data, PVOID context) {
  const auto* event = static_cast<const AssociationMgrEvent*>(event_data);
  static_cast<std::vector<Event>*>(context)->push_back({event->event, event->record->cookie, KeGetCurrentIrql()});
}

class AssociationEventsTest : public AssociationsTest {
 protected:
  // Subscribing here records every add and removal of each test in events_.
  void SetUp() override {
    AssociationsTest::SetUp();
    ASSERT_EQ(AssociationMgr_Subscribe_Events(record_event, &events_, &handle_), STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(AssociationMgr_Unsubscribe_Events(handle_), STATUS_SUCCESS);
    AssociationsTest::TearDown();
  }

  std::vector<Event> events_;
  ULONG64 handle_ = 0;
};

TEST_F(AssociationEventsTest, ARefusedRecordLeavesNothingAndSaysWhy) {
  // Each fault is refused alone: one log line, no entry and no object left, so the refused copy
  // was released.
  for (const auto& [fault, name] : all_faults()) {
    SCOPED_TRACE(name);
    clear_debug_lines();
    EXPECT_EQ(add(association_testing::broken(pair_record(), fault)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(km::control::pool_stats(kObjectTag).live_blocks, 0u);
    EXPECT_EQ(count_lines_containing("| err  | Security association refused: "), 1u);
  }
  // A null record is refused as well.
  EXPECT_EQ(Config_Association_Add(nullptr), STATUS_INVALID_PARAMETER);
  // Refusals publish nothing, because only AssociationTable_Insert publishes an add, after
  // creation succeeded.
  EXPECT_TRUE(events_.empty());
}

TEST_F(AssociationEventsTest, AnAllocationFailureLeavesNothing) {
  // The object, the entry, the packet-identifier block.
  for (const ULONG pool_tag : {kObjectTag, km::pool_tag("tAai"), km::pool_tag("tApi")}) {
    SCOPED_TRACE(pool_tag);
    km::control::fail_allocations(pool_tag, true);
    EXPECT_EQ(add(pair_record().build()), STATUS_INSUFFICIENT_RESOURCES);
    km::control::fail_allocations(pool_tag, false);
    // At least one failure shows the allocation under this tag was attempted and refused.
    EXPECT_GE(km::control::pool_stats(pool_tag).failures, 1u);
    EXPECT_EQ(entries(), 0);
    // The association object must be gone too, so the failed add released it.
    EXPECT_EQ(km::control::pool_stats(kObjectTag).live_blocks, 0u);
  }
  EXPECT_TRUE(events_.empty());
}

// ---- Events

TEST_F(AssociationEventsTest, SubscribersHearAddsAtTheCallersIrqlAndRemovalsUnderTheLock) {
  ASSERT_EQ(add(pair_record(0x100, 1).build()), STATUS_SUCCESS);
  ASSERT_EQ(add(pair_record(0x200, 2).build()), STATUS_SUCCESS);
  ASSERT_EQ(add(pair_record(0x300, 3).build()), STATUS_SUCCESS);
  // An SPI with no association succeeds and publishes nothing.
  EXPECT_EQ(Config_Association_DeleteBySPI(0x999), STATUS_SUCCESS);
  EXPECT_EQ(Config_Association_DeleteBySPI(0x200), STATUS_SUCCESS);
  EXPECT_EQ(Config_Association_DeleteByIntCookie(kInbound, 1), STATUS_SUCCESS);
  EXPECT_EQ(Config_Association_Clear(), STATUS_SUCCESS);
  // Adds are published after the lock is released, at the caller's PASSIVE_LEVEL. Removals are
  // published inside AssociationTable_Remove_Locked while the spin lock holds DISPATCH_LEVEL.
  const std::vector<Event> expected = {
      {kAssociationAdded, 1, PASSIVE_LEVEL},     {kAssociationAdded, 2, PASSIVE_LEVEL},
      {kAssociationAdded, 3, PASSIVE_LEVEL},     {kAssociationRemoved, 2, DISPATCH_LEVEL},
      {kAssociationRemoved, 1, DISPATCH_LEVEL},  {kAssociationRemoved, 3, DISPATCH_LEVEL},
  };
  EXPECT_EQ(events_, expected);
}

TEST_F(AssociationEventsTest, ASubscriptionClearsItsHandleFirst) {
  ULONG64 handle = 0x1234;
  // The fixture already subscribed this callback and context, so this second subscription fails.
  EXPECT_EQ(AssociationMgr_Subscribe_Events(record_event, &events_, &handle), STATUS_UNSUCCESSFUL)
      << "the same callback and context again";
  // The handle is zeroed even though the call failed.
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(AssociationMgr_Subscribe_Events(record_event, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  // A handle that no subscription returned is refused.
  EXPECT_EQ(AssociationMgr_Unsubscribe_Events(0x1234), STATUS_UNSUCCESSFUL);
}

// ---- Shutdown

TEST_F(AssociationsTest, StoppingCorbelRemovesEveryAssociation) {
  ASSERT_EQ(add(pair_record(0x100, 1).build()), STATUS_SUCCESS);
  ASSERT_EQ(add(pair_record(0x200, 2).build()), STATUS_SUCCESS);
  unload_corbel();
  // Unloading releases every association object.
  EXPECT_EQ(km::control::pool_stats(kObjectTag).live_blocks, 0u);
  EXPECT_EQ(count_lines_containing("hlSAItems"), 0u) << "no entry was still linked at the lists' clean-up";
}

}  // namespace
}  // namespace associations_testing
