// A signed datagram sent whole from under the defragmentator's lock, on the host simulator's wire:
// the local host's fragments go out through the MAC-frame callouts, the datagram they make is signed
// and handed to the MAC layer's send, which cuts it to the link's MTU; the simulator classifies that
// injection again inside the send, and the callouts let it pass as their own without taking it into
// the pipeline (whose defragmentator is still locked). Only signed fragments reach the wire.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fragment_sets/fragment_sets.h"
#include "hostsim/simulator.h"
#include "netio/control/nics.h"
#include "netpkt/packet_signing.h"
#include "sd87/writer.h"
#include "settings/gatrel_test_support.h"
#include "testing/corbel/publish.h"
#include "transform_test_support.h"

namespace packet_filter_testing {
namespace {

namespace fs = fragment_sets;

constexpr NET_IFINDEX kWholeSendNic = 21;
constexpr ULONG kMacFramesFeature = 0x20;
constexpr uint8_t kWholeSendProtocol = 253;

class WholeSendTest : public gatrel_testing::GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  void SetUp() override {
    GatrelTest::SetUp();
    if (HasFatalFailure()) return;
    using sd87::writer::ConfigInformationRecord;
    using sd87::writer::ContainerBuilder;
    ASSERT_EQ(corbel_testing::publish_configuration(
                  "{00000000-0000-0000-0000-000000000021}",
                  ContainerBuilder().add(ConfigInformationRecord().active_features(kMacFramesFeature)).build()),
              STATUS_SUCCESS);
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    hostsim::HostConfig config;
    config.nics = {netio::control::ethernet_nic(kWholeSendNic)};
    simulator_.emplace(config);
    netio::control::wait_for_notifications();
  }

  void TearDown() override {
    simulator_.reset();
    Config_Association_Clear();
    GatrelTest::TearDown();
  }

  std::optional<hostsim::Simulator> simulator_;
};

hostsim::FrameBatch batch_of(const fs::FragmentSet& set) {
  hostsim::FrameBatch batch;
  batch.nic = kWholeSendNic;
  for (const Bytes& fragment : set) {
    const Bytes frame = ethernet(fragment, frames::kEtherTypeIpv4, false);
    batch.frames.push_back(
        ndis::control::net_buffer(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size())));
  }
  return batch;
}

TEST_F(WholeSendTest, TheSignedDatagramPassesAsTheDriversOwnAndNoClearFragmentLeaves) {
  PacketTransformTest::add(
      PacketTransformTest::record(kSigned, 0, kSenderCookie, true, kSaFlagExactLocalAddress, kWholeSendProtocol));
  simulator_->set_mac_injections_reclassified(true);
  Ipv4Fields fields;
  std::swap(fields.source, fields.destination);
  fields.protocol = kWholeSendProtocol;
  for (size_t i = 0; i < 3000; ++i) fields.transport.push_back(static_cast<uint8_t>(i));
  const Bytes plaintext = ipv4(fields);

  simulator_->send_frames(batch_of(fs::ipv4_fragments(plaintext, 1480)));

  std::map<size_t, Bytes> data;  // of what reached the wire, by offset
  size_t wire_frames = 0;
  for (const hostsim::FrameRecord& record : simulator_->frame_log(kWholeSendNic)) {
    if (record.fate != hostsim::FrameFate::kWire) continue;
    EXPECT_TRUE(record.injected) << "only the driver's send reaches the wire";
    for (const std::vector<UCHAR>& frame : record.frames) {
      ++wire_frames;
      ASSERT_GT(frame.size(), kMac + 20);
      EXPECT_LE(frame.size(), kMac + 1500) << "cut to the link's MTU";
      EXPECT_EQ(frame[kMac + 9], kIpProtocolAH) << "no clear fragment";
      const Bytes ip(frame.begin() + kMac, frame.end());
      data[(field16(ip, 6) & 0x1FFFu) * 8u].assign(ip.begin() + 20, ip.begin() + field16(ip, 2));
    }
  }
  EXPECT_GE(wire_frames, 3u);
  Bytes signed_data;
  for (const auto& [offset, bytes] : data) {
    EXPECT_EQ(signed_data.size(), offset);
    signed_data.insert(signed_data.end(), bytes.begin(), bytes.end());
  }
  ASSERT_GT(signed_data.size(), plaintext.size() - 20);
  EXPECT_TRUE(std::equal(plaintext.begin() + 20, plaintext.end(),
                         signed_data.end() - static_cast<ptrdiff_t>(plaintext.size() - 20)))
      << "the plaintext behind the authentication header";
}

}  // namespace
}  // namespace packet_filter_testing
