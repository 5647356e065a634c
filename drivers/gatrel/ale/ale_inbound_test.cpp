// Held accepts: the clone of the received packet is re-injected as received only when the
// connection is allowed; an IPsec-protected packet gets a plain IP header first.
#include <cstring>

#include "ale_test_support.h"
#include "km/control/modules.h"
#include "wfp/ipv4_header_checksum.h"

namespace {

using ale_testing::AlePendingTest;
using ale_testing::callouts;
using ale_testing::kInterfaceIndex;
using ale_testing::kLocalAddress;
using ale_testing::kRemoteAddress;
using ale_testing::kSubInterfaceIndex;
using ale_testing::kUdp;
using ale_testing::network_bytes;
using wfp::control::CompletionMode;
using wfp::control::PendState;
using wfp::control::TransportDirection;

using AleInboundTest = AlePendingTest;

// Scans the control's pended operations for the id and returns its state; an unknown id records a
// non-fatal failure and returns kParked, so the caller's own expectation reports the mismatch too.
wfp::control::PendState state_of(UINT64 operation) {
  for (const auto& op : wfp::control::pended_operations()) {
    if (op.id == operation) return op.state;
  }
  ADD_FAILURE() << "no operation " << operation;
  return PendState::kParked;
}

// One accept to pend: access is the connection's verdict, packet says whether the request carries
// a received list, and injections and skipped are the expected new injections and 'injection
// skipped' lines.
struct InboundCase {
  const char* name;
  ULONG access;
  bool packet;
  ULONG arrival_interface;
  size_t injections;
  ULONG sub_interface;  // of the injection
  size_t skipped;
};

// The two allowed cases differ only in the arrival interface: arriving on kSubInterfaceIndex, the
// same value as the sub-interface, makes the capture zero the sub-interface, so the injection
// carries 0; arriving on 5 keeps kSubInterfaceIndex.
TEST_F(AleInboundTest, TheCloneIsReinjectedAsReceivedOnlyWhenTheConnectionIsAllowed) {
  const InboundCase cases[] = {
      {"allowed, arrived where delivered", kConnAccessAllowed, true, kSubInterfaceIndex, 1, 0, 0},
      {"allowed, arrived elsewhere", kConnAccessAllowed, true, 5, 1, kSubInterfaceIndex, 0},
      {"refused", kConnAccessRefused, true, 5, 0, 0, 1},
      {"not decided", kConnAccessUnchecked, true, 5, 0, 0, 1},
      {"no packet", kConnAccessAllowed, false, 5, 0, 0, 0},
  };
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  for (const InboundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that count_lines sees only this case's lines.
    clear_debug_lines();
    ConnObj* connection = new_connection(c.access);
    // Injections accumulate across cases, so the count is checked as a difference.
    const size_t injections_before = injections().size();
    wfp::control::ClassifyVerdict verdict;
    ALEPendedPacket* packet =
        classify_for(connection, accept_request(c.packet ? received("hello") : nullptr, c.arrival_interface), &verdict);
    ASSERT_NE(packet, nullptr);
    // The original is blocked while it is pended; only the clone can come back.
    EXPECT_EQ(verdict.action, FWP_ACTION_BLOCK);
    wait_authorized(packet);

    const auto made = injections();
    ASSERT_EQ(made.size(), injections_before + c.injections);
    EXPECT_EQ(count_lines("Pended packet injection skipped because of inspection result"), c.skipped);
    if (c.injections == 0) {
      // Refused, undecided and packetless accepts never reach the re-authorization that moves the
      // operation on.
      EXPECT_EQ(state_of(verdict.pended_operation), PendState::kAwaitingInjection) << "completed, its packet dropped";
      EXPECT_TRUE(callouts().seen().empty());
    } else {
      const auto& injected = made.back();
      EXPECT_EQ(injected.direction, TransportDirection::kReceive);
      EXPECT_EQ(injected.interface_index, kInterfaceIndex);
      EXPECT_EQ(injected.sub_interface_index, c.sub_interface);
      EXPECT_EQ(injected.compartment_id, ale_testing::kCompartment);
      EXPECT_EQ(injected.reauthorized_operation, verdict.pended_operation);
      ASSERT_TRUE(injected.classify.has_value());
      EXPECT_EQ(injected.classify->action, FWP_ACTION_PERMIT);
      EXPECT_TRUE(injected.delivered);
      ASSERT_EQ(injected.lists.size(), 1u);
      const std::vector<UCHAR> data = ndis::control::data_of(injected.lists[0]);
      // The clone was taken with the data start moved back over both headers, so it holds the IP
      // header, the UDP header and the five payload bytes.
      ASSERT_EQ(data.size(), ale_testing::kIpHeaderSize + ale_testing::kUdpHeaderSize + 5);
      EXPECT_EQ(data[0], 0x45) << "from the IP header on";
      // A packet that was not IPsec-protected is cloned without a header rebuild, so the received
      // checksum byte survives.
      EXPECT_EQ(data[10], 0x12) << "its checksum kept";
      EXPECT_EQ(std::string(data.end() - 5, data.end()), "hello");
      EXPECT_EQ(state_of(verdict.pended_operation), PendState::kReauthorized);
      // Held mode keeps the injection's completion until this release, which must find exactly
      // one.
      EXPECT_EQ(wfp::control::release_held_completions(), 1u);
      EXPECT_EQ(count_lines("Reinjection completed for packet: " + pointer_text(packet) + " (Status: 0)"), 1u);
    }
    // Released and reset for each case so the next case starts with no packet and no recorded
    // re-authorizations.
    release_packet(packet);
    callouts().reset();
  }
}

TEST_F(AleInboundTest, AnIPsecProtectedPacketIsReinjectedWithAPlainHeaderAndItsChecksum) {
  wfp::control::set_completion_mode(CompletionMode::kHeld);
  ConnObj* connection = new_connection(kConnAccessAllowed);
  // The IP header starts inside the second MDL: the checksum is written where the clone's data
  // starts, not at the start of its first MDL.
  NET_BUFFER_LIST* list = received("hello", 4, {2});
  // Makes the security query report the list as secure, so the capture rebuilds the clone's
  // header.
  wfp::control::set_packet_ipsec_protected(list);
  ALEPendedPacket* packet = classify_for(connection, accept_request(list, 5));
  wait_authorized(packet);

  ASSERT_EQ(injections().size(), 1u);
  const std::vector<UCHAR> data = ndis::control::data_of(injections()[0].lists.at(0));
  // 20 bytes is the fixed IPv4 header that the checks below index into.
  ASSERT_GE(data.size(), 20u);
  EXPECT_EQ(data[0], 0x45);
  EXPECT_EQ(data[9], kUdp);
  // Source at bytes 12-15 and destination at 16-19: the header is rebuilt with the remote address
  // as source and the local address as destination.
  EXPECT_EQ(std::vector<UCHAR>(data.begin() + 12, data.begin() + 16), network_bytes(kRemoteAddress)) << "from the peer";
  EXPECT_EQ(std::vector<UCHAR>(data.begin() + 16, data.begin() + 20), network_bytes(kLocalAddress)) << "to us";
  // The two checksum bytes are read low byte first and compared with a checksum recomputed over
  // the same header.
  const USHORT stored = static_cast<USHORT>(data[10] | (data[11] << 8));
  EXPECT_NE(stored, 0);
  EXPECT_EQ(stored, IPv4HeaderChecksum(data.data()));
  EXPECT_EQ(count_lines("Fixed IP header checksumm"), 1u);
  EXPECT_EQ(count_lines("* Checksum after FwpsConstructIpHeaderForTransportPacket0: Cloned: [Value:"), 1u);
  // The retreat done for cloning is undone on the original, and the rebuild touches only the
  // clone.
  EXPECT_EQ(ndis::control::data_of(list), std::vector<UCHAR>({'h', 'e', 'l', 'l', 'o'})) << "the original as it was";
  EXPECT_EQ(wfp::control::release_held_completions(), 1u);
  release_packet(packet);
}

// A system without the run-time header routine.
class AleWithoutHeaderRebuildTest : public AlePendingTest {
 protected:
  // Clears the export before the driver starts, so it finds no header routine.
  void before_start() override {
    ASSERT_TRUE(km::control::set_module_export("FWPKCLNT.SYS", "FwpsConstructIpHeaderForTransportPacket0", nullptr));
  }
};

TEST_F(AleWithoutHeaderRebuildTest, AnIPsecProtectedPacketIsNotPendedButAPlainOneIs) {
  ConnObj* connection = new_connection(kConnAccessAllowed);
  NET_BUFFER_LIST* protected_list = received("hello");
  wfp::control::set_packet_ipsec_protected(protected_list);
  wfp::control::ClassifyVerdict verdict;
  EXPECT_EQ(classify_for(connection, accept_request(protected_list, 5), &verdict), nullptr);
  // ConstructIpHeaderForTransportPacket returns STATUS_NOT_IMPLEMENTED when no routine was found,
  // and the pend fails with that status.
  EXPECT_EQ(last_pend_status(), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(verdict.action, FWP_ACTION_PERMIT) << "left to the callout's permit";
  EXPECT_EQ(verdict.pended_operation, 0u);
  EXPECT_EQ(count_lines("Prior to Vista SP1, IP address needs to be updated manually"), 1u);
  // 0xC0000002 is the value of STATUS_NOT_IMPLEMENTED, logged by both the capture and the
  // allocation.
  EXPECT_EQ(count_lines("FwpsConstructIpHeaderForTransportPacket0 failed: 0xC0000002"), 1u);
  EXPECT_EQ(count_lines("AllocateALEPendedPacket failed: 0xC0000002"), 1u);
  run_until_idle();
  // The failed pend leaves no hold on the connection.
  EXPECT_EQ(holds(connection), 0);

  // A list not marked protected needs no header rebuild and pends as usual.
  ALEPendedPacket* packet = classify_for(connection, accept_request(received("plain"), 5));
  ASSERT_NE(packet, nullptr);
  wait_authorized(packet);
  EXPECT_EQ(injections().size(), 1u);
  release_packet(packet);
}

}  // namespace
