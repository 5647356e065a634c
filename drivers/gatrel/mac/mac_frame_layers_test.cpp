// The MAC-frame callouts: frames the host simulator's NICs send and receive, classified by Gatrel
// and decided by its packet filter under published policies; what each frame became, what the NICs
// logged (the injections of what survived), and that every frame leaves nothing behind.

#include "mac/mac_frame_layers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapters/adapter_info.h"
#include "base/registry.h"
#include "base/text.h"
#include "hostsim/layer_values.h"
#include "hostsim/simulator.h"
#include "km/control/pool.h"
#include "mac_test_support.h"
#include "netio/control/nics.h"
#include "netpkt/frame_processing.h"
#include "sd87/access_rule_writer.h"
#include "sd87/writer.h"
#include "settings/gatrel_test_support.h"
#include "testing/corbel/publish.h"
#include "testing/sd87/net_addr.h"
#include "wfp/control/transport_injection.h"
#include "wfp/layers.h"

namespace mac_testing {
namespace {

using hostsim::FrameBatch;
using hostsim::FrameFate;
using hostsim::FrameRecord;
using hostsim::FrameResult;

// The host's NICs: two Ethernet adapters, a wireless WAN modem (bare IP), an adapter of the
// exclude list, one of a medium the callouts do not filter, and one without IP interfaces, of
// which Gatrel has no adapter.
constexpr NET_IFINDEX kLan = 11;
constexpr NET_IFINDEX kOtherLan = 12;
constexpr NET_IFINDEX kWirelessWan = 13;
constexpr NET_IFINDEX kExcluded = 14;
constexpr NET_IFINDEX kWifi = 15;
constexpr NET_IFINDEX kNoAdapter = 16;

constexpr ULONG kFramesFeature = 0x20;

std::vector<netio::control::Nic> host_nics() {
  netio::control::Nic wifi = netio::control::ethernet_nic(kWifi);
  wifi.row.MediaType = NdisMediumNative802_11;
  netio::control::Nic no_adapter = netio::control::ethernet_nic(kNoAdapter);
  no_adapter.ipv4.reset();
  no_adapter.addresses.clear();
  return {netio::control::ethernet_nic(kLan),
          netio::control::ethernet_nic(kOtherLan),
          netio::control::wireless_wan_nic(kWirelessWan),
          netio::control::ethernet_nic(kExcluded),
          wifi,
          no_adapter};
}

// What the packets of a frame are: of a protocol FastMatch always sends to filtering (253), UDP
// (which passes it while no rule asks for filtering), the first or last of the two fragments of a
// datagram, an ARP packet (which names no host), or one whose IPv4 header is too short (its
// preparation fails).
enum class Kind { kOther, kUdp, kFirstFragment, kLastFragment, kArp, kMalformed };

// The packet of frame `n`: each its own length and bytes, its own UDP source port, or its own
// datagram's fragment (identification n: the header checksum is left 0, which is not checked).
Bytes packet_of(size_t n, Kind kind = Kind::kOther) {
  Bytes ip;
  switch (kind) {
    case Kind::kUdp:
      ip = ipv4_packet(40 + 3 * n, {}, 0, 17);
      ip[20] = 0x10;
      ip[21] = static_cast<uint8_t>(n);
      return ip;
    case Kind::kFirstFragment:
    case Kind::kLastFragment:
      ip = kind == Kind::kFirstFragment ? ipv4_packet(64, {}, 0x2000) : ipv4_packet(40, {}, 8);
      ip[4] = 0;
      ip[5] = static_cast<uint8_t>(n);
      ip[10] = ip[11] = 0;
      return ip;
    case Kind::kArp:
      return frames::Arp().bytes();
    case Kind::kMalformed:
      ip = ipv4_packet(40 + 3 * n);
      ip[0] = 0x44;
      return ip;
    case Kind::kOther:
      break;
  }
  return ipv4_packet(40 + 3 * n);
}

// A NIC's frame: Ethernet, or bare IP on the wireless WAN modem.
Bytes frame_of(NET_IFINDEX nic, size_t n, Kind kind = Kind::kOther) {
  const Bytes packet = packet_of(n, kind);
  if (nic == kWirelessWan) return packet;
  return ethernet_frame(kind == Kind::kArp ? frames::kEtherTypeArp : frames::kEtherTypeIpv4, packet);
}

std::vector<Bytes> frames_of(NET_IFINDEX nic, size_t count, Kind kind = Kind::kOther) {
  std::vector<Bytes> out;
  for (size_t n = 0; n < count; ++n) out.push_back(frame_of(nic, n, kind));
  return out;
}

std::vector<Bytes> frames_of(NET_IFINDEX nic, const std::vector<Kind>& kinds) {
  std::vector<Bytes> out;
  for (size_t n = 0; n < kinds.size(); ++n) out.push_back(frame_of(nic, n, kinds[n]));
  return out;
}

// The frames as one batch, each over two MDLs.
FrameBatch batch_of(NET_IFINDEX nic, const std::vector<Bytes>& frames, UINT32 l2_flags = 0, NDIS_PORT_NUMBER port = 0) {
  FrameBatch batch;
  batch.nic = nic;
  for (const Bytes& frame : frames) {
    batch.frames.push_back(
        ndis::control::net_buffer(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()), {},
                                  {static_cast<ULONG>(frame.size() / 2)}));
  }
  batch.l2_flags = l2_flags;
  batch.ndis_port = port;
  return batch;
}

// Those of `frames` at the positions given.
std::vector<Bytes> pick(const std::vector<Bytes>& frames, const std::vector<size_t>& positions) {
  std::vector<Bytes> out;
  for (size_t n : positions) out.push_back(frames[n]);
  return out;
}

// The access rule of a policy: none (nothing asks FastMatch to filter TCP and UDP), or one of the
// level every IP packet reaches ("NDIS_Sys") for every packet either way that allows, denies, or
// denies and answers with a reject; or one that denies what the test's host 10.0.0.1 sends.
enum class Rule { kNone, kAllow, kDeny, kDenyWithReject, kDenyTheHost };

// A configuration with these active features and the rule, published as the service publishes one.
void publish_features(uint32_t features, int generation, Rule rule = Rule::kNone) {
  using sd87::writer::ConfigInformationRecord;
  using sd87::writer::ContainerBuilder;
  const std::string name = "{00000000-0000-0000-0000-0000000000" + std::to_string(10 + generation) + "}";
  ContainerBuilder container;
  container.add(ConfigInformationRecord().active_features(features));
  if (rule != Rule::kNone) {
    sd87::writer::AccessRuleRecord access;
    access.service(u"NDIS_Sys")
        .directions({0, 1, 2, 3})
        .local(sd87_testing::ConditionBuilder::any())
        .remote(rule == Rule::kDenyTheHost ? sd87_testing::ConditionBuilder::exact("10.0.0.1")
                                           : sd87_testing::ConditionBuilder::any())
        .action(rule == Rule::kAllow ? 1 : 2);
    if (rule == Rule::kDenyWithReject) access.actions(sd87::writer::RuleActionsRecord().flags(0x04));
    container.add(access);
  }
  ASSERT_EQ(corbel_testing::publish_configuration(name, container.build()), STATUS_SUCCESS);
}

// Gatrel loaded with the MAC-frame layers and a configuration asking for frame filtering, the
// host's NICs known to its adapter monitor. The tear-down checks
// that the frames left nothing: no record or packet, no processing context out of its allocator,
// no list in flight or clone, every adapter's references as they were.
class MacFrameLayersTest : public gatrel_testing::GatrelTest {
 protected:
  bool filter_engine_running() const override { return true; }

  void prepare_gatrel_system() override {
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "AdapterListExclude",
                                platform::guid_text(netio::control::interface_guid(kExcluded)));
  }

  void SetUp() override {
    GatrelTest::SetUp();
    if (HasFatalFailure()) return;
    publish_features(kFramesFeature, 0);
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
    hostsim::HostConfig config;
    config.nics = host_nics();
    for (const netio::control::Nic& nic : config.nics) luids_[nic.row.InterfaceIndex] = nic.row.InterfaceLuid.Value;
    simulator_.emplace(config);
    netio::control::wait_for_notifications();
    for (NET_IFINDEX nic : {kLan, kOtherLan, kWirelessWan, kExcluded}) references_[nic] = adapter_references(nic);
    records_ = NetPkt_LiveRecords();
    packets_ = NetPkt_LivePackets();
  }

  void TearDown() override {
    for (WFPAdapt* adapter : held_) obj_release(adapter);
    held_.clear();
    if (simulator_) {
      wfp::control::release_held_completions();
      wfp::control::set_completion_mode(wfp::control::CompletionMode::kInsideCall);
      EXPECT_EQ(NetPkt_LiveRecords(), records_);
      EXPECT_EQ(NetPkt_LivePackets(), packets_);
      EXPECT_EQ(fixed_blocks_in_use("tmlb"), 0);
      EXPECT_EQ(wfp::control::lists_in_flight(), 0u);
      EXPECT_EQ(ndis::control::ledger().clones, 0u);
      for (const auto& [nic, references] : references_) EXPECT_EQ(adapter_references(nic), references) << nic;
      simulator_.reset();
      EXPECT_TRUE(ndis::control::ledger().empty()) << "the frames' lists, net buffers or MDLs";
    }
    GatrelTest::TearDown();
  }

  hostsim::Simulator& simulator() { return *simulator_; }

  // Publishes the frames feature with the rule.
  void publish(Rule rule) { publish_features(kFramesFeature, generation_++, rule); }

  // FastMatch's questions so far (each logs one line, but one answered from the classify's last
  // question).
  size_t fast_match_questions() const { return count_lines_containing("FastMatch: "); }
  // The records of more than one packet processed so far.
  size_t processed_records() const { return count_lines_containing("Processing "); }

  FrameResult play(const FrameBatch& batch, bool inbound) {
    return inbound ? simulator().receive_frames(batch) : simulator().send_frames(batch);
  }

  // Gatrel's adapter of the NIC, held until the tear-down; null when it has none.
  WFPAdapt* adapter_of(NET_IFINDEX nic) {
    WFPAdapt* adapter = nullptr;
    if (!WFPAdapt_GetByLUID(&adapter, luids_.at(nic))) return nullptr;
    held_.push_back(adapter);
    return adapter;
  }

  // The references on the NIC's adapter besides the one this call takes.
  LONG adapter_references(NET_IFINDEX nic) {
    WFPAdapt* adapter = nullptr;
    if (!WFPAdapt_GetByLUID(&adapter, luids_.at(nic))) return 0;
    const LONG references = obj_header(adapter)->count - 1;
    obj_release(adapter);
    return references;
  }

  void pause(NET_IFINDEX nic) {
    std::optional<netio::control::Nic> known = netio::control::nic(NET_LUID{luids_.at(nic)});
    ASSERT_TRUE(known.has_value());
    known->row.InterfaceAndOperStatusFlags.Paused = 1;
    simulator().set_nic_row(known->row);
    netio::control::wait_for_notifications();
  }

  // The NIC's records since the last look.
  std::vector<FrameRecord> new_records(NET_IFINDEX nic) {
    std::vector<FrameRecord> log = simulator().frame_log(nic);
    size_t& seen = seen_records_[nic];
    std::vector<FrameRecord> fresh(log.begin() + static_cast<std::ptrdiff_t>(seen), log.end());
    seen = log.size();
    return fresh;
  }

 private:
  std::optional<hostsim::Simulator> simulator_;
  int generation_ = 1;
  std::map<NET_IFINDEX, UINT64> luids_;
  std::map<NET_IFINDEX, LONG> references_;
  std::map<NET_IFINDEX, size_t> seen_records_;
  std::vector<WFPAdapt*> held_;
  LONG records_ = 0;
  LONG packets_ = 0;
};

// An injection the callouts made, as the NIC logged it.
void expect_injection(const FrameRecord& record, bool inbound, NDIS_PORT_NUMBER port,
                      const std::vector<Bytes>& frames) {
  EXPECT_TRUE(record.injected);
  EXPECT_EQ(record.fate, inbound ? FrameFate::kStack : FrameFate::kWire);
  EXPECT_EQ(record.ndis_port, port);
  EXPECT_EQ(record.frames, frames);
}

// ---- The early answers, in the classify's order

struct EarlyCase {
  const char* name;
  NET_IFINDEX nic;
  bool inbound;
  bool paused;
  UINT32 l2_flags;
  bool fast_check_passes;  // UDP packets and no rule: FastMatch lets every one pass
  FrameFate fate;
  std::vector<const char*> lines;  // each logged once, as the line's end
  size_t fast_checks;              // FastMatch's questions
};

class EarlyAnswerTest : public MacFrameLayersTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyAnswerTest, TheFrameGoesWhereTheClassifySaysWithoutARecord) {
  const EarlyCase& c = GetParam();
  if (c.paused) pause(c.nic);
  const std::vector<Bytes> frames = frames_of(c.nic, 2, c.fast_check_passes ? Kind::kUdp : Kind::kOther);

  const FrameResult result = play(batch_of(c.nic, frames, c.l2_flags), c.inbound);

  EXPECT_EQ(result.fate, c.fate);
  const std::vector<FrameRecord> log = new_records(c.nic);
  ASSERT_EQ(log.size(), 1u) << "the batch alone: nothing injected";
  EXPECT_EQ(log[0].frames, frames);
  for (const char* line : c.lines) EXPECT_EQ(count_lines_containing(line), 1u) << line;
  EXPECT_EQ(fast_match_questions(), c.fast_checks);
  EXPECT_EQ(processed_records(), 0u) << "no record";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyAnswerTest,
    ::testing::Values(EarlyCase{"UnsupportedMediaPermitted",
                                kWifi,
                                false,
                                false,
                                0,
                                false,
                                FrameFate::kWire,
                                {"Filter doesn't support this media type: 16"},
                                0},
                      EarlyCase{
                          "MissingAdapterBlocked",
                          kNoAdapter,
                          true,
                          false,
                          0,
                          false,
                          FrameFate::kBlocked,
                          {"WFPAdapt_GetByLUID failed: 0xC0000225", "HvMACFrameNativeClassifyCommon failed: 0xC0000225",
                           "(HvMACFrameNativeClassifyCommon status:0XC0000225) layerData:"},
                          0},
                      EarlyCase{"ExcludedAdapterPermitted",
                                kExcluded,
                                false,
                                false,
                                0,
                                false,
                                FrameFate::kWire,
                                {"Adapter is in exclude list"},
                                0},
                      EarlyCase{"PausedAdapterBlocked",
                                kLan,
                                false,
                                true,
                                0,
                                false,
                                FrameFate::kBlocked,
                                {"Filter is now in paused state => blocking packet", "action=block"},
                                0},
                      EarlyCase{"MultiDestinationAbsorbedUnfiltered",
                                kLan,
                                true,
                                false,
                                FWPS_L2_INCOMING_FLAG_RECLASSIFY_MULTI_DESTINATION,
                                false,
                                FrameFate::kAbsorbed,
                                {"action=block; absorb"},
                                0},
                      EarlyCase{"FastCheckPassPermitted",
                                kLan,
                                false,
                                false,
                                0,
                                true,
                                FrameFate::kWire,
                                {"will be skipped (FastMatch!)", "action=permit"},
                                2}),
    [](const ::testing::TestParamInfo<EarlyCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(MacFrameLayersTest, WithoutTheFramesFeaturesEveryFrameIsPermittedUnfiltered) {
  const struct {
    ULONG features;
    bool filtered;
  } cases[] = {{0, false}, {0x1F | 0x80, false}, {0x20, true}, {0x40, true}, {0x60, true}};
  int generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    publish_features(c.features, generation++, Rule::kDeny);
    const size_t checks = fast_match_questions();
    const FrameResult result = play(batch_of(kLan, frames_of(kLan, 1)), false);
    EXPECT_EQ(result.fate, c.filtered ? FrameFate::kBlocked : FrameFate::kWire);
    EXPECT_EQ(fast_match_questions(), checks + (c.filtered ? 1 : 0));
  }
}

// A frame an earlier callout blocked (taking the write right) keeps that answer, unfiltered.
TEST_F(MacFrameLayersTest, AnEarlierBlockStands) {
  const netio::control::Nic nic = netio::control::ethernet_nic(kLan);
  hostsim::FrameFacts facts;
  facts.interface_luid = nic.row.InterfaceLuid;
  facts.interface_index = kLan;
  const hostsim::FrameValues values(facts);
  std::vector<FWPS_INCOMING_VALUE0> incoming(values.fields().size());
  for (size_t i = 0; i < incoming.size(); ++i) incoming[i].value = values.fields()[i].value;
  const FWPS_INCOMING_VALUES0 fixed{values.layer_id(), static_cast<UINT32>(incoming.size()), incoming.data()};
  const Bytes frame = frame_of(kLan, 0);
  ndis::control::BuiltLists lists(std::vector<ndis::control::NetBufferListShape>{
      {{ndis::control::net_buffer(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()))}}});
  FWPS_CLASSIFY_OUT0 out{};
  out.actionType = FWP_ACTION_BLOCK;
  HvOutboundMACFrameNativeClassify(&fixed, &values.metadata(), lists.first(), nullptr, 0, &out);
  EXPECT_EQ(out.actionType, FWP_ACTION_BLOCK);
  EXPECT_EQ(out.flags, 0u);
  EXPECT_EQ(fast_match_questions(), 0u);
}

// The frames of an injection are classified again on their way: as the driver's own, they pass.
TEST_F(MacFrameLayersTest, AFrameInjectedBySelfIsPermittedWithoutAnyOtherStep) {
  simulator().set_mac_injections_reclassified(true);
  const std::vector<Bytes> frames = frames_of(kLan, 2);
  EXPECT_EQ(play(batch_of(kLan, frames), false).fate, FrameFate::kAbsorbed);
  const std::vector<FrameRecord> log = new_records(kLan);
  ASSERT_EQ(log.size(), 2u);
  expect_injection(log[0], false, 0, frames);
  EXPECT_EQ(fast_match_questions(), 1u) << "the injected frames were not checked again";
  EXPECT_EQ(processed_records(), 1u);
}

// ---- Records and packets

struct ArrayCase {
  size_t net_buffers;
  uint64_t arrays;  // "tLpa" allocations
};

class PacketArrayTest : public MacFrameLayersTest, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(PacketArrayTest, MoreThan16NetBuffersTakeAnArrayOfTheirOwn) {
  const std::vector<Bytes> frames = frames_of(kLan, GetParam().net_buffers);
  const uint64_t before = km::control::pool_stats(km::pool_tag("tLpa")).allocations;
  EXPECT_EQ(play(batch_of(kLan, frames), false).fate, FrameFate::kAbsorbed);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tLpa")).allocations - before, GetParam().arrays);
  const std::vector<FrameRecord> log = new_records(kLan);
  ASSERT_EQ(log.size(), 2u);
  expect_injection(log[0], false, 0, frames);
  EXPECT_EQ(log[1].fate, FrameFate::kAbsorbed);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PacketArrayTest, ::testing::Values(ArrayCase{16, 0}, ArrayCase{20, 1}),
                         [](const ::testing::TestParamInfo<ArrayCase>& param_info) {
                           return std::to_string(param_info.param.net_buffers);
                         });

struct MarkCase {
  const char* name;
  std::vector<Kind> kinds;  // the frame's packets
  bool short_last;          // the last frame is too short for its headers to be read
  bool inbound;
  size_t questions;  // FastMatch's: the walk's, then the filter's about packets it holds no mark of
  size_t passed;     // the packets FastMatch let pass: not interesting to the filter
};

class FastCheckMarkTest : public MacFrameLayersTest, public ::testing::WithParamInterface<MarkCase> {};

// The fast check's answer marks the packets up to the one it stopped at: those that passed are
// not interesting to the filter and the one it stopped at is filtered, neither asked about again;
// the filter asks FastMatch itself about those behind it.
TEST_P(FastCheckMarkTest, EachPacketIsTaggedWithTheFastChecksAnswer) {
  const MarkCase& c = GetParam();
  std::vector<Bytes> frames = frames_of(kLan, c.kinds);
  if (c.short_last) frames.back().resize(20);
  play(batch_of(kLan, frames), c.inbound);
  EXPECT_EQ(fast_match_questions(), c.questions);
  EXPECT_EQ(count_lines_containing("is not interested for filter"), c.passed);
  EXPECT_EQ(processed_records(), 1u);
  EXPECT_EQ(count_lines_containing(c.inbound ? "Processing incoming packet" : "Processing outgoing packet"), 1u);
  EXPECT_EQ(count_lines("Incorrect situation (fastmatched packet not found)"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastCheckMarkTest,
    ::testing::Values(MarkCase{"FirstOutbound", {Kind::kOther, Kind::kUdp, Kind::kUdp}, false, false, 3, 2},
                      MarkCase{"SecondInbound", {Kind::kUdp, Kind::kOther, Kind::kUdp}, false, true, 3, 2},
                      MarkCase{"UnreadableLast", {Kind::kUdp, Kind::kUdp, Kind::kUdp}, true, false, 2, 2}),
    [](const ::testing::TestParamInfo<MarkCase>& param_info) { return std::string(param_info.param.name); });

// ---- Verdicts

struct VerdictCase {
  const char* name;
  bool inbound;
  Rule rule;
  std::vector<Kind> kinds;  // one per frame
  FrameFate fate;
  std::vector<size_t> injected;  // the frames that go out again, as one list
};

class VerdictTest : public MacFrameLayersTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, TheSurvivorsGoOutAgainAsOneList) {
  const VerdictCase& c = GetParam();
  publish(c.rule);
  const std::vector<Bytes> frames = frames_of(kLan, c.kinds);
  constexpr NDIS_PORT_NUMBER kPort = 2;

  const FrameResult result = play(batch_of(kLan, frames, 0, kPort), c.inbound);

  EXPECT_EQ(result.fate, c.fate);
  std::vector<FrameRecord> log = new_records(kLan);
  ASSERT_EQ(log.size(), c.injected.empty() ? 1u : 2u);
  if (!c.injected.empty()) expect_injection(log[0], c.inbound, kPort, pick(frames, c.injected));
  EXPECT_EQ(log.back().fate, c.fate);
  EXPECT_FALSE(log.back().injected);
  EXPECT_EQ(log.back().frames, frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerdictTest,
    ::testing::Values(VerdictCase{"AllDroppedBlocked",
                                  false,
                                  Rule::kDeny,
                                  {Kind::kOther, Kind::kUdp, Kind::kMalformed},
                                  FrameFate::kBlocked,
                                  {}},
                      VerdictCase{"OneKeptAbsorbed",
                                  false,
                                  Rule::kAllow,
                                  {Kind::kMalformed, Kind::kOther, Kind::kMalformed},
                                  FrameFate::kAbsorbed,
                                  {1}},
                      VerdictCase{"FailedOnesDropped",
                                  true,
                                  Rule::kAllow,
                                  {Kind::kUdp, Kind::kMalformed, Kind::kOther},
                                  FrameFate::kAbsorbed,
                                  {0, 2}},
                      VerdictCase{"AllKeptInbound",
                                  true,
                                  Rule::kAllow,
                                  {Kind::kOther, Kind::kUdp, Kind::kOther},
                                  FrameFate::kAbsorbed,
                                  {0, 1, 2}}),
    [](const ::testing::TestParamInfo<VerdictCase>& param_info) { return std::string(param_info.param.name); });

// The frames injected on the NIC since the last look, in order.
std::vector<Bytes> injected_frames(const std::vector<FrameRecord>& log) {
  std::vector<Bytes> out;
  for (const FrameRecord& record : log) {
    if (record.injected) out.insert(out.end(), record.frames.begin(), record.frames.end());
  }
  return out;
}

struct LateCase {
  const char* name;
  Rule rule;  // the datagram's verdict
  std::vector<size_t> injected;
};

class LateVerdictTest : public MacFrameLayersTest, public ::testing::WithParamInterface<LateCase> {};

// The frame's second packet is the first fragment of a datagram: the defragmentator holds it until
// the last fragment comes in a frame of its own, and the datagram's verdict reaches it. The frame's
// ARP packet, which names no host, is let go.
TEST_P(LateVerdictTest, AFrameWaitingForAVerdictIsAbsorbedNowAndInjectedLater) {
  publish(GetParam().rule);
  const std::vector<Bytes> frames = frames_of(kLan, {Kind::kArp, Kind::kFirstFragment});
  const LONG records = NetPkt_LiveRecords();

  EXPECT_EQ(play(batch_of(kLan, frames), true).fate, FrameFate::kAbsorbed);
  std::vector<FrameRecord> log = new_records(kLan);
  ASSERT_EQ(log.size(), 1u) << "nothing injected yet";
  EXPECT_EQ(log[0].fate, FrameFate::kAbsorbed);
  EXPECT_EQ(NetPkt_LiveRecords(), records + 1) << "the record waits";

  const Bytes last = frames_of(kLan, {Kind::kArp, Kind::kLastFragment})[1];
  play(batch_of(kLan, {last}), true);
  std::vector<Bytes> expected = pick(frames, GetParam().injected);
  if (GetParam().rule == Rule::kAllow) expected.push_back(last);
  EXPECT_EQ(injected_frames(new_records(kLan)), expected);
  EXPECT_EQ(NetPkt_LiveRecords(), records);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateVerdictTest,
                         ::testing::Values(LateCase{"Kept", Rule::kAllow, {0, 1}},
                                           LateCase{"Dropped", Rule::kDenyTheHost, {0}}),
                         [](const ::testing::TestParamInfo<LateCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(MacFrameLayersTest, AFrameWhosePacketsAllWaitAndAreDroppedLeavesNothing) {
  publish(Rule::kDeny);
  EXPECT_EQ(play(batch_of(kLan, frames_of(kLan, 3, Kind::kFirstFragment)), false).fate, FrameFate::kAbsorbed);
  EXPECT_EQ(play(batch_of(kLan, frames_of(kLan, 3, Kind::kLastFragment)), false).fate, FrameFate::kBlocked)
      << "the datagrams complete, denied";
  EXPECT_TRUE(injected_frames(new_records(kLan)).empty()) << "nothing injected";
}

// ---- Modified packets

// An ICMP "fragmentation needed" message with the next-hop MTU, about a datagram of 28 bytes.
Bytes fragmentation_needed(uint16_t mtu) {
  Bytes icmp = {3, 4, 0, 0, 0, 0, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)};
  const Bytes quoted = ipv4_packet(8);
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < icmp.size(); i += 2) sum += (uint32_t{icmp[i]} << 8) | icmp[i + 1];
  if ((icmp.size() & 1) != 0) sum += uint32_t{icmp.back()} << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  icmp[2] = static_cast<uint8_t>(~sum >> 8);
  icmp[3] = static_cast<uint8_t>(~sum);
  frames::Ipv4 ip;
  ip.packet.protocol = 1;
  ip.packet.source = packet_lists::ipv4(10, 0, 0, 9);
  ip.packet.destination = packet_lists::ipv4(10, 0, 0, 1);
  ip.packet.payload = icmp;
  return ip.bytes();
}

struct ModifyCase {
  const char* name;
  NET_IFINDEX nic;
};

class ModifiedPacketTest : public MacFrameLayersTest, public ::testing::WithParamInterface<ModifyCase> {};

// The filter lowers the next-hop MTU of an inbound "fragmentation needed" message: the modified
// packet goes up over the chain of MDLs built for its new payload; once the injection is back, the
// record's end gives the clone its net buffers as they were cloned, and frees it.
TEST_P(ModifiedPacketTest, IsInjectedOverItsRebuiltChain) {
  const ModifyCase& c = GetParam();
  const auto framed = [&](const Bytes& ip) {
    return c.nic == kWirelessWan ? ip : ethernet_frame(frames::kEtherTypeIpv4, ip);
  };
  const std::vector<Bytes> frames = {framed(fragmentation_needed(1500)), frame_of(c.nic, 1)};
  const Bytes injected = framed(fragmentation_needed(1500 - 62));
  wfp::control::set_completion_mode(wfp::control::CompletionMode::kHeld);

  EXPECT_EQ(play(batch_of(c.nic, frames), true).fate, FrameFate::kAbsorbed);

  std::vector<FrameRecord> log = new_records(c.nic);
  ASSERT_EQ(log.size(), 2u);
  expect_injection(log[0], true, 0, {injected, frames[1]});
  const auto injections = wfp::control::mac_injections();
  ASSERT_FALSE(injections.empty());
  const NET_BUFFER* rewritten = NET_BUFFER_LIST_FIRST_NB(injections.back().net_buffer_lists);
  EXPECT_EQ(rewritten->DataOffset, 0u);
  EXPECT_EQ(rewritten->DataLength, injected.size());
  EXPECT_EQ(rewritten->CurrentMdl, rewritten->MdlChain);
  EXPECT_EQ(ndis::control::mdl_lengths(rewritten), std::vector<ULONG>{static_cast<ULONG>(injected.size())})
      << "one MDL over the new payload";

  const LONG records = NetPkt_LiveRecords();
  EXPECT_EQ(wfp::control::release_held_completions(), 1u);
  EXPECT_EQ(NetPkt_LiveRecords(), records - 1);
  EXPECT_EQ(ndis::control::ledger().clones, 0u);
  // The tear-down finds every net buffer freed: each went back into the clone before it was freed.
}

INSTANTIATE_TEST_SUITE_P(Cases, ModifiedPacketTest,
                         ::testing::Values(ModifyCase{"Ethernet", kLan},
                                           ModifyCase{"BareIpWithoutItsSyntheticHeader", kWirelessWan}),
                         [](const ::testing::TestParamInfo<ModifyCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- Injections

struct FailedInjectionCase {
  const char* name;
  bool inbound;
  wfp::control::EngineCall call;
};

class FailedInjectionTest : public MacFrameLayersTest, public ::testing::WithParamInterface<FailedInjectionCase> {};

TEST_P(FailedInjectionTest, ARefusedInjectionGivesItsReferencesBackAndTheRecordStillEnds) {
  const FailedInjectionCase& c = GetParam();
  wfp::control::fail_call(c.call, STATUS_INSUFFICIENT_RESOURCES, 1);
  EXPECT_EQ(play(batch_of(kLan, frames_of(kLan, 2)), c.inbound).fate, FrameFate::kAbsorbed);
  EXPECT_EQ(new_records(kLan).size(), 1u) << "nothing injected";
  EXPECT_EQ(count_lines("FwpsInjectMacSendReceiveAsync failed: 0xC000009A"), 1u);
  // The tear-down finds no record, list or adapter reference left.
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedInjectionTest,
    ::testing::Values(FailedInjectionCase{"Send", false, wfp::control::EngineCall::kInjectMacSend},
                      FailedInjectionCase{"Receive", true, wfp::control::EngineCall::kInjectMacReceive}),
    [](const ::testing::TestParamInfo<FailedInjectionCase>& param_info) { return std::string(param_info.param.name); });

// The filter answers a denied inbound TCP SYN with a reset it sends through the host's send, the
// denied packet naming the classification: the same adapter's send goes out on the
// classification's NDIS port.
TEST_F(MacFrameLayersTest, APacketOfTheClassificationChoosesThePortOfItsAdapter) {
  constexpr NDIS_PORT_NUMBER kPort = 5;
  publish(Rule::kDenyWithReject);
  frames::Ipv4 ip;
  ip.packet.protocol = 6;
  ip.packet.source = packet_lists::ipv4(10, 0, 0, 9);
  ip.packet.destination = packet_lists::ipv4(10, 0, 0, 1);
  ip.packet.source_port = 443;
  ip.packet.destination_port = 50000;
  ip.packet.payload = Bytes(20, 0x5A);  // the IPv4 header within the first of the frame's two MDLs
  Bytes syn = ip.bytes();
  syn[20 + 13] = 0x02;  // SYN alone
  const std::vector<Bytes> frames = {ethernet_frame(frames::kEtherTypeIpv4, syn)};

  EXPECT_EQ(play(batch_of(kLan, frames, 0, kPort), true).fate, FrameFate::kBlocked) << "the SYN is dropped";

  const std::vector<FrameRecord> log = new_records(kLan);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].injected);
  EXPECT_EQ(log[0].fate, FrameFate::kWire);
  EXPECT_EQ(log[0].ndis_port, kPort);
  ASSERT_EQ(log[0].frames.size(), 1u);
  const Bytes& reset = log[0].frames[0];
  ASSERT_GE(reset.size(), 14u + 40u);
  EXPECT_EQ(reset[14 + 9], 6);
  EXPECT_NE(reset[14 + 20 + 13] & 0x04, 0) << "a reset";
}

}  // namespace
}  // namespace mac_testing
