// The preparation stages after tracking that read the tracked connection: the direction stage takes
// the connection's direction and transit mark from it, and the association stage, for a packet
// without an association, the protection mode of the server policy the connection looked up.

#include <cstdint>

#include "conn_track_test_support.h"
#include "netpkt/filter/packet_filter.h"

namespace {

using conn_track_testing::ConnTrackStageTest;
using conn_track_testing::kAck;
using conn_track_testing::kLocalIp;
using conn_track_testing::kLocalPort;
using conn_track_testing::kRemoteIp;
using conn_track_testing::kRemotePort;
using conn_track_testing::kSyn;
using conn_track_testing::kTrackOn;
using conn_track_testing::segment_frame;

// ---- Direction

// The connection query knows no connection here, so the tracked connection decides; a plain ACK
// says nothing of its own about the connection.
struct TrackedDirectionCase {
  const char* name;
  bool first_inbound;  // the flow's first packet
  bool inbound;        // the packet looked at
  ULONG direction;
};

const TrackedDirectionCase kTrackedDirectionCases[] = {
    {"ReplyToAnInboundConnection", true, false, kFilterDirectionReply},
    {"ReplyToAnOutboundConnection", false, true, kFilterDirectionInbound | kFilterDirectionReply},
    {"InboundConnectionGoingOn", true, true, kFilterDirectionInbound},
    {"OutboundConnectionGoingOn", false, false, 0},
};

class TrackedDirectionTest : public ConnTrackStageTest, public ::testing::WithParamInterface<TrackedDirectionCase> {};

TEST_P(TrackedDirectionTest, TheTrackedConnectionDecidesWhenTheQueryKnowsNothing) {
  const TrackedDirectionCase& tracked = GetParam();
  track(kTrackOn);
  FilteringContext_Release(prepared(segment_frame(tracked.first_inbound, kSyn, 1000, 0), tracked.first_inbound));
  FilteringContext* filtering = prepared(segment_frame(tracked.inbound, kAck, 5000, 1001), tracked.inbound);
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(filtering->conn_track_info, nullptr);
  EXPECT_EQ(filtering->direction, tracked.direction);
  FilteringContext_Release(filtering);
}

INSTANTIATE_TEST_SUITE_P(Packets, TrackedDirectionTest, ::testing::ValuesIn(kTrackedDirectionCases),
                         [](const ::testing::TestParamInfo<TrackedDirectionCase>& named) { return named.param.name; });

TEST_F(ConnTrackStageTest, AConnectionToAnotherHostIsTransit) {
  track(kTrackOn);
  packet_filter_testing::Ipv4Fields fields;
  fields.source = kRemoteIp;
  fields.destination = 0xC0000263;  // not this host's
  fields.transport = packet_filter_testing::tcp(kRemotePort, kLocalPort, kSyn);
  clear_debug_lines();
  FilteringContext* filtering =
      prepared(packet_filter_testing::ethernet(packet_filter_testing::ipv4(fields), frames::kEtherTypeIpv4, true), true);
  ASSERT_NE(filtering, nullptr);
  EXPECT_EQ(filtering->direction, kFilterDirectionInbound | kFilterDirectionTransit);
  EXPECT_EQ(lines_with("Detected direction for packet"), 1u);
  EXPECT_EQ(lines_with(": Inbound-Transit"), 1u);
  FilteringContext_Release(filtering);
  // The same connection to this host's own address is not.
  filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  EXPECT_EQ(filtering->direction, kFilterDirectionInbound);
  FilteringContext_Release(filtering);
}

TEST_F(ConnTrackStageTest, AnAssociationThatDisagreesWithTheTrackedConnectionIsLoggedAndTheConnectionDecides) {
  track(kTrackOn);
  // The connection starts inbound before any association is there; the association's flags say
  // outbound.
  FilteringContext_Release(prepared(segment_frame(true, kSyn, 1000, 0), true));
  add_association(1);
  clear_debug_lines();
  FilteringContext* filtering = prepared(segment_frame(true, kAck, 1001, 5001), true);
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(filtering->association, nullptr);
  EXPECT_EQ(lines_with("Something wrong: association direction: Outbound; conn track direction: Inbound"), 1u);
  EXPECT_EQ(filtering->direction, kFilterDirectionInbound);
  FilteringContext_Release(filtering);
}

// ---- Protection mode from the connection's server policy

constexpr ULONG kLevel = 7;  // the connection's level

// The policy's 8-byte value: the marking setting, then the mode.
uint64_t policy_value(ULONG mode) { return (uint64_t{mode} << 32) | 0x51; }

struct ConnectionModeCase {
  const char* name;
  ULONG policy_mode;
  bool inbound;  // the packet looked at, after the connection's inbound SYN
  UCHAR protection_flags;
  UCHAR auth_state;
  UCHAR authenticated;
  ULONG auth_level;
};

constexpr UCHAR kFromConnection = kProtectionFromConnection;
constexpr UCHAR kOutbound = kProtectionOutbound;
constexpr UCHAR kInbound = kProtectionInbound;
constexpr UCHAR kMatches = kProtectionLevelMatches;

const ConnectionModeCase kConnectionModeCases[] = {
    // Mode 2, complemented to 1: outbound packets protected, with the connection's level.
    {"OutboundProtectedTakesTheConnectionsLevel", 2, false, kOutbound | kFromConnection | kMatches, 0, 1, kLevel},
    {"InboundUnprotectedNeedsNothing", 2, true, kOutbound | kFromConnection, kAuthStateNotRequired, 0, 0},
    // Mode 1, complemented to 2: inbound packets must be protected.
    {"InboundMustBeProtected", 1, true, kInbound | kFromConnection, 0, 0, 0},
    {"OutboundUnprotected", 1, false, kInbound | kFromConnection, kAuthStateNotRequired, 0, 0},
    // Mode 3 stays 3.
    {"BothWaysOutbound", 3, false, kOutbound | kInbound | kFromConnection | kMatches, 0, 1, kLevel},
    {"BothWaysInbound", 3, true, kOutbound | kInbound | kFromConnection, 0, 0, 0},
    // A policy of mode 0 asks for nothing.
    {"ZeroMode", 0, false, 0, 0, 0, 0},
};

class ConnectionModeTest : public ConnTrackStageTest, public ::testing::WithParamInterface<ConnectionModeCase> {};

TEST_P(ConnectionModeTest, APacketWithoutAnAssociationTakesTheConnectionsPolicy) {
  const ConnectionModeCase& mode = GetParam();
  track_with_server_policy(policy_value(mode.policy_mode));
  FilteringContext* first = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(first, nullptr);
  auto* record = static_cast<ConnTrackInfo*>(first->conn_track_info);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->marking.flags, kConnTrackMarkingPolicyFound);
  record->marking.level = kLevel;
  FilteringContext_Release(first);

  FilteringContext* filtering = prepared(segment_frame(mode.inbound, kAck, 5000, 1001), mode.inbound);
  ASSERT_NE(filtering, nullptr);
  EXPECT_EQ(filtering->association, nullptr);
  EXPECT_EQ(filtering->association_stage_done, 1);
  EXPECT_EQ(filtering->protection_flags, mode.protection_flags);
  EXPECT_EQ(filtering->auth_state, mode.auth_state);
  EXPECT_EQ(filtering->authenticated, mode.authenticated);
  EXPECT_EQ(filtering->auth_level, mode.auth_level);
  EXPECT_EQ(FilterFinalize(filtering), STATUS_SUCCESS) << "no association applies";
  FilteringContext_Release(filtering);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionModeTest, ::testing::ValuesIn(kConnectionModeCases),
                         [](const ::testing::TestParamInfo<ConnectionModeCase>& named) { return named.param.name; });

TEST_F(ConnTrackStageTest, WithoutAServerPolicyTheConnectionGivesNoMode) {
  track(kTrackOn);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(filtering->conn_track_info, nullptr);
  EXPECT_EQ(static_cast<ConnTrackInfo*>(filtering->conn_track_info)->marking.resolved, 1);
  EXPECT_EQ(filtering->protection_flags, 0);
  EXPECT_EQ(filtering->auth_state, 0);
  FilteringContext_Release(filtering);
}

TEST_F(ConnTrackStageTest, AnAssociationsModeGoesBeforeTheConnections) {
  track_with_server_policy(policy_value(1));
  add_association(1, kSaProtectOutbound);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(filtering->association, nullptr);
  EXPECT_EQ(filtering->protection_flags, kProtectionOutbound);
  EXPECT_EQ(filtering->auth_state, kAuthStateNotRequired);
  FilteringContext_Release(filtering);
}

}  // namespace
