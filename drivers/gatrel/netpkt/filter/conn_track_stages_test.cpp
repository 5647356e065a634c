// The filter's tracking stage (an incoming marking option believed from any sender among it), and
// the preparation stages after it that read the tracked connection: the direction stage takes the
// connection's direction and transit mark from it, and the association stage, for a packet
// without an association, the protection mode of the server policy the connection looked up.

#include <cstdint>

#include "km/control/pool.h"
#include "netpkt/filter/conn_track_test_support.h"
#include "netpkt/filter/packet_filter.h"
#include "packet_filter_internal.h"
#include "testing/sd87/net_addr.h"

namespace {

using conn_track_testing::ConnTrackStageTest;
using conn_track_testing::kAck;
using conn_track_testing::kLocalIp;
using conn_track_testing::kLocalPort;
using conn_track_testing::kRemoteIp;
using conn_track_testing::kRemotePort;
using conn_track_testing::kSyn;
using conn_track_testing::kTrackOn;
using conn_track_testing::kTrackStrict;
using conn_track_testing::segment_frame;

// ---- Direction

// The connection query knows no connection here, so the tracked connection decides; a plain ACK
// says nothing of its own about the connection.
struct TrackedDirectionCase {
  // Also the generated test name, so it must stay a valid identifier with no spaces.
  const char* name;
  bool first_inbound;  // the flow's first packet
  bool inbound;        // the packet looked at
  // The direction flags expected on the second packet's context.
  ULONG direction;
};

// The first row: the flow's inbound SYN makes an inbound connection, so the outbound ACK after it
// is only a reply; in the second, an outbound connection makes an inbound ACK both inbound and a
// reply.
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
  // The SYN's context is released at once: only the record it leaves in the tracker matters to the
  // second packet.
  FilteringContext_Release(prepared(segment_frame(tracked.first_inbound, kSyn, 1000, 0), tracked.first_inbound));
  FilteringContext* filtering = prepared(segment_frame(tracked.inbound, kAck, 5000, 1001), tracked.inbound);
  ASSERT_NE(filtering, nullptr);
  // Without a record the direction could not have come from the tracked connection, and the check
  // below would prove nothing.
  ASSERT_NE(filtering->conn_track_info, nullptr);
  EXPECT_EQ(filtering->direction, tracked.direction);
  FilteringContext_Release(filtering);
}

// The lambda names each instance after its row's name field.
INSTANTIATE_TEST_SUITE_P(Packets, TrackedDirectionTest, ::testing::ValuesIn(kTrackedDirectionCases),
                         [](const ::testing::TestParamInfo<TrackedDirectionCase>& named) { return named.param.name; });

TEST_F(ConnTrackStageTest, AConnectionToAnotherHostIsTransit) {
  track(kTrackOn);
  packet_filter_testing::Ipv4Fields fields;
  fields.source = kRemoteIp;
  fields.destination = 0xC0000263;  // not this host's
  fields.transport = packet_filter_testing::tcp(kRemotePort, kLocalPort, kSyn);
  // Cleared so that the line counts below see only this packet's preparation.
  clear_debug_lines();
  FilteringContext* filtering =
      prepared(packet_filter_testing::ethernet(packet_filter_testing::ipv4(fields), frames::kEtherTypeIpv4, true), true);
  ASSERT_NE(filtering, nullptr);
  EXPECT_EQ(filtering->direction, kFilterDirectionInbound | kFilterDirectionTransit);
  // Exactly one direction line, naming the transit direction.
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
  // Inbound like the SYN, so the tracked connection says inbound while the association added since
  // says outbound.
  FilteringContext* filtering = prepared(segment_frame(true, kAck, 1001, 5001), true);
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(filtering->association, nullptr);
  // The disagreement is logged once, naming both sides.
  EXPECT_EQ(lines_with("Something wrong: association direction: Outbound; conn track direction: Inbound"), 1u);
  // The tracked connection's direction wins over the association's.
  EXPECT_EQ(filtering->direction, kFilterDirectionInbound);
  FilteringContext_Release(filtering);
}

// ---- Protection mode from the connection's server policy

constexpr ULONG kLevel = 7;  // the connection's level

// The policy's 8-byte value: the marking setting, then the mode.
uint64_t policy_value(ULONG mode) { return (uint64_t{mode} << 32) | 0x51; }

struct ConnectionModeCase {
  const char* name;
  // Placed in the high half of the policy's value by policy_value, so look_up_server_policy's copy
  // reads it as the mode.
  ULONG policy_mode;
  bool inbound;  // the packet looked at, after the connection's inbound SYN
  // The flags expected after the association stage, built from the aliases below.
  UCHAR protection_flags;
  // 0 where the packet's own direction is protected; kAuthStateNotRequired where it is not.
  UCHAR auth_state;
  // 1 only where the packet is outbound under outbound protection, the one case that takes the
  // connection's level.
  UCHAR authenticated;
  ULONG auth_level;
};

// Short aliases that keep the table rows on one line.
constexpr UCHAR kFromConnection = kProtectionFromConnection;
constexpr UCHAR kOutbound = kProtectionOutbound;
constexpr UCHAR kInbound = kProtectionInbound;
constexpr UCHAR kMatches = kProtectionLevelMatches;

// Worked case: policy_value(2) is 0x0000000200000051, so the record's setting is 0x51 and its mode
// 2, which the rows describe as complemented to 1 for the packet.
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

// Adds the parameter interface to the tracking fixture.
class ConnectionModeTest : public ConnTrackStageTest, public ::testing::WithParamInterface<ConnectionModeCase> {};

TEST_P(ConnectionModeTest, APacketWithoutAnAssociationTakesTheConnectionsPolicy) {
  const ConnectionModeCase& mode = GetParam();
  // The policy value is what look_up_server_policy copies into an incoming connection's record.
  track_with_server_policy(policy_value(mode.policy_mode));
  // An inbound SYN to this host makes a record flagged kConnTrackIncoming, the only kind that
  // looks the policy up.
  FilteringContext* first = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(first, nullptr);
  auto* record = static_cast<ConnTrackInfo*>(first->conn_track_info);
  ASSERT_NE(record, nullptr);
  // The flag equals exactly kConnTrackMarkingPolicyFound: the lookup found a policy and copied its
  // two words.
  ASSERT_EQ(record->marking.flags, kConnTrackMarkingPolicyFound);
  // Set directly, since no authenticated packet raised it; the outbound protected rows expect this
  // 7 as the packet's level.
  record->marking.level = kLevel;
  FilteringContext_Release(first);

  // The connection's second packet, with no association, so only the record's policy can give it a
  // mode.
  FilteringContext* filtering = prepared(segment_frame(mode.inbound, kAck, 5000, 1001), mode.inbound);
  ASSERT_NE(filtering, nullptr);
  EXPECT_EQ(filtering->association, nullptr);
  // The association stage counts as done even though it found no association.
  EXPECT_EQ(filtering->association_stage_done, 1);
  EXPECT_EQ(filtering->protection_flags, mode.protection_flags);
  EXPECT_EQ(filtering->auth_state, mode.auth_state);
  EXPECT_EQ(filtering->authenticated, mode.authenticated);
  EXPECT_EQ(filtering->auth_level, mode.auth_level);
  // A mode taken from the connection never refuses the packet by itself.
  EXPECT_EQ(FilterFinalize(filtering), STATUS_SUCCESS) << "no association applies";
  FilteringContext_Release(filtering);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionModeTest, ::testing::ValuesIn(kConnectionModeCases),
                         [](const ::testing::TestParamInfo<ConnectionModeCase>& named) { return named.param.name; });

TEST_F(ConnTrackStageTest, WithoutAServerPolicyTheConnectionGivesNoMode) {
  // Tracking on but no server policy installed.
  track(kTrackOn);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(filtering->conn_track_info, nullptr);
  // Resolved is set before the lookup, so a lookup that finds nothing is not tried again for this
  // record.
  EXPECT_EQ(static_cast<ConnTrackInfo*>(filtering->conn_track_info)->marking.resolved, 1);
  EXPECT_EQ(filtering->protection_flags, 0);
  EXPECT_EQ(filtering->auth_state, 0);
  FilteringContext_Release(filtering);
}

TEST_F(ConnTrackStageTest, AnAssociationsModeGoesBeforeTheConnections) {
  track_with_server_policy(policy_value(1));
  // The association protects outbound while the connection's policy, mode 1, would ask for inbound
  // protection.
  add_association(1, kSaProtectOutbound);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  ASSERT_NE(filtering->association, nullptr);
  // Only the association's flag: no kProtectionFromConnection bit, so the connection's policy was
  // not used.
  EXPECT_EQ(filtering->protection_flags, kProtectionOutbound);
  EXPECT_EQ(filtering->auth_state, kAuthStateNotRequired);
  FilteringContext_Release(filtering);
}

// ---- The filter's stage

TEST_F(ConnTrackStageTest, ThePreparedPacketCarriesItsRecord) {
  // Tracking on for every test below except the one that turns it off.
  track(kTrackOn);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  // tracking_result shows the stage ran on this packet.
  EXPECT_EQ(filtering->tracking_result, kTrackingChecked);
  ASSERT_NE(filtering->conn_track_info, nullptr);
  // An inbound SYN to this host is recorded with the incoming flag and nothing else.
  EXPECT_EQ(static_cast<ConnTrackInfo*>(filtering->conn_track_info)->flags, kConnTrackIncoming);
  FilteringContext_Release(filtering);
}

TEST_F(ConnTrackStageTest, WithTrackingOffTheStageDoesNothing) {
  track(0);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  EXPECT_EQ(filtering->tracking_result, 0);
  EXPECT_EQ(filtering->conn_track_info, nullptr);
  // With tracking off the tracker made no record at all.
  EXPECT_EQ(record_count(), 0u);
  FilteringContext_Release(filtering);
}

TEST_F(ConnTrackStageTest, AnInvalidPacketIsAuditedAndDropped) {
  // Strict tracking: an ACK for a connection the tracker never saw open is invalid.
  track(kTrackOn | kTrackStrict);
  auto test_packet = packet(segment_frame(true, kAck, 1000, 2000), true);
  // Marked so that the filter judges the packet instead of letting it by.
  test_packet->mark_for_filtering();
  EXPECT_EQ(filter(*test_packet), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lines_with("ConnTrack validation failed: 0xC0000001"), 1u);
  // The refusal is also written once to the audit, under the tracking service's name.
  EXPECT_EQ(audit_lines_with({"NDIS_ConnTrack", "ConnTrack :: invalid packet for such connection state"}).size(), 1u);
}

TEST_F(ConnTrackStageTest, AFailedTrackingIsLoggedAndThePacketGoesOn) {
  track(kTrackOn);
  // Allocations under this tag fail, which the log check below shows makes the tracking call fail.
  km::control::fail_allocations(km::pool_tag("tpct"), true);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  // Turned back on before any ASSERT can end the test early and leave later allocations failing.
  km::control::fail_allocations(km::pool_tag("tpct"), false);
  ASSERT_NE(filtering, nullptr);
  EXPECT_EQ(filtering->tracking_result, 0);
  EXPECT_EQ(filtering->conn_track_info, nullptr);
  EXPECT_EQ(lines_with("ConnTrackMgr_ProcessPacket failed: 0x"), 1u);
  // A tracking failure does not refuse the packet: finalization still passes it.
  EXPECT_EQ(FilterFinalize(filtering), STATUS_SUCCESS);
  FilteringContext_Release(filtering);
}

// Authenticated: by an association's transform, or by a marking option from any sender
// (AnIncomingMarkingOptionIsBelievedFromAnySender).
TEST_F(ConnTrackStageTest, AuthenticatedPacketsRaiseTheConnectionsLevel) {
  track(kTrackOn);
  FilteringContext* filtering = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(filtering, nullptr);
  auto* record = static_cast<ConnTrackInfo*>(filtering->conn_track_info);
  ASSERT_NE(record, nullptr);
  // The test keeps its own reference, since each FilterConnTrack call releases the context's old
  // record before storing the new one.
  obj_addref(record);
  EXPECT_EQ(record->marking.level, 0u);
  // Worked numbers: 5 raises the level from 0 to 5, 3 leaves it at 5 because the level only rises,
  // and 9 raises it to 9.
  for (const auto& [level, expected] : {std::pair{5u, 5u}, std::pair{3u, 5u}, std::pair{9u, 9u}}) {
    filtering->authenticated = 1;
    filtering->auth_level = level;
    UCHAR invalid = 0;
    // The same packet again finds the same record, as the next line checks.
    EXPECT_EQ(FilterConnTrack(filtering, &invalid), STATUS_SUCCESS);
    EXPECT_EQ(filtering->conn_track_info, record);
    EXPECT_EQ(record->marking.level, expected);
  }
  // Not authenticated: the 20 must not reach the record.
  filtering->authenticated = 0;
  filtering->auth_level = 20;
  UCHAR invalid = 0;
  EXPECT_EQ(FilterConnTrack(filtering, &invalid), STATUS_SUCCESS);
  EXPECT_EQ(record->marking.level, 9u) << "an unauthenticated packet changes nothing";
  FilteringContext_Release(filtering);
  // Drops the reference taken above, after the context's own.
  obj_release(record);
}

// A known limit: an incoming packet's marking option is believed from any sender. With no
// association to vouch for it, the level it names becomes the packet's and raises its tracked
// connection's, and the access rules judge by it: a rule that lets in only peers of level 5 and
// above lets the marked SYN in and keeps the unmarked one out.
TEST_F(ConnTrackStageTest, AnIncomingMarkingOptionIsBelievedFromAnySender) {
  // A rule for every direction and any address on both sides, differing only in its action.
  const auto every_packet = [](uint8_t action) {
    sd87::writer::AccessRuleRecord rule;
    rule.service(u"NDIS_Sys")
        .directions({0, 1, 2, 3})
        .local(sd87_testing::ConditionBuilder::any())
        .remote(sd87_testing::ConditionBuilder::any())
        .action(action);
    return rule;
  };
  sd87::writer::Identifier anonymous{};
  anonymous[0] = 2;  // an identifier every anonymous subject holds
  // The rule that admits subjects of level 5 and above; the unmarked SYN fails its level test and
  // meets the catch-all rule of action 2.
  sd87::writer::AccessRuleRecord level_five = every_packet(1);
  level_five.subject_condition(1)
      .policy_modes(0xF)  // every policy mode
      .subject_identifiers({anonymous})
      .level_mode(0x1 | 0x2 | 0x8 | 0x10)  // a level test, equal or higher passes, of the peer's level
      .level(5);
  // Turns tracking on through the published server policy.
  sd87::writer::CurrentServerPolicyRecord policy;
  policy.connection_tracking_flags(kTrackOn);
  publish(sd87::writer::ContainerBuilder().add(level_five).add(every_packet(2)), policy);
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    packet_filter_testing::Ipv4Fields fields;
    fields.source = kRemoteIp;
    fields.destination = kLocalIp;
    // Different source ports keep the two SYNs on separate records, so the marked one cannot raise
    // the unmarked one's level.
    fields.transport = packet_filter_testing::tcp(marked ? 40001 : 40000, kLocalPort, kSyn, 1000, 0);
    if (marked) {
      fields.options = {0x82, 0x05, 0xAB, 0x91, 0x02, 0x00, 0x01, 0x01};  // level 200
      // The IHL of 7 words, 28 bytes, covers the 20-byte header plus the 8 option bytes.
      fields.version_ihl = 0x47;
    }
    FilteringContext* filtering = prepared(packet_filter_testing::ethernet(packet_filter_testing::ipv4(fields),
                                                                           frames::kEtherTypeIpv4, true),
                                           true);
    ASSERT_NE(filtering, nullptr);
    EXPECT_EQ(filtering->association, nullptr);
    // Only the marked packet counts as authenticated, though no association vouches for it.
    EXPECT_EQ(filtering->authenticated, marked ? 1 : 0);
    const auto* record = static_cast<ConnTrackInfo*>(filtering->conn_track_info);
    ASSERT_NE(record, nullptr);
    // The option's level reaches the tracked record through FilterConnTrack's raise.
    EXPECT_EQ(record->marking.level, marked ? 200u : 0u);
    // The level 5 rule admits the marked SYN; the unmarked one is refused.
    EXPECT_EQ(NT_SUCCESS(FilterFinalize(filtering)), marked);
    FilteringContext_Release(filtering);
  }
}

TEST_F(ConnTrackStageTest, TheServerPolicyIsCopiedOnceForAConnectionToThisHost) {
  // Worked split: the low four bytes 0x55667788 become the setting and the high four 0x11223344
  // the mode, as the checks below expect.
  track_with_server_policy(0x1122334455667788ULL);
  FilteringContext* first = prepared(segment_frame(true, kSyn, 1000, 0), true);
  ASSERT_NE(first, nullptr);
  auto* record = static_cast<ConnTrackInfo*>(first->conn_track_info);
  ASSERT_NE(record, nullptr);
  // Keeps the record alive after the context releases it, so its fields can be read afterwards.
  obj_addref(record);
  FilteringContext_Release(first);
  EXPECT_EQ(record->flags, kConnTrackIncoming);
  EXPECT_EQ(record->marking.resolved, 1);
  EXPECT_EQ(record->marking.flags, kConnTrackMarkingPolicyFound);
  EXPECT_EQ(record->marking.setting, 0x55667788u);
  EXPECT_EQ(record->marking.mode, 0x11223344u);
  // Another policy later: the record keeps the value it looked up.
  track_with_server_policy(0x0A0B0C0D01020304ULL);
  // The ACK finds the record already resolved, so look_up_server_policy returns before any lookup.
  FilteringContext_Release(prepared(segment_frame(true, kAck, 1001, 0), true));
  EXPECT_EQ(record->marking.setting, 0x55667788u);
  obj_release(record);
}

// A connection whose record is not flagged as coming to this host.
struct UnresolvedCase {
  const char* name;
  bool inbound;
  uint32_t local;  // the local side's address
};

// One connection started by this host, and one passing through to an address that is not this
// host's.
const UnresolvedCase kUnresolvedCases[] = {
    {"Outgoing", false, kLocalIp},
    {"IncomingToAnotherHost", true, 0xC0000263},
};

class UnresolvedTest : public ConnTrackStageTest, public ::testing::WithParamInterface<UnresolvedCase> {};

TEST_P(UnresolvedTest, OtherConnectionsLookNothingUp) {
  const UnresolvedCase& unresolved = GetParam();
  track_with_server_policy(0x1122334455667788ULL);
  packet_filter_testing::Ipv4Fields fields;
  // Source and destination swap with the direction, so local is always the local side's address.
  fields.source = unresolved.inbound ? kRemoteIp : unresolved.local;
  fields.destination = unresolved.inbound ? unresolved.local : kRemoteIp;
  fields.transport = unresolved.inbound ? packet_filter_testing::tcp(kRemotePort, kLocalPort, kSyn)
                                        : packet_filter_testing::tcp(kLocalPort, kRemotePort, kSyn);
  FilteringContext* filtering = prepared(
      packet_filter_testing::ethernet(packet_filter_testing::ipv4(fields), frames::kEtherTypeIpv4, unresolved.inbound),
      unresolved.inbound);
  ASSERT_NE(filtering, nullptr);
  auto* record = static_cast<ConnTrackInfo*>(filtering->conn_track_info);
  ASSERT_NE(record, nullptr);
  // Anything but the incoming-to-this-host flag makes look_up_server_policy return at once.
  EXPECT_NE(record->flags, kConnTrackIncoming);
  // That early return comes before resolved is set, so the record stays unresolved with no policy
  // flags.
  EXPECT_EQ(record->marking.resolved, 0);
  EXPECT_EQ(record->marking.flags, 0);
  FilteringContext_Release(filtering);
}

// Names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Connections, UnresolvedTest, ::testing::ValuesIn(kUnresolvedCases),
                         [](const ::testing::TestParamInfo<UnresolvedCase>& named) { return named.param.name; });

}  // namespace
