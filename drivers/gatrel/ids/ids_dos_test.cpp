/*
 * Exercises the DoS detector in two ways. One is the analyzer harness of IdsTest: dos_config
 * publishes a configuration, and send builds a packet whose ops report no MAC header and a chosen
 * payload size, reading a drop from a zero `allowed`. Reports and stats_held then show what the
 * detector recorded. The other calls DoSSlowdownLevel, DoSDetect, DoSMatchServiceRule and
 * DoSThresholdTableOf directly. Parameterized suites cover thresholds, slow-down levels, service
 * rules with the threshold table, the sliding window and the ageing of stats, moving the clock
 * with advance. One test sends from four pinned threads while the main thread keeps running the
 * clean-up.
 */
#include "ids_dos.h"

#include <memory>

#include "ids_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

using namespace ids_testing;
using sd87::writer::DoSServiceRule;
using sd87::writer::DoSThreshold;

// Default action of dos_config; tests that check both drops and reports rely on the two bits
// together.
constexpr ULONG kDoSReportAndDrop = kIdsActionReport | kIdsActionDrop;
// Protocol number passed to dos_target for the UDP targets; targets otherwise default to 6.
constexpr ULONG kDoSUdp = 17;

// A packet without a MAC header whose payload is `size` bytes.
struct SizedPacket {
  // Must stay the first member: send hands the analyzer the address of `packet`, and
  // sized_packet_size casts that address back to the whole SizedPacket.
  ExternalPacket packet = {};
  ULONG64 size = 0;
};

// Reaches `size` only because the pointer it receives is the address of the first member,
// `packet`.
ULONG64 sized_packet_size(PVOID packet) { return reinterpret_cast<SizedPacket*>(packet)->size; }

// Built once by an immediately invoked lambda; every op other than the two set here stays zero.
const ExternalPacketOps kSizedPacketOps = [] {
  ExternalPacketOps ops = {};
  ops.HasMacHeader = [](PVOID) -> BOOLEAN { return FALSE; };
  ops.GetPayloadSize = sized_packet_size;
  return ops;
}();

// kLocal with its port and protocol replaced, so targets differ only where a case needs them to.
NetAddr dos_target(USHORT port, UCHAR protocol = 6) {
  NetAddr local = kLocal;
  local.port = port;
  local.protocol = protocol;
  return local;
}

class IdsDoSTest : public IdsTest {
 protected:
  // DoS alone: window 8 s, 100 packets and no byte threshold unless given.
  static sd87::writer::IDSConfigRecord dos_config(ULONG action = kDoSReportAndDrop, ULONG packets = 100,
                                                  ULONG64 bytes = 0, ULONG window_ms = 8000) {
    // Only the DoS bit is enabled among the detectors, so every drop and report seen comes from
    // it; a zero byte threshold leaves bytes unchecked (see WithoutThresholdsNothingActs).
    return detection_on()
        .detector_enable_bits(kIdsDetectDoS)
        .dos_window_ms(window_ms)
        .dos_threshold_packets(packets)
        .dos_threshold_bytes(bytes)
        .dos_actions(action);
  }

  // True when a packet of `bytes` bytes from `remote` to `local` was dropped.
  bool send(const NetAddr& local = kLocal, ULONG64 bytes = 60, const NetAddr& remote = kRemote,
            ULONG direction = kInbound) {
    // The packet lives on the stack for this one analyze call only.
    SizedPacket packet = {{&kSizedPacketOps}, bytes};
    // Reads a zero `allowed` as a drop, so a packet that is only reported still returns false.
    return analyze(Probe{local, remote, direction, 0x10, &packet.packet}).allowed == 0;
  }

  // Sends `count` packets; the number dropped.
  int send_many(int count, const NetAddr& local = kLocal, ULONG64 bytes = 60) {
    int dropped = 0;
    // Every packet goes from kRemote inbound, so they all count against one host and one target.
    for (int i = 0; i < count; ++i) dropped += send(local, bytes) ? 1 : 0;
    return dropped;
  }

  // The stats objects the host's DoS state holds.
  static LONG stats_held(const NetAddr& remote = kRemote) {
    // The host record is held until the obj_release below; no record means nothing is counted yet,
    // so 0.
    IDSRemoteHost* host = host_of(remote);
    if (host == nullptr) return 0;
    // The DoS state lives in the host's slot for kIdsEventDoS and may be absent even when the host
    // is known.
    const auto* state = static_cast<DoSState*>(host->states[kIdsEventDoS].load());
    // Counts the per-target stats objects the state holds, one per service counted apart (two
    // after sends to ports 80 and 81).
    const LONG count = state != nullptr ? state->stats->count : 0;
    obj_release(host);
    return count;
  }
};

struct DoSThresholdCase {
  const char* name;
  ULONG packets_threshold;
  ULONG64 bytes_threshold;
  ULONG64 packet_bytes;
  int passing;  // packets before the one that acts
  UCHAR flags;
  // `flags`, `total` and `threshold` are the expected bytes of the event at offsets 8, 9 and 17.
  ULONG64 total;
  ULONG64 threshold;
};

class IdsDoSThresholdTest : public IdsDoSTest, public ::testing::WithParamInterface<DoSThresholdCase> {};

TEST_P(IdsDoSThresholdTest, ThePacketPastTheThresholdGivesTheEvent) {
  const DoSThresholdCase& c = GetParam();
  publish(dos_config(kDoSReportAndDrop, c.packets_threshold, c.bytes_threshold));
  // The passing packets reach the threshold exactly without exceeding it, so none is dropped and
  // no report is made.
  EXPECT_EQ(send_many(c.passing, kLocal, c.packet_bytes), 0);
  EXPECT_TRUE(reports(u"N_IPS_DoS").empty());
  EXPECT_TRUE(send(kLocal, c.packet_bytes));
  const std::vector<Report> found = reports(u"N_IPS_DoS");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].local.port, kLocal.port);
  EXPECT_EQ(std::memcmp(found[0].remote.address, kRemote.address, 4), 0);
  // The reads below imply a packed layout: LE32 detector bit, LE32 size, one flags byte, then LE64
  // total at 9 and LE64 threshold at 17.
  ASSERT_EQ(found[0].binary.size(), sizeof(DoSEventData));
  const UCHAR* data = found[0].binary.data();
  EXPECT_EQ(read_le32(data), kIdsDetectDoS);
  EXPECT_EQ(read_le32(data + 4), sizeof(DoSEventData));
  EXPECT_EQ(data[8], c.flags);
  EXPECT_EQ(read_le64(data + 9), c.total);
  EXPECT_EQ(read_le64(data + 17), c.threshold);
}

// Exceeding means strictly above the threshold. Bytes: three 300-byte packets give 900 ≤ 1000 and
// the fourth gives 1200. PacketsBeforeBytes: the fourth packet gives 4 > 3 packets and 240 > 200
// bytes, and packets are the ones told. BytesWhilePacketsUnder: 120 > 100 bytes at two packets of
// ten.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdsDoSThresholdTest,
    ::testing::Values(DoSThresholdCase{"Packets", 100, 0, 60, 100, kDoSExceededPackets, 101, 100},
                      DoSThresholdCase{"Bytes", 0, 1000, 300, 3, kDoSExceededBytes, 1200, 1000},
                      // Both past at once: the packets are told.
                      DoSThresholdCase{"PacketsBeforeBytes", 3, 200, 60, 3, kDoSExceededPackets, 4, 3},
                      DoSThresholdCase{"BytesWhilePacketsUnder", 10, 100, 60, 1, kDoSExceededBytes, 120, 100}),
    [](const ::testing::TestParamInfo<DoSThresholdCase>& info) { return std::string(info.param.name); });

TEST_F(IdsDoSTest, WithoutThresholdsNothingActs) {
  // Zero for both thresholds disables the check, so 300 full-size packets pass unreported.
  publish(dos_config(kDoSReportAndDrop, 0, 0));
  EXPECT_EQ(send_many(300, kLocal, 1500), 0);
  EXPECT_TRUE(reports(u"N_IPS_DoS").empty());
}

TEST_F(IdsDoSTest, OnlyInboundPacketsOfConnectionsTheRemoteHostOpenedCount) {
  publish(dos_config(kDoSReportAndDrop, 2));
  // Directions 0, 2 and 3 are not counted: fifteen such packets leave the count at zero, and the
  // third kInbound packet after them is the first past 2.
  for (ULONG direction : {0u, 2u, 3u}) {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(send(kLocal, 60, kRemote, direction)) << "direction " << direction;
  }
  EXPECT_FALSE(send());
  EXPECT_FALSE(send());
  EXPECT_TRUE(send());
}

TEST_F(IdsDoSTest, HostsAreCountedApart) {
  publish(dos_config(kDoSReportAndDrop, 3));
  EXPECT_EQ(send_many(3), 0);
  // A different remote address passes although kRemote has reached the threshold, and it does not
  // add to kRemote's count: kRemote's fourth packet is the one dropped.
  EXPECT_FALSE(send(kLocal, 60, ipv4(198, 51, 100, 8, 40000)));
  EXPECT_TRUE(send());
}

struct DoSLevelCase {
  ULONG64 total;
  ULONG64 threshold;
  ULONG level;
};

class IdsDoSLevelTest : public ::testing::TestWithParam<DoSLevelCase> {};

// Divisors 50, 25, 12, 6, 3, 1, 0 for the threshold 100; the last, 0, always sets the low bit. From
// the threshold 128 on the last divisor is not 0.
TEST_P(IdsDoSLevelTest, TheExcessAsASevenBitFractionOfTheThreshold) {
  const DoSLevelCase& c = GetParam();
  // Traced for 199 over 100: the excess 99 takes 50 (64, leaving 49), 25 (32, leaving 24), 12
  // (16), 6 (8), 3 (4), 1 (2) and 0 (1), so 127. At twice the threshold or more the level is 128.
  // With the threshold 2^40 an excess of 1 is below every divisor, so 0.
  EXPECT_EQ(DoSSlowdownLevel(c.total, c.threshold), c.level) << c.total << " over " << c.threshold;
}

INSTANTIATE_TEST_SUITE_P(Levels, IdsDoSLevelTest,
                         ::testing::Values(DoSLevelCase{150, 100, 65}, DoSLevelCase{125, 100, 33},
                                           DoSLevelCase{101, 100, 3}, DoSLevelCase{199, 100, 127},
                                           DoSLevelCase{200, 100, 128}, DoSLevelCase{1000, 100, 128},
                                           DoSLevelCase{2, 1, 128}, DoSLevelCase{1536, 1024, 64},
                                           DoSLevelCase{(1ull << 40) + 1, 1ull << 40, 0}));

// The slow-down action through the analyzer: no packet dropped below the threshold, every packet
// from twice the threshold; the level between is the drawn share.
TEST_F(IdsDoSTest, TheSlowdownDropsEveryPacketFromTwiceTheThreshold) {
  publish(dos_config(kIdsActionSlowDown, 100));
  // The first 100 packets are at the threshold, not past it, so none is dropped.
  EXPECT_EQ(send_many(100), 0);
  // Totals 101 to 199 drop a share that is drawn, so their count is left unchecked.
  send_many(99);
  // Totals 200 to 249 are at level 128, which drops every packet.
  EXPECT_EQ(send_many(50), 50);
  EXPECT_TRUE(reports(u"N_IPS_DoS").empty()) << "a slow-down alone reports nothing";
}

TEST_F(IdsDoSTest, DetectGivesTheLevelOnlyWithTheSlowdownAction) {
  // Zeroed config with only a packet threshold of 100, so the byte check and any service rules
  // play no part.
  UCHAR config[kIDSConfigFixedSize] = {};
  write_le32(config + kIdsCfgDoSPackets, 100);
  PVOID body = nullptr;
  // The state is made here rather than through a host and must be released with obj_release at the
  // end.
  ASSERT_EQ(DoSStateCreate(&body), STATUS_SUCCESS);
  auto* state = static_cast<DoSState*>(body);
  const IDSAddressBlock addresses = {&kLocal, &kRemote, 0x0800};
  ULONG action = 0;
  ULONG slowdown = 0;
  DoSEventData event = {};
  ULONG sent = 0;
  // Each call writes that packet's action bits and presets `slowdown` to 99, so a value left
  // unwritten by DoSDetect would show.
  const auto detect = [&](ULONG action_bits) {
    write_le32(config + kIdsCfgDoSAction, action_bits);
    ++sent;
    slowdown = 99;
    return DoSDetect(state, config, {}, &addresses, 60, 0, &action, &slowdown, &event);
  };
  const std::pair<ULONG, ULONG> expected[] = {{101, 3}, {125, 33}, {150, 65}, {200, 128}};
  // Report-only packets fill the count up to one below each total; the next, with the slow-down
  // bit, must get the same levels DoSSlowdownLevel gives for 101, 125, 150 and 200 over 100.
  for (const auto& [total, level] : expected) {
    while (sent + 1 < total) ASSERT_EQ(detect(kIdsActionReport), STATUS_SUCCESS);
    ASSERT_EQ(detect(kIdsActionSlowDown | kIdsActionReport), STATUS_SUCCESS);
    EXPECT_EQ(action, kIdsActionSlowDown | kIdsActionReport);
    EXPECT_EQ(slowdown, level) << "total " << total;
    // The event's total is the packet count including this packet.
    EXPECT_EQ(event.total, total);
  }
  // Past the threshold without the slow-down bit: the action comes back report-only and the level
  // is zeroed instead of left at 99.
  ASSERT_EQ(detect(kIdsActionReport), STATUS_SUCCESS);
  EXPECT_EQ(action, kIdsActionReport);
  EXPECT_EQ(slowdown, 0u) << "no level without the slow-down action";
  obj_release(state);
}

// ---- Service rules and the threshold table

struct DoSRuleCase {
  const char* name;
  std::vector<DoSServiceRule> rules;
  std::vector<DoSThreshold> table;
  // Sent to in turn, so several targets share one count only when one rule matches them all.
  std::vector<NetAddr> targets;  // sent to in turn
  int passing;                   // packets before the one that acts
  ULONG64 threshold;             // in its event
};

class IdsDoSRuleTest : public IdsDoSTest, public ::testing::WithParamInterface<DoSRuleCase> {};

TEST_P(IdsDoSRuleTest, TheRulesThresholdsApply) {
  const DoSRuleCase& c = GetParam();
  // The config's own threshold of 10 packets is the default for packets no table entry covers; the
  // rules travel in the exclusion entries.
  publish(dos_config(kDoSReportAndDrop, 10)
              .exclusion_entries(sd87::writer::dos_service_rules(c.rules))
              .dos_threshold_table(sd87::writer::dos_thresholds(c.table)));
  for (int i = 0; i < c.passing; ++i) {
    // Cycles through the targets by index: with three targets, packet i goes to targets[i % 3].
    EXPECT_FALSE(send(c.targets[static_cast<size_t>(i) % c.targets.size()])) << "packet " << i;
  }
  EXPECT_TRUE(send(c.targets[static_cast<size_t>(c.passing) % c.targets.size()]));
  const std::vector<Report> found = reports(u"N_IPS_DoS");
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].binary.size(), sizeof(DoSEventData));
  // Offset 17 holds the threshold the event was judged by, which tells which entry applied.
  EXPECT_EQ(read_le64(found[0].binary.data() + 17), c.threshold);
}

const NetAddr kDoSWeb = dos_target(80);
const NetAddr kDoSWebAlt = dos_target(81);
const NetAddr kDoSDns = dos_target(53, kDoSUdp);
constexpr ULONG kDoSAllMatch = kDoSRuleMatchFamily | kDoSRuleMatchProtocol | kDoSRuleMatchPorts;

// NoRuleCountsEachProtocolAndPortApart: over packets 0 to 14, port 80 gets ten (i % 3 is 0 or 2)
// and 81 five, so the 16th, to 80, is the first past 10. ALaterRuleWhenTheFirstFails: TCP to 80
// fails the UDP rule 5 and matches rule 9, whose entry allows 3. TheTablesByteThreshold: eight
// 60-byte packets give 480 ≤ 500, and the ninth gives 540.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdsDoSRuleTest,
    ::testing::Values(
        DoSRuleCase{"RuleInTheTable",
                    {{kDoSAllMatch, kNetAddrFamilyIPv4, 6, 80, 81, 7}},
                    {{7, 4, 0}},
                    {kDoSWeb, kDoSWebAlt},
                    4,
                    4},
        // The rule counts its ports together: five to 80 and to 81 in turn.
        DoSRuleCase{"RuleMissingFromTheTableTakesTheDefaults",
                    {{kDoSRuleMatchPorts, 0, 0, 80, 81, 9}},
                    {{7, 4, 0}},
                    {kDoSWeb, kDoSWebAlt},
                    10,
                    10},
        DoSRuleCase{"NoRuleCountsEachProtocolAndPortApart",
                    {{kDoSAllMatch, kNetAddrFamilyIPv4, 6, 443, 443, 7}},
                    {{7, 4, 0}},
                    {kDoSWeb, kDoSWebAlt, kDoSWeb},
                    // 80 reaches 10 packets at the 15th; 81 stays under.
                    15,
                    10},
        DoSRuleCase{"ARuleWithoutFlagsMatchesEveryPacket", {{0, 0, 0, 0, 0, 3}}, {{3, 5, 0}}, {kDoSWeb, kDoSDns}, 5, 5},
        DoSRuleCase{"TheFirstMatchingRuleGivesTheID",
                    {{kDoSRuleMatchProtocol, 0, kDoSUdp, 0, 0, 5}, {kDoSRuleMatchPorts, 0, 0, 0, 65535, 9}},
                    {{1, 50, 0}, {5, 2, 0}, {7, 50, 0}, {9, 3, 0}, {12, 50, 0}},
                    {kDoSDns},
                    2,
                    2},
        DoSRuleCase{"ALaterRuleWhenTheFirstFails",
                    {{kDoSRuleMatchProtocol, 0, kDoSUdp, 0, 0, 5}, {kDoSRuleMatchPorts, 0, 0, 0, 65535, 9}},
                    {{1, 50, 0}, {5, 2, 0}, {7, 50, 0}, {9, 3, 0}, {12, 50, 0}},
                    {kDoSWeb},
                    3,
                    3},
        DoSRuleCase{"AnotherFamilyDoesNotMatch",
                    {{kDoSRuleMatchFamily, kNetAddrFamilyIPv6, 0, 0, 0, 7}},
                    {{7, 4, 0}},
                    {kDoSWeb},
                    10,
                    10},
        DoSRuleCase{"TheTablesByteThreshold", {{0, 0, 0, 0, 0, 7}}, {{7, 0, 500}}, {kDoSWeb}, 8, 500}),
    [](const ::testing::TestParamInfo<DoSRuleCase>& info) { return std::string(info.param.name); });

struct DoSMatchCase {
  const char* name;
  NetAddr local;
  ULONG rule_id;
};

class IdsDoSMatchTest : public ::testing::TestWithParam<DoSMatchCase> {};

// DoSMatchServiceRule gives the ID of the first rule whose flagged fields all match, and 0 when
// none does.
TEST_P(IdsDoSMatchTest, TheFirstRuleWhoseSetFlagsAllMatch) {
  const DoSMatchCase& c = GetParam();
  const DoSServiceRule rules[] = {
      {kDoSAllMatch, kNetAddrFamilyIPv4, 6, 8000, 8080, 1},
      {kDoSRuleMatchFamily | kDoSRuleMatchProtocol, kNetAddrFamilyIPv6, kDoSUdp, 0, 0, 2},
      {kDoSRuleMatchPorts, 0, 0, 53, 53, 3},
  };
  // The rules are serialized as the configuration would carry them, and cfg points at those bytes
  // with their count.
  const sd87::writer::Bytes bytes = sd87::writer::dos_service_rules(rules);
  AuthModCfg cfg = {};
  cfg.ids_exclusion_entries = bytes.data();
  cfg.ids_exclusion_count = std::size(rules);
  EXPECT_EQ(DoSMatchServiceRule(&cfg, &c.local), c.rule_id);
}

// Same address bytes as kLocal with only the family changed, so a family-only mismatch can be
// shown.
NetAddr dos_target_v6(USHORT port, UCHAR protocol) {
  NetAddr address = dos_target(port, protocol);
  address.family = kNetAddrFamilyIPv6;
  return address;
}

// PastTheRange shows the port range is inclusive at both ends. TheEarlierRuleWins: IPv6 UDP port
// 53 matches rules 2 and 3, and 2 comes first.
INSTANTIATE_TEST_SUITE_P(Cases, IdsDoSMatchTest,
                         ::testing::Values(DoSMatchCase{"FirstPortOfTheRange", dos_target(8000), 1},
                                           DoSMatchCase{"LastPortOfTheRange", dos_target(8080), 1},
                                           DoSMatchCase{"PastTheRange", dos_target(8081), 0},
                                           DoSMatchCase{"ProtocolDiffers", dos_target(8000, kDoSUdp), 0},
                                           DoSMatchCase{"FamilyDiffers", dos_target_v6(8000, 6), 0},
                                           DoSMatchCase{"FamilyAndProtocolAnyPort", dos_target_v6(1, kDoSUdp), 2},
                                           DoSMatchCase{"PortAlone", dos_target(53, 6), 3},
                                           DoSMatchCase{"TheEarlierRuleWins", dos_target_v6(53, kDoSUdp), 2}),
                         [](const ::testing::TestParamInfo<DoSMatchCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(IdsDoSTableTest, OnlyWholeEntriesInsideTheConfigurationAreRead) {
  const DoSThreshold entries[] = {{1, 10, 0}, {2, 20, 0}, {3, 30, 0}};
  const sd87::writer::Bytes table = sd87::writer::dos_thresholds(entries);
  // The variable part starts at the last byte of the fixed part.
  const size_t variable_part = kIDSConfigVarLengthOffset + 4;
  // Sized to end exactly with the table, so ids.size() - 1 cuts the last entry short.
  std::vector<UCHAR> ids(variable_part + table.size());
  std::memcpy(ids.data() + variable_part, table.data(), table.size());
  AuthModCfg cfg = {};
  cfg.ids_config = ids.data();
  const struct {
    ULONG length;
    ULONG offset;
    ULONG64 size;
    ULONG count;
  } cases[] = {
      {48, 0, ids.size(), 3},         {47, 0, ids.size(), 2},  // a partial entry is not read
      {48, 0, ids.size() - 1, 2},                              // the last entry would reach past the copy
      {48, 16, ids.size(), 2},                                 // from the second entry on
      {48, 1000, ids.size(), 0},                               // starts past the copy
      {0xFFFFFFF0, 0, ids.size(), 3},
  };
  for (const auto& c : cases) {
    // The table is described by an LE32 length and an LE32 offset into the variable part, both
    // rewritten per case.
    write_le32(ids.data() + kIdsCfgDoSThresholdTable, c.length);
    write_le32(ids.data() + kIdsCfgDoSThresholdTable + 4, c.offset);
    cfg.ids_config_size = c.size;
    const DoSThresholdTable found = DoSThresholdTableOf(&cfg);
    EXPECT_EQ(found.count, c.count) << c.length << " bytes at " << c.offset;
    // The entries are read in place, so the pointer lands inside the configuration copy.
    if (c.count != 0) EXPECT_EQ(found.entries, ids.data() + variable_part + c.offset);
  }
  cfg.ids_config_size = kIDSConfigFixedSize - 1;
  EXPECT_EQ(DoSThresholdTableOf(&cfg).count, 0u) << "a copy shorter than the fixed part";
  // A null configuration gives an empty table instead of failing.
  EXPECT_EQ(DoSThresholdTableOf(nullptr).count, 0u);
}

// ---- The window and the ageing

struct DoSWindowCase {
  const char* name;
  ULONG window_ms;
  LONG64 later_ms;  // when the next packet comes
  bool dropped;
};

class IdsDoSWindowTest : public IdsDoSTest, public ::testing::WithParamInterface<DoSWindowCase> {};

// Ten packets at once fill the first bucket, which leaves once the ring has stepped through all
// eight buckets (seven eighths of a window after the window).
TEST_P(IdsDoSWindowTest, PacketsCountWithinTheWindow) {
  const DoSWindowCase& c = GetParam();
  publish(dos_config(kDoSReportAndDrop, 10, 0, 4000));
  publish(dos_config(kDoSReportAndDrop, 10, 0, c.window_ms));
  EXPECT_EQ(send_many(10), 0);
  // Ten packets reach the threshold of 10 exactly; the eleventh is dropped only while they are
  // still counted.
  advance(platform::milliseconds(c.later_ms));
  EXPECT_EQ(send(), c.dropped);
}

// With 8000 ms and eight buckets, the first bucket leaves at 8000 + 7000 = 15000 ms. A 500 ms
// window is counted as 1000, so it leaves at 1000 + 875 = 1875 ms. 2000 ms is past that.
INSTANTIATE_TEST_SUITE_P(Windows, IdsDoSWindowTest,
                         ::testing::Values(DoSWindowCase{"Within", 8000, 7999, true},
                                           DoSWindowCase{"BeforeSevenEighthsMore", 8000, 14999, true},
                                           DoSWindowCase{"PastSevenEighthsMore", 8000, 15000, false},
                                           DoSWindowCase{"UnderOneSecondCountsAsOne", 500, 1870, true},
                                           DoSWindowCase{"UnderOneSecondCountsAsOnePast", 500, 1875, false},
                                           DoSWindowCase{"TwoWindowsEmptyAll", 1000, 2000, false}),
                         [](const ::testing::TestParamInfo<DoSWindowCase>& info) {
                           return std::string(info.param.name);
                         });

// A bucket a step: the oldest step leaves as the ring advances.
TEST_F(IdsDoSTest, TheRingDropsTheOldestStepAsItAdvances) {
  publish(dos_config(kDoSReportAndDrop, 10));
  // Nine packets at time 0 sit in the first bucket, one below the threshold.
  EXPECT_EQ(send_many(9), 0);
  advance(platform::seconds(8));
  EXPECT_FALSE(send()) << "in a bucket of its own: ten packets";
  advance(platform::seconds(6));
  // At 14 s the nine are within 8 s + 7/8 of a window, so 9 + 1 + 1 = 11 passes 10.
  EXPECT_TRUE(send()) << "the first window's nine are still held";
  advance(platform::seconds(1));
  // At 15 s the first bucket has left, leaving the packets sent at 8 s and 14 s plus this one.
  EXPECT_FALSE(send()) << "they have left: three packets";
}

struct DoSAgeingCase {
  const char* name;
  ULONG window_ms;
  LONG held;  // stats after the first clean-up
};

class IdsDoSAgeingTest : public IdsDoSTest, public ::testing::WithParamInterface<DoSAgeingCase> {};

TEST_P(IdsDoSAgeingTest, TheCleanUpRemovesStatsSilentForTwoWindows) {
  const DoSAgeingCase& c = GetParam();
  publish(dos_config(kDoSReportAndDrop, 10, 0, c.window_ms));
  // Two ports with no rule are counted apart, so the host's state holds two stats.
  send(dos_target(80));
  send(dos_target(81));
  EXPECT_EQ(stats_held(), 2);
  // 11235 ms is past two 5000 ms windows (10000) but under two 6000 ms windows (12000), which
  // separates the two cases.
  advance(platform::milliseconds(11234) + platform::milliseconds(1));
  EXPECT_EQ(stats_held(), c.held);
}

INSTANTIATE_TEST_SUITE_P(Windows, IdsDoSAgeingTest,
                         ::testing::Values(DoSAgeingCase{"SilentForTwoWindows", 5000, 0},
                                           DoSAgeingCase{"SilentUnderTwoWindows", 6000, 2}),
                         [](const ::testing::TestParamInfo<DoSAgeingCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(IdsDoSTest, TheBlockActionReportsAndBlocksTheHost) {
  publish(dos_config(kIdsActionReport | kIdsActionBlockHost, 5));
  EXPECT_EQ(send_many(5), 0);
  // The sixth packet is the first past 5 and is dropped, blocking the host.
  EXPECT_TRUE(send());
  EXPECT_EQ(IDSBlockedHostsNow(), 1u);
  EXPECT_TRUE(send(kLocal, 60, ipv4(198, 51, 100, 7, 40001))) << "the host's other connections are blocked too";
  EXPECT_FALSE(send(kLocal, 60, ipv4(198, 51, 100, 8, 40000)));
}

// ---- Several processors

class IdsDoSConcurrencyTest : public IdsDoSTest {};

// One host's packets to one service on four processors while the clean-up ages the states: each
// packet is counted once, so exactly the one past the threshold acts.
TEST_F(IdsDoSConcurrencyTest, OneServiceCountedOnSeveralProcessors) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 250;
  // The threshold is one below the 1000 packets sent in all, so a count that lost or doubled
  // packets would drop zero or more than one. The 60 s window keeps the concurrent clean-up from
  // ageing anything.
  publish(dos_config(kIdsActionDrop, kThreads * kPackets - 1, 0, 60000));
  std::atomic<int> dropped{0};
  std::atomic<int> running{kThreads};
  std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<testing_support::BackgroundThread>([&, t] {
      // Pins each thread to its own processor, so the four count on distinct processors.
      KeSetSystemAffinityThreadEx(KAFFINITY{1} << t);
      for (int i = 0; i < kPackets; ++i) dropped += send() ? 1 : 0;
      --running;
    }));
  }
  while (running.load() != 0) IDSCleanupAndUnblock(nullptr);
  // The clean-up loop above runs until every thread has sent all its packets; joining then waits
  // for the threads to end.
  for (auto& thread : threads) thread->join();
  EXPECT_EQ(dropped.load(), 1);
  // All 1000 packets went to one service, so one stats object remains.
  EXPECT_EQ(stats_held(), 1);
}

}  // namespace
