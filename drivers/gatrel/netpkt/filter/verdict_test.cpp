// The verdict: authentication and tracking failures audited once each, the access levels with
// their report order, the translation report, learning messages and the environment routine.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corbel/auth_rules.h"
#include "netpkt/filter/expr_globals.h"
#include "netpkt/filter/filter_test_support.h"
#include "sd87/access_rule_writer.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/translation_rule_writer.h"
#include "testing/corbel/interim_exports_double.h"
#include "testing/sd87/net_addr.h"

namespace packet_filter_testing {
namespace {

using sd87_testing::ConditionBuilder;

// A rule of an access level for every packet, allowing or denying, with a RuleActions block of
// `actions` flags (0: none).
sd87::writer::AccessRuleRecord level_rule(std::u16string_view service, bool allow, uint8_t actions = 0,
                                          uint32_t result = 0) {
  // Directions 0 to 3 and the any-address conditions make the rule match every packet, so only its
  // service (the level), its action and its result word vary between tests.
  sd87::writer::AccessRuleRecord rule;
  rule.service(service)
      .directions({0, 1, 2, 3})
      .local(ConditionBuilder::any())
      .remote(ConditionBuilder::any())
      .action(allow ? 1 : 2)
      .result(result);
  // With no flags, no RuleActions block is attached; kReport is what makes a level produce an
  // audit line.
  if (actions != 0) rule.actions(sd87::writer::RuleActionsRecord().flags(actions));
  return rule;
}


// Rules are added in the list's order; the tests depend on the service names to pick the level,
// not on this order.
sd87::writer::ContainerBuilder rules(std::vector<sd87::writer::AccessRuleRecord> list) {
  sd87::writer::ContainerBuilder container;
  for (const auto& rule : list) container.add(rule);
  return container;
}

// Turning on signature intrusion detection adds the NDIS_IPS level to the check; the tests answer
// it through gPacketFilterSeams.ids.
sd87::writer::CurrentServerPolicyRecord with_ids() {
  sd87::writer::CurrentServerPolicyRecord policy;
  policy.IDSConfig(sd87::writer::IDSConfigRecord().signature_intrusion_detection_on(true));
  return policy;
}

class VerdictTest : public PacketFilterTest {
 protected:
  // The services of the audit lines, in file order.
  std::vector<std::string> audited_services(std::initializer_list<std::string_view> services) {
    // An audit line that names several of the given services adds each of them, in the order they
    // are listed, so the result follows the line order of the file first.
    std::vector<std::string> found;
    for (const std::string& line : audit_lines_with({})) {
      for (std::string_view service : services) {
        if (line.find(service) != std::string::npos) found.emplace_back(service);
      }
    }
    return found;
  }

  // The packet is kept in packets_ for the fixture's lifetime, so it outlives the returned
  // Prepared that refers to it.
  Prepared prepare_marked(const Bytes& frame, bool inbound) {
    auto test_packet = packet(frame, inbound);
    test_packet->mark_for_filtering();
    packets_.push_back(std::move(test_packet));
    return prepare(*packets_.back());
  }

  std::vector<std::unique_ptr<TestPacket>> packets_;
};

TEST_F(VerdictTest, MandatoryAuthenticationWithoutAnAssociationIsAuditedOnceAndDropped) {
  sd87::writer::AuthRuleRecord rule;
  rule.service(u"NDIS_Auth")
      .first(ConditionBuilder::exact("192.0.2.10"))
      .second(ConditionBuilder::any())
      .required(1)
      .flags(AUTH_RULE_MANDATORY);
  sd87::writer::ContainerBuilder container;
  container.add(rule);
  publish(container);
  auto test_packet = packet(tcp_frame(true, kSyn), true);
  clear_debug_lines();
  EXPECT_EQ(filter(*test_packet), STATUS_UNSUCCESSFUL);
  // Each of the four log lines must appear exactly once, and a single NDIS_Auth audit follows: the
  // failure is reported once even though several layers see it.
  EXPECT_EQ(lines_with("Auth is mandatory but no SA present - dropping packet"), 1u);
  EXPECT_EQ(lines_with("Invalid received packet authentication data"), 1u);
  EXPECT_EQ(lines_with("Auth is mandatory, but there is no SA present"), 1u);
  EXPECT_EQ(lines_with("Auth validation failed: 0xC0000001"), 1u);
  EXPECT_EQ(audit_lines_with({"NDIS_Auth", "Auth Mandatory"}).size(), 1u);
}

struct ReasonCase {
  const char* name;
  UCHAR auth_state;
  const char* text;
  ULONG counter;
};

// Each case sets the auth-state bits the transforms would have left. No bits means the packet was
// unsigned; Protected alone means the signature check failed; Protected with SignatureValid but
// without NotReplay marks a duplicate.
const ReasonCase kReasonCases[] = {
    {"Unsigned", 0, "Unsigned Message", kAssocStatsUnsignedMessages},
    {"InvalidSignature", kAuthStateProtected, "Invalid Signature", kAssocStatsInvalidSignatures},
    {"Duplicate", kAuthStateProtected | kAuthStateSignatureValid, "Duplicate Packet", kAssocStatsDuplicatePackets},
};

class ReasonTest : public VerdictTest, public ::testing::WithParamInterface<ReasonCase> {};

// An association that wants inbound packets protected; the packet's authentication state is what
// the transforms would have left.
TEST_P(ReasonTest, AProtectedAssociationsFailureIsAuditedWithItsReasonAndCounted) {
  add_association(1, kSaProtectInbound);
  auto test_packet = packet(tcp_frame(true, kAck), true);
  Prepared prepared = prepare(*test_packet);
  ASSERT_EQ(prepared.status, STATUS_SUCCESS);
  ASSERT_NE(prepared.filtering, nullptr);
  FilteringContext* filtering = prepared.filtering;
  EXPECT_NE(filtering->association, nullptr);
  EXPECT_EQ(filtering->association_applies, 1);
  EXPECT_EQ(filtering->protection_flags, kProtectionInbound);
  EXPECT_EQ(filtering->auth_state & kAuthStateNotRequired, 0);
  // The bits are OR-ed into what preparation set, which must not include NotRequired; otherwise
  // the check would be skipped.
  filtering->auth_state |= GetParam().auth_state;
  clear_debug_lines();
  EXPECT_EQ(FilterFinalize(filtering), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lines_with(GetParam().text), 1u);
  EXPECT_EQ(context().assoc_stats.touched & GetParam().counter, GetParam().counter);
  // Only the case's own counter may rise, so the three counters add up to exactly 1.
  EXPECT_EQ(context().assoc_stats.unsigned_messages + context().assoc_stats.invalid_signatures +
                context().assoc_stats.duplicate_packets,
            1u);
  FilteringContext_Release(filtering);
  // The audit line is counted only after the context is released.
  EXPECT_EQ(audit_lines_with({"NDIS_Auth", GetParam().text}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Reasons, ReasonTest, ::testing::ValuesIn(kReasonCases),
                         [](const ::testing::TestParamInfo<ReasonCase>& param_info) { return param_info.param.name; });

TEST_F(VerdictTest, AProvenPacketOfAProtectedAssociationPasses) {
  add_association(1, kSaProtectInbound);
  auto test_packet = packet(tcp_frame(true, kAck), true);
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  // All three proofs together (protected, valid signature, not a replay) are what let a packet of
  // an inbound-protected association pass.
  prepared.filtering->auth_state |= kAuthStateProtected | kAuthStateSignatureValid | kAuthStateNotReplay;
  EXPECT_EQ(FilterFinalize(prepared.filtering), STATUS_SUCCESS);
  FilteringContext_Release(prepared.filtering);
  EXPECT_TRUE(audit_lines_with({"NDIS_Auth"}).empty());
}

TEST_F(VerdictTest, AnOutboundPacketWhoseIdentificationWasNotStoredGoesOutUnsigned) {
  add_association(0, kSaProtectOutbound);
  auto test_packet = packet(tcp_frame(false, kAck), false);
  clear_debug_lines();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  EXPECT_EQ(lines_with("PKTID not found: SENDING UNSIGNED (PktID:4660)"), 1u);
  // Without the stored identification, preparation drops the association, so nothing applies and
  // the packet passes unsigned.
  EXPECT_EQ(prepared.filtering->association, nullptr);
  EXPECT_EQ(prepared.filtering->association_applies, 0);
  EXPECT_EQ(FilterFinalize(prepared.filtering), STATUS_SUCCESS);
  FilteringContext_Release(prepared.filtering);
}

TEST_F(VerdictTest, AnAssociationsUnknownAccessTokenMeansAnonymous) {
  // Token 77 is not known; preparation then treats the packet as anonymous and drops the
  // association, and it passes.
  add_association(1, kSaProtectInbound, 77);
  auto test_packet = packet(tcp_frame(true, kAck), true);
  clear_debug_lines();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  EXPECT_EQ(lines_with("AccessToken 77 not found - processing as anonymous"), 1u);
  EXPECT_EQ(prepared.filtering->association, nullptr);
  EXPECT_EQ(FilterFinalize(prepared.filtering), STATUS_SUCCESS);
  FilteringContext_Release(prepared.filtering);
}

// A packet to 0.0.0.0 finds the association of any local address, whose own list differs.
TEST_F(VerdictTest, AnAssociationWhoseListsDifferIsRefused) {
  add_association(1);
  Ipv4Fields fields;
  // Destination 0 makes the lookup find the association added for any local address; the address
  // check then fails during preparation, and no context is returned.
  fields.destination = 0;
  fields.transport = tcp(kRemotePort, kLocalPort, kAck);
  auto test_packet = packet(ethernet(ipv4(fields)), true);
  test_packet->mark_for_filtering();
  clear_debug_lines();
  Prepared prepared = prepare(*test_packet);
  EXPECT_EQ(prepared.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(prepared.filtering, nullptr);
  EXPECT_EQ(lines_with("addresses do not match SA"), 1u);
  EXPECT_EQ(lines_with("SA Address validation failed: 0xC0000001"), 1u);
}

TEST_F(VerdictTest, TrackingThatFindsThePacketInvalidIsAuditedOnceAndDropped) {
  gPacketFilterSeams.conn_track_enabled = 1;
  // The seam reports success but marks the packet invalid, which is the only case here that drops
  // it and writes an NDIS_ConnTrack audit.
  gPacketFilterSeams.conn_track = [](FilteringContext*, UCHAR* invalid) {
    *invalid = 1;
    return STATUS_SUCCESS;
  };
  auto test_packet = packet(tcp_frame(true, kAck), true);
  test_packet->mark_for_filtering();
  clear_debug_lines();
  EXPECT_EQ(filter(*test_packet), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(lines_with("ConnTrack validation failed: 0xC0000001"), 1u);
  EXPECT_EQ(audit_lines_with({"NDIS_ConnTrack", "ConnTrack :: invalid packet for such connection state"}).size(), 1u);
}

TEST_F(VerdictTest, TrackingFailuresChangeNothing) {
  gPacketFilterSeams.conn_track_enabled = 1;
  for (NTSTATUS failure : {STATUS_NOT_SUPPORTED, static_cast<NTSTATUS>(0x80000010), STATUS_INSUFFICIENT_RESOURCES}) {
    // A capture-less lambda is needed to fit the seam's function type, so the status it returns is
    // passed through a static.
    static NTSTATUS answer;
    answer = failure;
    gPacketFilterSeams.conn_track = [](FilteringContext*, UCHAR*) { return answer; };
    auto test_packet = packet(tcp_frame(true, kAck), true);
    test_packet->mark_for_filtering();
    clear_debug_lines();
    EXPECT_EQ(filter(*test_packet), STATUS_SUCCESS);
    // The packet passes under every failure; only STATUS_INSUFFICIENT_RESOURCES is logged.
    EXPECT_EQ(lines_with("ConnTrackMgr_ProcessPacket failed"), failure == STATUS_INSUFFICIENT_RESOURCES ? 1u : 0u);
  }
}

TEST_F(VerdictTest, AnArpFrameIsCheckedByLevelsOneAndTwo) {
  publish(rules({level_rule(u"NDIS_Norm", true, kReport), level_rule(u"NDIS_Sys", true, kReport),
                 level_rule(u"NDIS_Eth", true, kReport)}));
  frames::Arp arp;
  arp.sender_ip = kRemoteIp;
  auto test_packet = packet(ethernet(arp.bytes(), frames::kEtherTypeArp), true);
  EXPECT_EQ(filter(*test_packet), STATUS_SUCCESS);
  // An ARP frame is checked by NDIS_Eth and NDIS_Sys, in that order, and never by NDIS_Norm.
  EXPECT_EQ(audited_services({"NDIS_Norm", "NDIS_Sys", "NDIS_Eth"}), (std::vector<std::string>{"NDIS_Eth", "NDIS_Sys"}));
}

TEST_F(VerdictTest, LevelsAreReportedInTheirOrderForTheDirection) {
  publish(rules({level_rule(u"NDIS_Norm", true, kReport), level_rule(u"NDIS_Sys", true, kReport),
                 level_rule(u"NDIS_Eth", true, kReport)}));
  auto inbound = packet(tcp_frame(true, kAck), true);
  EXPECT_EQ(filter(*inbound), STATUS_SUCCESS);
  // Inbound goes NDIS_Eth, NDIS_Sys, NDIS_Norm, and outbound goes the reverse. Audit lines pile up
  // across both packets, so the second expectation holds all six.
  EXPECT_EQ(audited_services({"NDIS_Norm", "NDIS_Sys", "NDIS_Eth"}),
            (std::vector<std::string>{"NDIS_Eth", "NDIS_Sys", "NDIS_Norm"}));
  auto outbound = packet(tcp_frame(false, kAck), false);
  EXPECT_EQ(filter(*outbound), STATUS_SUCCESS);
  EXPECT_EQ(audited_services({"NDIS_Norm", "NDIS_Sys", "NDIS_Eth"}),
            (std::vector<std::string>{"NDIS_Eth", "NDIS_Sys", "NDIS_Norm", "NDIS_Norm", "NDIS_Sys", "NDIS_Eth"}));
}

TEST_F(VerdictTest, NoLevelIsReportedAfterTheFirstDenial) {
  publish(rules({level_rule(u"NDIS_Norm", true, kReport), level_rule(u"NDIS_Sys", false, kReport),
                 level_rule(u"NDIS_Eth", true, kReport)}));
  auto outbound = packet(tcp_frame(false, kAck), false);
  EXPECT_EQ(filter(*outbound), STATUS_UNSUCCESSFUL);
  // Outbound, NDIS_Norm allows and NDIS_Sys denies, so NDIS_Eth is never reached or reported.
  EXPECT_EQ(audited_services({"NDIS_Norm", "NDIS_Sys", "NDIS_Eth"}), (std::vector<std::string>{"NDIS_Norm", "NDIS_Sys"}));
}

TEST_F(VerdictTest, ALevelWhoseResultWordHasBitZeroEndsTheCheck) {
  // NDIS_Norm allows with result word 1, so the denying NDIS_Sys is never consulted and the
  // outbound packet passes.
  publish(rules({level_rule(u"NDIS_Norm", true, kReport, 1), level_rule(u"NDIS_Sys", false, kReport)}));
  auto outbound = packet(tcp_frame(false, kAck), false);
  EXPECT_EQ(filter(*outbound), STATUS_SUCCESS);
  EXPECT_EQ(audited_services({"NDIS_Norm", "NDIS_Sys"}), (std::vector<std::string>{"NDIS_Norm"}));
}

TEST_F(VerdictTest, TheIntrusionLevelIsAskedWhenDetectionIsOnAndReportedFirstInbound) {
  publish(rules({level_rule(u"NDIS_Sys", true, kReport)}), with_ids());
  // Static, so the actions buffer the seam hands back stays valid after the lambda returns.
  static const std::vector<uint8_t> ids_actions = sd87::writer::RuleActionsRecord().flags(kReport).build();
  gPacketFilterSeams.ids = [](FilteringContext*, const AccessCheckRequest*, AccessCheckCallbacks*, UCHAR* allowed,
                              ULONG* result, const UCHAR** actions, CfgReleaseClosure* closure) {
    *allowed = 0;
    *result = 0;
    *actions = ids_actions.data();
    *closure = {};
    return STATUS_SUCCESS;
  };
  // The intrusion level needs the adapter to have a connection; without one the check fails with
  // STATUS_NOT_FOUND, as a later test shows.
  give_adapter_a_connection();
  auto inbound = packet(udp_frame(true), true);
  EXPECT_EQ(filter(*inbound), STATUS_UNSUCCESSFUL);
  // Inbound, NDIS_IPS is asked first; its denial ends the check before NDIS_Sys.
  EXPECT_EQ(audited_services({"NDIS_Sys", "NDIS_IPS"}), (std::vector<std::string>{"NDIS_IPS"}));
  // Outbound the levels are reported from 0 on, so the allowing level 1 comes first.
  auto outbound = packet(udp_frame(false), false);
  EXPECT_EQ(filter(*outbound), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(audited_services({"NDIS_Sys", "NDIS_IPS"}),
            (std::vector<std::string>{"NDIS_IPS", "NDIS_Sys", "NDIS_IPS"}));
}

TEST_F(VerdictTest, ALevelsFailureDropsThePacket) {
  publish(rules({level_rule(u"NDIS_Sys", true, kReport)}), with_ids());
  gPacketFilterSeams.ids = [](FilteringContext*, const AccessCheckRequest*, AccessCheckCallbacks*, UCHAR*, ULONG*,
                              const UCHAR**, CfgReleaseClosure*) { return STATUS_INSUFFICIENT_RESOURCES; };
  give_adapter_a_connection();
  auto inbound = packet(udp_frame(true), true);
  clear_debug_lines();
  // The level's failure status becomes the packet's result. Because NDIS_IPS comes first inbound,
  // NDIS_Sys is never reported.
  EXPECT_EQ(filter(*inbound), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(lines_with("AccessCheck failed: 0xC000009A"), 1u);
  EXPECT_TRUE(audit_lines_with({"NDIS_Sys"}).empty());
}

TEST_F(VerdictTest, TheIntrusionLevelWithoutAnAdapterConnectionDropsThePacket) {
  publish(rules({level_rule(u"NDIS_Sys", true, kReport)}), with_ids());
  auto inbound = packet(udp_frame(true), true);
  clear_debug_lines();
  EXPECT_EQ(filter(*inbound), STATUS_NOT_FOUND);
  EXPECT_EQ(lines_with("AccessCheck failed: 0xC0000225"), 1u);
}

TEST_F(VerdictTest, ATranslationIsReportedOnce) {
  sd87::writer::ContainerBuilder container;
  container.add(translation_rule(false, kReport));
  publish(container);
  auto outbound = packet(tcp_frame(false, kAck), false);
  Prepared prepared = prepare(*outbound);
  ASSERT_NE(prepared.filtering, nullptr);
  EXPECT_EQ(FilterFinalize(prepared.filtering), STATUS_SUCCESS);
  // Finalizing reports the translation and clears translation_actions; exactly one NDIS_Trans line
  // results.
  EXPECT_EQ(prepared.filtering->translation_actions, nullptr) << "reported and let go";
  FilteringContext_Release(prepared.filtering);
  const std::vector<std::string> lines = audit_lines_with({"NDIS_Trans"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("192.0.2.10"), std::string::npos) << lines[0] << ": the address before translation";
}

struct LearningCase {
  const char* name;
  bool inbound;
  std::vector<sd87::writer::AccessRuleRecord> rules;
  UCHAR flags;
};

// The expected flags byte for each case. An outbound packet allowed at level zero adds 0x10 to the
// no-rule case; an inbound packet denied at level one loses 0x01 and gains 0x40.
const LearningCase kLearningCases[] = {
    {"NoRules", true, {}, 0x01 | 0x08 | 0x20},
    {"AllowedByLevelZero", false, {level_rule(u"NDIS_Norm", true)}, 0x01 | 0x08 | 0x10 | 0x20},
    {"DeniedByLevelOne", true, {level_rule(u"NDIS_Sys", false)}, 0x08 | 0x20 | 0x40},
};

class LearningTest : public VerdictTest, public ::testing::WithParamInterface<LearningCase> {};

TEST_P(LearningTest, APacketIsReportedWithItsLevelsAndVerdict) {
  corbel_testing::InterimExportsDouble reports;
  sd87::writer::CurrentServerPolicyRecord policy;
  // The end time lies far in the future, so learning mode is on once the policy is published; the
  // next line checks this.
  policy.learning_mode_on(true).learning_mode_end_time(20991231235959);
  publish(rules(GetParam().rules), policy);
  ASSERT_NE(context().flags & kNetPktContextLearningMode, 0u);
  auto test_packet = packet(tcp_frame(GetParam().inbound, kAck), GetParam().inbound);
  test_packet->mark_for_filtering();
  // The verdict is not checked; only the single learning message is.
  filter(*test_packet);
  const std::vector<LearningModeMessage> messages = reports.learning_mode_messages();
  ASSERT_EQ(messages.size(), 1u);
  const LearningModeMessage& message = messages[0];
  EXPECT_EQ(message.version, 1u);
  EXPECT_EQ(message.direction, GetParam().inbound ? 1u : 0u);
  const NetAddr local = ipv4_address(kLocalIp, 6, kLocalPort);
  const NetAddr remote = ipv4_address(kRemoteIp, 6, kRemotePort);
  // The addresses are compared byte for byte against protocol 6 with each side's port: local is
  // this host and remote is the peer, whatever the direction.
  EXPECT_EQ(std::memcmp(&message.local, &local, sizeof local), 0);
  EXPECT_EQ(std::memcmp(&message.remote, &remote, sizeof remote), 0);
  EXPECT_EQ(UCHAR{message.flags}, GetParam().flags);
}

INSTANTIATE_TEST_SUITE_P(Packets, LearningTest, ::testing::ValuesIn(kLearningCases),
                         [](const ::testing::TestParamInfo<LearningCase>& param_info) { return param_info.param.name; });

TEST_F(VerdictTest, AReplyIsNotReportedToLearningMode) {
  corbel_testing::InterimExportsDouble reports;
  sd87::writer::CurrentServerPolicyRecord policy;
  policy.learning_mode_on(true).learning_mode_end_time(20991231235959);
  publish(sd87::writer::ContainerBuilder(), policy);
  // An outbound SYN|ACK passes but sends no learning message.
  auto reply = packet(tcp_frame(false, kSyn | kAck), false);
  reply->mark_for_filtering();
  EXPECT_EQ(filter(*reply), STATUS_SUCCESS);
  EXPECT_TRUE(reports.learning_mode_messages().empty());
}

TEST_F(VerdictTest, TheEnvironmentRoutineAnswersEachRequest) {
  auto test_packet = packet(tcp_frame(true, kAck, 12), true);
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  AccessCheckCallbacks callbacks = {};
  callbacks.prepare = PacketFilteringExprEnvFn;
  callbacks.prepare_context = prepared.filtering;
  // Each request fills its own part of callbacks. The payload window is the packet's 12 payload
  // bytes in place, and the accessor context is the filtering context itself.
  ASSERT_TRUE(PacketFilteringExprEnvFn(AccessCheckFetchPayload, &callbacks));
  EXPECT_EQ(callbacks.payload_window_length, 12u);
  ASSERT_NE(callbacks.payload_window, nullptr);
  EXPECT_EQ(callbacks.payload_window[0], 0xAB);
  ASSERT_TRUE(PacketFilteringExprEnvFn(AccessCheckFillAccessors, &callbacks));
  EXPECT_EQ(callbacks.accessors_ready, 1);
  EXPECT_EQ(callbacks.accessors.variable, PacketFilteringGlobalVariablesAccessorFn);
  EXPECT_EQ(callbacks.accessors.function, PacketFilteringGlobalFunctionsAccessorFn);
  ASSERT_TRUE(PacketFilteringExprEnvFn(AccessCheckFillAccessorContext, &callbacks));
  EXPECT_EQ(callbacks.accessor_context, prepared.filtering);
  ASSERT_TRUE(PacketFilteringExprEnvFn(AccessCheckFillProcessId, &callbacks));
  EXPECT_EQ(callbacks.process_ready, 1);
  EXPECT_EQ(callbacks.process_id, 0u);
  // A request code the routine does not handle is answered with false.
  EXPECT_FALSE(PacketFilteringExprEnvFn(4, &callbacks));
  FilteringContext_Release(prepared.filtering);
}

TEST_F(VerdictTest, APayloadSplitOverMdlsIsNoWindow) {
  const Bytes frame = tcp_frame(true, kAck, 12);
  // Splitting the frame's buffers at 60 bytes spreads the payload over more than one MDL.
  auto test_packet = packet(frame, true, {60});
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_NE(prepared.filtering, nullptr);
  AccessCheckCallbacks callbacks = {};
  callbacks.prepare_context = prepared.filtering;
  callbacks.payload_window_length = 12;
  // A payload that is not contiguous gives no window, and the length given in advance is reset to
  // 0.
  EXPECT_FALSE(PacketFilteringExprEnvFn(AccessCheckFetchPayload, &callbacks));
  EXPECT_EQ(callbacks.payload_window_length, 0u);
  FilteringContext_Release(prepared.filtering);
}

}  // namespace
}  // namespace packet_filter_testing
