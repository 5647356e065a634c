// The host operations table: what the pipeline's slot holds after Gatrel's start, and that each slot
// is its operation, the send included.

#include <gtest/gtest.h>

#include <cstring>

#include "adapters/host_operations.h"
#include "mac/custom_send.h"
#include "mac/packet_processing.h"
#include "mac_test_support.h"

namespace mac_testing {
namespace {

// Differs from every GUID that ethernet_nic builds, since those start with 0x3A3B3C3D. The
// connection lookup must therefore fail for it even with an adapter present.
constexpr GUID kOtherGuid = {0x2A2B3C4D, 0x0002, 0x4002, {0x80, 0x02, 0, 0, 0, 0, 0, 0x0B}};

using PacketProcessingTest = MacLayerTest;

// SetUp's load runs Initialize_WFPPacketProcessing, which copies the table into the pipeline's
// slot. A byte-for-byte comparison checks that the copy holds every entry of the table.
TEST_F(PacketProcessingTest, ThePipelineSlotHoldsTheTable) {
  EXPECT_EQ(std::memcmp(&gExternalAdaptOps, &ExternalAdaptOps, sizeof ExternalAdaptOps), 0);
}

// Compares addresses slot by slot. The send slot and the connection slot are the only two whose
// functions carry names other than their slots'.
TEST_F(PacketProcessingTest, EachSlotIsItsOperation) {
  const ExternalAdaptOpsTable& ops = ExternalAdaptOps;
  EXPECT_EQ(ops.ExternalAdaptAddRef, &ExternalAdaptAddRef);
  EXPECT_EQ(ops.ExternalAdaptRelease, &ExternalAdaptRelease);
  EXPECT_EQ(ops.ExternalAdaptAddRefs, &ExternalAdaptAddRefs);
  EXPECT_EQ(ops.ExternalAdaptReleaseRefs, &ExternalAdaptReleaseRefs);
  EXPECT_EQ(ops.ExternalAdaptFindByMacAddress, &ExternalAdaptFindByMacAddress);
  EXPECT_EQ(ops.ExternalAdaptSendPacketEx, &CustomSendReceive_Send);
  EXPECT_EQ(ops.ExternalAdaptGetGUID, &ExternalAdaptGetGUID);
  EXPECT_EQ(ops.ExternalAdaptGetMediumId, &ExternalAdaptGetMediumId);
  EXPECT_EQ(ops.ExternalAdaptGetIndex, &ExternalAdaptGetIndex);
  EXPECT_EQ(ops.ExternalAdaptGetIndex2, &ExternalAdaptGetIndex2);
  EXPECT_EQ(ops.ExternalAdaptGetFlags, &ExternalAdaptGetFlags);
  EXPECT_EQ(ops.ExternalAdaptGetConnIdByAddresses, &ExternalAdaptGetConnIdByAddresses);
  EXPECT_EQ(ops.ExternalAdaptIsGUIDPresent, &ExternalAdaptIsGUIDPresent);
  EXPECT_EQ(ops.ExternalAdaptEnsureConnectionExistsByGUID, &AdapterConnInfo_EnsureConnectionExistsByGUID);
  EXPECT_EQ(ops.ExternalAdaptGetConnInfo, &ExternalAdaptGetConnInfo);
  EXPECT_EQ(ops.ExternalAdaptGetMacAddress, &ExternalAdaptGetMacAddress);
  EXPECT_EQ(ops.ExternalAdaptEnumMacAddresses, &ExternalAdaptEnumMacAddresses);
}

TEST_F(PacketProcessingTest, TheSendSlotPutsThePacketOnTheAdapter) {
  WFPAdapt* target = adapter(ethernet_nic());
  const Bytes frame = ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(64));
  TestPacket packet(frame);
  // The handle is the TestPacket's Object, whose first field is its operation table, the layout
  // packet_ops reads. One send must give exactly one injection, on the target's interface index,
  // with the frame's bytes unchanged.
  EXPECT_EQ(gExternalAdaptOps.ExternalAdaptSendPacketEx(target, 1, packet.handle(), 0, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].interface_index, target->if_index);
  EXPECT_EQ(seen()[0].data, frame);
  // A null packet is refused with STATUS_INVALID_PARAMETER rather than sent.
  EXPECT_EQ(gExternalAdaptOps.ExternalAdaptSendPacketEx(target, 1, nullptr, 0, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(PacketProcessingTest, TheConnectionSlotFindsTheAdaptersConnection) {
  const adapters_testing::Nic nic = ethernet_nic();
  adapter(nic);
  // adapter(nic) registered the nic's GUID, so the lookup finds a connection for it and none for
  // kOtherGuid.
  EXPECT_TRUE(gExternalAdaptOps.ExternalAdaptEnsureConnectionExistsByGUID(&nic.guid, 0));
  EXPECT_FALSE(gExternalAdaptOps.ExternalAdaptEnsureConnectionExistsByGUID(&kOtherGuid, 0));
}

}  // namespace
}  // namespace mac_testing
