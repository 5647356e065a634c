/*
 * Checks that InitializeWfpStreamHandler, failing at each allocation in turn, returns that step's
 * status, logs the failure once and leaves every global null and every tagged pool empty, then
 * starts cleanly.
 */
#include "connections/connection_test_support.h"

namespace {

using StreamHandlerTest = connection_testing::ConnectionTest;

// The fixture started the module; each failure of a second start leaves nothing of its own.
TEST_F(StreamHandlerTest, EachFailedStepReleasesWhatWasMade) {
  // Cleanup first, so each failed start begins from empty globals and the fixture's own blocks
  // don't count as live.
  CleanupWfpStreamHandler();
  EXPECT_EQ(gWfpStreamHandler.injection_handle, nullptr);

  struct Case {
    const char* tag;
    NTSTATUS status;
    const char* line;
  };
  const Case cases[] = {
      {"tWwo", STATUS_NO_MEMORY, "NdisAllocateGenericObject failed: 0xC0000017"},
      {"tWse", STATUS_NO_MEMORY, "NdisAllocateNetBufferListPool failed: 0xC0000017"},
      {"WfpI", STATUS_INSUFFICIENT_RESOURCES, "FwpsInjectionHandleCreate failed: 0xC000009A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // Fails the first allocation made with this case's tag during the start below.
    km::control::fail_nth_allocation(connection_testing::tag_of(c.tag), 1);
    EXPECT_EQ(InitializeWfpStreamHandler(nullptr), c.status);
    EXPECT_EQ(count_lines(c.line), 1u);
    EXPECT_EQ(gWfpStreamHandler.injection_handle, nullptr);
    EXPECT_EQ(gWfpStreamHandler.nbl_pool, nullptr);
    EXPECT_EQ(gWfpStreamHandler.generic_object, nullptr);
    for (const char* tag : {"tWwo", "tWse", "WfpI"}) {
      EXPECT_EQ(km::control::pool_stats(connection_testing::tag_of(tag)).live_blocks, 0u) << tag;
    }
  }
  // With no failure injected, a start after all three failures succeeds.
  ASSERT_EQ(InitializeWfpStreamHandler(nullptr), STATUS_SUCCESS);
  EXPECT_NE(gWfpStreamHandler.injection_handle, nullptr);
}

}  // namespace
