// FastMatch: its tests in order, each failing one with its "dbg" line, and its one-entry cache.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corbel/auth_rules.h"
#include "netpkt/filter/filter_test_support.h"
#include "sd87/access_rule_writer.h"
#include "sd87/auth_rule_writer.h"
#include "testing/sd87/net_addr.h"

namespace packet_filter_testing {
namespace {

using sd87_testing::ConditionBuilder;

// An inbound IPv4 TCP packet from the remote to the local endpoint, with ports filled. With no
// policy it is the case that passes, and each other case changes one fact of it or of the policy.
FastMatchPacketInfo tcp_info() {
  FastMatchPacketInfo info = {};
  info.flags = kFastMatchInbound | kFastMatchIPv4 | kFastMatchPorts;
  info.protocol = 6;
  info.source_address = kRemoteIp;
  info.destination_address = kLocalIp;
  info.source_port = kRemotePort;
  info.destination_port = kLocalPort;
  return info;
}

class FastMatchTest : public PacketFilterTest {};

// arrange changes the packet facts or publishes a policy before the call. filter is FastMatch's
// expected answer: TRUE sends the packet to full filtering. line is the debug text that must
// appear exactly once.
struct FastMatchCase {
  const char* name;
  std::function<void(FastMatchTest&, FastMatchPacketInfo&)> arrange;
  bool filter;
  const char* line;
};

// An access rule for both directions with any local and remote condition and action 1.
sd87::writer::AccessRuleRecord any_rule(std::u16string_view service) {
  sd87::writer::AccessRuleRecord rule;
  rule.service(service).directions({0, 1}).local(ConditionBuilder::any()).remote(ConditionBuilder::any()).action(1);
  return rule;
}

const FastMatchCase kFastMatchCases[] = {
    {"NoIpHeader", [](FastMatchTest&, FastMatchPacketInfo& info) { info.flags = kFastMatchInbound; }, true,
     "NoFastMatch: no IP header: "},
    {"Icmp", [](FastMatchTest&, FastMatchPacketInfo& info) { info.protocol = 1; }, true,
     "NoFastMatch: no TCP/UDP protocol: "},
    {"GatewayMode",
     [](FastMatchTest& test, FastMatchPacketInfo&) {
       // An empty container, with a current server policy whose flags value 2 must produce the
       // gateway-mode line.
       test.publish(sd87::writer::ContainerBuilder(), sd87::writer::CurrentServerPolicyRecord().flags(2));
     },
     true, "NoFastMatch: gateway mode: "},
    {"Fragment", [](FastMatchTest&, FastMatchPacketInfo& info) { info.flags &= ~kFastMatchPorts; }, true,
     "NoFastMatch: ports are not filled: "},
    {"AccessRules",
     [](FastMatchTest& test, FastMatchPacketInfo&) {
       // A single access rule is enough to make FastMatch decline.
       sd87::writer::ContainerBuilder container;
       container.add(any_rule(u"NDIS_Sys"));
       test.publish(container);
     },
     true, "NoFastMatch: have IDS or access/translation rules: "},
    {"Association",
     [](FastMatchTest&, FastMatchPacketInfo&) { FastMatchTest::add_association(1); },
     true, "NoFastMatch: active association found: "},
    {"AuthRule",
     [](FastMatchTest& test, FastMatchPacketInfo&) {
       // A mandatory auth rule whose first condition is one exact address.
       sd87::writer::AuthRuleRecord rule;
       rule.service(u"NDIS_Auth")
           .first(ConditionBuilder::exact("198.51.100.7"))
           .second(ConditionBuilder::any())
           .required(1)
           .flags(AUTH_RULE_MANDATORY);
       sd87::writer::ContainerBuilder container;
       container.add(rule);
       test.publish(container);
     },
     true, "NoFastMatch: auth rule found: "},
    {"Passed", [](FastMatchTest&, FastMatchPacketInfo&) {}, false, "FastMatch: PASSED "},
};

class FastMatchCaseTest : public FastMatchTest, public ::testing::WithParamInterface<FastMatchCase> {};

// Lines are cleared after arrange, so only FastMatch's own lines are counted. Every expected line
// contains "FastMatch" (NoFastMatch does too), so the second count shows that exactly one line was
// written.
TEST_P(FastMatchCaseTest, AnswersWithItsLine) {
  FastMatchPacketInfo info = tcp_info();
  GetParam().arrange(*this, info);
  clear_debug_lines();
  EXPECT_EQ(FastMatch(&info, nullptr, &context()), GetParam().filter ? TRUE : FALSE);
  EXPECT_EQ(lines_with(GetParam().line), 1u);
  EXPECT_EQ(lines_with("FastMatch"), 1u) << "one test decides";
}

INSTANTIATE_TEST_SUITE_P(Tests, FastMatchCaseTest, ::testing::ValuesIn(kFastMatchCases),
                         [](const ::testing::TestParamInfo<FastMatchCase>& param_info) { return param_info.param.name; });

// The first call is answered and logged, and the identical second call is answered from the
// one-entry cache with no new line. Changing the protocol misses the cache once, and its repeat
// hits the new entry.
TEST_F(FastMatchTest, IdenticalHeadersAreAskedOnceAndOthersAgain) {
  FastMatchPacketInfo info = tcp_info();
  clear_debug_lines();
  EXPECT_FALSE(FastMatch(&info, nullptr, &context()));
  EXPECT_FALSE(FastMatch(&info, nullptr, &context()));
  EXPECT_EQ(lines_with("FastMatch: PASSED"), 1u);
  info.protocol = 1;
  EXPECT_TRUE(FastMatch(&info, nullptr, &context()));
  EXPECT_TRUE(FastMatch(&info, nullptr, &context()));
  EXPECT_EQ(lines_with("no TCP/UDP protocol"), 1u);
}

// Two separate packets with equal headers: the second is answered from the cache, so PASSED is
// logged once.
TEST_F(FastMatchTest, TwoPacketsWithIdenticalHeadersInOneClassifyAskOnce) {
  auto first = packet(tcp_frame(true, kAck), true);
  auto second = packet(tcp_frame(true, kAck), true);
  clear_debug_lines();
  EXPECT_FALSE(FastMatch_CheckPacket(first->get(), &context()));
  EXPECT_FALSE(FastMatch_CheckPacket(second->get(), &context()));
  EXPECT_EQ(lines_with("FastMatch: PASSED"), 1u);
  // The answer is kept in each packet's private byte.
  EXPECT_EQ(first->get()->private_area[0] & (kPacketTagFastMatchKnown | kPacketTagFastMatchFilter),
            kPacketTagFastMatchKnown);
}

// mark_for_filtering sets the known and filter bits, so FastMatch_CheckPacket answers TRUE from
// the private byte and logs nothing.
TEST_F(FastMatchTest, APacketWhoseAnswerIsKnownIsNotAskedAgain) {
  auto known = packet(tcp_frame(true, kAck), true);
  known->mark_for_filtering();
  clear_debug_lines();
  EXPECT_TRUE(FastMatch_CheckPacket(known->get(), &context()));
  EXPECT_EQ(lines_with("FastMatch"), 0u);
}

// The facts read from the headers stay in the context's fast_match_info. Outbound means the
// inbound flag is absent, and the source is the local endpoint.
TEST_F(FastMatchTest, ThePacketsFactsAreReadFromItsHeaders) {
  auto outbound = packet(udp_frame(false), false);
  EXPECT_FALSE(FastMatch_CheckPacket(outbound->get(), &context()));
  const FastMatchPacketInfo& info = context().fast_match_info;
  EXPECT_EQ(info.flags, kFastMatchIPv4 | kFastMatchPorts);
  EXPECT_EQ(info.protocol, 17);
  EXPECT_EQ(info.source_address, kLocalIp);
  EXPECT_EQ(info.destination_address, kRemoteIp);
  EXPECT_EQ(info.source_port, kLocalPort);
  EXPECT_EQ(info.destination_port, kRemotePort);
}

}  // namespace
}  // namespace packet_filter_testing
