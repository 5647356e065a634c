// What a MAC-frame classification holds of the pipeline: the processing-context blocks and their
// processors' caches, and the adapter references batched in a context.

#include "mac_frame_contexts.h"

#include <gtest/gtest.h>

#include <vector>

#include "km/irql.h"
#include "mac_test_support.h"

namespace mac_testing {
namespace {

using MacFrameContextTest = MacLayerTest;

// The host operations that take adapter references, counted, in front of Gatrel's.
class CountedReferences {
 public:
  // Keeps the real table and puts counting wrappers in front of it. The lambdas capture nothing,
  // so they convert to the table's function pointers; that is why they reach this object through
  // the static current_.
  CountedReferences() : saved_(gExternalAdaptOps) {
    current_ = this;
    gExternalAdaptOps.ExternalAdaptAddRefs = [](PVOID adapter, LONG n) {
      ++current_->batches;
      return current_->saved_.ExternalAdaptAddRefs(adapter, n);
    };
    gExternalAdaptOps.ExternalAdaptAddRef = [](PVOID adapter, PVOID* out) {
      ++current_->singles;
      return current_->saved_.ExternalAdaptAddRef(adapter, out);
    };
  }
  // Puts the real operations back, so later tests are not counted.
  ~CountedReferences() {
    gExternalAdaptOps = saved_;
    current_ = nullptr;
  }
  // Not copyable, because current_ points at this one instance.
  CountedReferences(const CountedReferences&) = delete;
  CountedReferences& operator=(const CountedReferences&) = delete;

  int batches = 0;
  int singles = 0;

 private:
  static inline CountedReferences* current_ = nullptr;
  ExternalAdaptOpsTable saved_;
};

// 150 frames of one adapter and, after the 50th, one of another, all in one context.
TEST_F(MacFrameContextTest, OneContextTakesAdapterReferencesAHundredAtATime) {
  WFPAdapt* first = adapter(ethernet_nic(1500, 7));
  WFPAdapt* second = adapter(ethernet_nic(1500, 8));
  const LONG first_before = references(first);
  const LONG second_before = references(second);
  NetPktProcessingContext context;
  NetPktProcessingContext_Init(&context, 0);
  std::vector<PVOID> taken;
  {
    CountedReferences counted;
    // The second adapter's frame comes between frames of the first, to show that it leaves the
    // first adapter's batch in place.
    for (int frame = 1; frame <= 150; ++frame) {
      PVOID reference = nullptr;
      ASSERT_EQ(MacFrameAdapterReference(&context, first, &reference), STATUS_SUCCESS) << frame;
      EXPECT_EQ(reference, first);
      taken.push_back(reference);
      if (frame == 1 || frame == 100) {
        EXPECT_EQ(references(first), first_before + 100) << frame;
      }
      if (frame == 100) {
        EXPECT_EQ(context.flags & kNetPktContextBatchedReferences, 0u) << "the batch is used up";
      }
      if (frame == 50) {
        ASSERT_EQ(MacFrameAdapterReference(&context, second, &reference), STATUS_SUCCESS);
        EXPECT_EQ(reference, second);
        taken.push_back(reference);
        EXPECT_EQ(references(second), second_before + 1);
      }
    }
    // Batches come at frames 1 and 101, and a single reference for the second adapter's frame, so
    // the first adapter holds 200.
    EXPECT_EQ(counted.batches, 2);
    EXPECT_EQ(counted.singles, 1);
    EXPECT_EQ(references(first), first_before + 200);
    EXPECT_EQ(context.batch_adapter, first);
    // Frame 101's batch left 99, and frames 102 to 150 used 49 of them, so 50 remain for the
    // clean-up to give back.
    EXPECT_EQ(context.batch_references, 50u);
  }
  NetPktProcessingContext_Cleanup(&context);
  EXPECT_EQ(references(first), first_before + 150) << "the clean-up gave back the 50 not used";
  // Each frame's reference is released separately from the batch, which brings both adapters back
  // to their starting counts.
  for (PVOID reference : taken) obj_release(reference);
  EXPECT_EQ(references(first), first_before);
  EXPECT_EQ(references(second), second_before);
}

TEST_F(MacFrameContextTest, ABlockGoesBackToItsProcessorsCacheUpToFifty) {
  const FixedAlloc* allocator = mem_testing::registered_fixed_alloc("tmlb");
  ASSERT_NE(allocator, nullptr);
  EXPECT_EQ(allocator->block_size, 512u);
  EXPECT_EQ(allocator->flags & kFixedAllocZero, 0u) << "the pipeline's initialisation fills the block";
  const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(allocator);
  KIRQL irql;
  // At DISPATCH_LEVEL, blocks come from and go back to the current processor's cache.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  NetPktProcessingContext* first = MacFrameContextTake();
  ASSERT_NE(first, nullptr);
  MacFrameContextGive(first);
  const ULONG allocates = list.TotalAllocates;
  // The block just given back comes out of the processor's cache, so the lookaside list counts no
  // new allocation.
  EXPECT_EQ(MacFrameContextTake(), first) << "the processor's cache first";
  EXPECT_EQ(list.TotalAllocates, allocates);
  MacFrameContextGive(first);

  // The cache holds the one block given back. Taking 60 empties it and draws the rest from the
  // lookaside list. Giving all 60 back fills the cache to 50, and the other 10 go to the list.
  std::vector<NetPktProcessingContext*> blocks;
  for (int i = 0; i < 60; ++i) blocks.push_back(MacFrameContextTake());
  const ULONG frees = list.TotalFrees;
  for (NetPktProcessingContext* block : blocks) MacFrameContextGive(block);
  KeLowerIrql(irql);
  EXPECT_EQ(list.TotalFrees - frees, 10u) << "50 stay in the processor's cache";
  EXPECT_EQ(fixed_blocks_in_use("tmlb"), 0);
}

}  // namespace
}  // namespace mac_testing
