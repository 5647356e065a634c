// The MAC-frame callouts: frames the host simulator's NICs send and receive, classified by Gatrel
// with the filter seam's double scripting FastMatch and each packet; what each frame
// became, what the NICs logged (the injections of what survived), and that every frame leaves
// nothing behind.

#include "mac/mac_frame_layers.h"

#include <gtest/gtest.h>

#include <array>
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
#include "sd87/writer.h"
#include "settings/gatrel_test_support.h"
#include "testing/corbel/publish.h"
#include "packet_pipeline/pipeline_double.h"
#include "wfp/control/transport_injection.h"
#include "wfp/layers.h"

namespace mac_testing {
namespace {

using hostsim::FrameBatch;
using hostsim::FrameFate;
using hostsim::FrameRecord;
using hostsim::FrameResult;
using peers::packet_pipeline::FastCheck;
using peers::packet_pipeline::PacketPipelineDouble;
using peers::packet_pipeline::PacketScript;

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

// The IPv4 packet of frame `n`: each its own length and bytes.
Bytes packet_of(size_t n) { return ipv4_packet(40 + 3 * n); }

// A NIC's frame: Ethernet, or bare IP on the wireless WAN modem.
Bytes frame_of(NET_IFINDEX nic, size_t n) {
  return nic == kWirelessWan ? packet_of(n) : ethernet_frame(frames::kEtherTypeIpv4, packet_of(n));
}

std::vector<Bytes> frames_of(NET_IFINDEX nic, size_t count) {
  std::vector<Bytes> out;
  for (size_t n = 0; n < count; ++n) out.push_back(frame_of(nic, n));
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

// A configuration with these active features, published as the service publishes one.
void publish_features(uint32_t features, int generation) {
  using sd87::writer::ConfigInformationRecord;
  using sd87::writer::ContainerBuilder;
  const std::string name = "{00000000-0000-0000-0000-0000000000" + std::to_string(10 + generation) + "}";
  ASSERT_EQ(corbel_testing::publish_configuration(
                name, ContainerBuilder().add(ConfigInformationRecord().active_features(features)).build()),
            STATUS_SUCCESS);
}

// Gatrel loaded with the MAC-frame layers and a configuration asking for frame filtering, the
// host's NICs known to its adapter monitor, the filter seam's double installed. The tear-down checks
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
    records_ = PacketPipelineDouble::live_records();
    packets_ = PacketPipelineDouble::live_packets();
    pipeline_.emplace();
  }

  void TearDown() override {
    pipeline_.reset();
    for (WFPAdapt* adapter : held_) obj_release(adapter);
    held_.clear();
    if (simulator_) {
      wfp::control::release_held_completions();
      wfp::control::set_completion_mode(wfp::control::CompletionMode::kInsideCall);
      EXPECT_EQ(PacketPipelineDouble::live_records(), records_);
      EXPECT_EQ(PacketPipelineDouble::live_packets(), packets_);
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
  PacketPipelineDouble& pipeline() { return *pipeline_; }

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
  std::optional<PacketPipelineDouble> pipeline_;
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
  bool fast_check_passes;
  FrameFate fate;
  std::vector<const char*> lines;  // each logged once, as the line's end
  size_t fast_checks;              // FastMatch's questions
};

class EarlyAnswerTest : public MacFrameLayersTest, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EarlyAnswerTest, TheFrameGoesWhereTheClassifySaysWithoutARecord) {
  const EarlyCase& c = GetParam();
  if (c.paused) pause(c.nic);
  if (c.fast_check_passes) pipeline().fast_check(FastCheck::all_pass());
  const std::vector<Bytes> frames = frames_of(c.nic, 2);

  const FrameResult result = play(batch_of(c.nic, frames, c.l2_flags), c.inbound);

  EXPECT_EQ(result.fate, c.fate);
  const std::vector<FrameRecord> log = new_records(c.nic);
  ASSERT_EQ(log.size(), 1u) << "the batch alone: nothing injected";
  EXPECT_EQ(log[0].frames, frames);
  for (const char* line : c.lines) EXPECT_EQ(count_lines_containing(line), 1u) << line;
  EXPECT_EQ(pipeline().fast_checks().size(), c.fast_checks);
  EXPECT_TRUE(pipeline().processed().empty()) << "no record";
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
  pipeline().process_always(PacketScript::drop());
  int generation = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    publish_features(c.features, generation++);
    const size_t checks = pipeline().fast_checks().size();
    const FrameResult result = play(batch_of(kLan, frames_of(kLan, 1)), false);
    EXPECT_EQ(result.fate, c.filtered ? FrameFate::kBlocked : FrameFate::kWire);
    EXPECT_EQ(pipeline().fast_checks().size(), checks + (c.filtered ? 1 : 0));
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
  EXPECT_TRUE(pipeline().fast_checks().empty());
}

// The frames of an injection are classified again on their way: as the driver's own, they pass.
TEST_F(MacFrameLayersTest, AFrameInjectedBySelfIsPermittedWithoutAnyOtherStep) {
  simulator().set_mac_injections_reclassified(true);
  const std::vector<Bytes> frames = frames_of(kLan, 2);
  EXPECT_EQ(play(batch_of(kLan, frames), false).fate, FrameFate::kAbsorbed);
  const std::vector<FrameRecord> log = new_records(kLan);
  ASSERT_EQ(log.size(), 2u);
  expect_injection(log[0], false, 0, frames);
  EXPECT_EQ(pipeline().fast_checks().size(), 1u) << "the injected frames were not checked again";
  EXPECT_EQ(pipeline().processed().size(), 2u);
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
  FastCheck answer;
  bool short_last;  // the last frame is too short for its headers to be read
  bool inbound;
  std::vector<UCHAR> flags;  // each packet's first tag byte
};

class FastCheckMarkTest : public MacFrameLayersTest, public ::testing::WithParamInterface<MarkCase> {};

// Every packet carries the direction, three zero bytes and the low half of the frame's checksum
// offload information; the fast check's answer marks the packets up to the one it stopped at.
TEST_P(FastCheckMarkTest, EachPacketIsTaggedWithTheFastChecksAnswer) {
  const MarkCase& c = GetParam();
  pipeline().fast_check(c.answer);
  std::vector<Bytes> frames = frames_of(kLan, 3);
  if (c.short_last) frames.back().resize(20);
  FrameBatch batch = batch_of(kLan, frames);
  batch.checksum_info = static_cast<ULONG_PTR>(0x1122334455667788ull);
  play(batch, c.inbound);
  const auto processed = pipeline().processed();
  ASSERT_EQ(processed.size(), c.flags.size());
  for (size_t i = 0; i < processed.size(); ++i) {
    const std::array<UCHAR, 8> tag = {c.flags[i], 0, 0, 0, 0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(processed[i].private_area, tag) << i;
    EXPECT_EQ(processed[i].outgoing, c.inbound ? 0 : 1) << i;
  }
  EXPECT_EQ(count_lines("Incorrect situation (fastmatched packet not found)"), 0u);
}

constexpr UCHAR kIn = kPacketTagIncoming;
constexpr UCHAR kPassed = kPacketTagFastMatchKnown;
constexpr UCHAR kFilter = kPacketTagFastMatchKnown | kPacketTagFastMatchFilter;

INSTANTIATE_TEST_SUITE_P(
    Cases, FastCheckMarkTest,
    ::testing::Values(MarkCase{"FirstOutbound", FastCheck::filter_from(0), false, false, {kFilter, 0, 0}},
                      MarkCase{
                          "SecondInbound", FastCheck::filter_from(1), false, true, {kIn | kPassed, kIn | kFilter, kIn}},
                      MarkCase{"UnreadableLast", FastCheck::all_pass(), true, false, {kPassed, kPassed, kFilter}}),
    [](const ::testing::TestParamInfo<MarkCase>& param_info) { return std::string(param_info.param.name); });

// ---- Verdicts

struct VerdictCase {
  const char* name;
  bool inbound;
  std::vector<PacketScript> scripts;  // one per frame
  FrameFate fate;
  std::vector<size_t> injected;  // the frames that go out again, as one list
};

class VerdictTest : public MacFrameLayersTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, TheSurvivorsGoOutAgainAsOneList) {
  const VerdictCase& c = GetParam();
  for (const PacketScript& script : c.scripts) pipeline().process_next(script);
  const std::vector<Bytes> frames = frames_of(kLan, c.scripts.size());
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
    ::testing::Values(
        VerdictCase{"AllDroppedBlocked",
                    false,
                    {PacketScript::drop(), PacketScript::drop(), PacketScript::fail(STATUS_INVALID_PARAMETER)},
                    FrameFate::kBlocked,
                    {}},
        VerdictCase{"OneKeptAbsorbed",
                    false,
                    {PacketScript::drop(), PacketScript::keep(), PacketScript::drop()},
                    FrameFate::kAbsorbed,
                    {1}},
        VerdictCase{"FailedOnesDropped",
                    true,
                    {PacketScript::keep(), PacketScript::fail(STATUS_INVALID_PARAMETER), PacketScript::keep()},
                    FrameFate::kAbsorbed,
                    {0, 2}},
        VerdictCase{"AllKeptInbound",
                    true,
                    {PacketScript::keep(), PacketScript::keep(), PacketScript::keep()},
                    FrameFate::kAbsorbed,
                    {0, 1, 2}}),
    [](const ::testing::TestParamInfo<VerdictCase>& param_info) { return std::string(param_info.param.name); });

struct LateCase {
  const char* name;
  bool keep;  // the late verdict
  std::vector<size_t> injected;
};

class LateVerdictTest : public MacFrameLayersTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateVerdictTest, AFrameWaitingForAVerdictIsAbsorbedNowAndInjectedLater) {
  pipeline().process_next(PacketScript::keep());
  pipeline().process_next(PacketScript::decide_later());
  const std::vector<Bytes> frames = frames_of(kLan, 2);
  const LONG records = PacketPipelineDouble::live_records();

  EXPECT_EQ(play(batch_of(kLan, frames), true).fate, FrameFate::kAbsorbed);
  std::vector<FrameRecord> log = new_records(kLan);
  ASSERT_EQ(log.size(), 1u) << "nothing injected yet";
  EXPECT_EQ(log[0].fate, FrameFate::kAbsorbed);
  EXPECT_EQ(PacketPipelineDouble::live_records(), records + 1) << "the record waits";

  ASSERT_EQ(pipeline().waiting().size(), 1u);
  ASSERT_TRUE(pipeline().give_verdict(pipeline().waiting()[0], GetParam().keep));
  log = new_records(kLan);
  ASSERT_EQ(log.size(), 1u);
  expect_injection(log[0], true, 0, pick(frames, GetParam().injected));
  EXPECT_EQ(PacketPipelineDouble::live_records(), records);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateVerdictTest,
                         ::testing::Values(LateCase{"Kept", true, {0, 1}}, LateCase{"Dropped", false, {0}}),
                         [](const ::testing::TestParamInfo<LateCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(MacFrameLayersTest, AFrameWhosePacketsAllWaitAndAreDroppedLeavesNothing) {
  pipeline().process_always(PacketScript::decide_later());
  EXPECT_EQ(play(batch_of(kLan, frames_of(kLan, 3)), false).fate, FrameFate::kAbsorbed);
  for (ExternalPacket* packet : pipeline().waiting()) pipeline().give_verdict(packet, false);
  EXPECT_EQ(new_records(kLan).size(), 1u) << "nothing injected";
}

// ---- Modified packets

struct ModifyCase {
  const char* name;
  NET_IFINDEX nic;
  Bytes replacement;  // the packet's whole payload, a bare-IP frame's synthetic header included
  Bytes injected;     // what goes out
};

class ModifiedPacketTest : public MacFrameLayersTest, public ::testing::WithParamInterface<ModifyCase> {};

// The modified packet goes out over the chain of MDLs built for its new payload; once the injection
// is back, the record's end gives the clone its net buffers as they were cloned, and frees it.
TEST_P(ModifiedPacketTest, GoesOutOverItsRebuiltChain) {
  const ModifyCase& c = GetParam();
  pipeline().process_next(PacketScript::modify(c.replacement));
  const std::vector<Bytes> frames = frames_of(c.nic, 2);
  wfp::control::set_completion_mode(wfp::control::CompletionMode::kHeld);

  EXPECT_EQ(play(batch_of(c.nic, frames), false).fate, FrameFate::kAbsorbed);

  std::vector<FrameRecord> log = new_records(c.nic);
  ASSERT_EQ(log.size(), 2u);
  expect_injection(log[0], false, 0, {c.injected, frames[1]});
  const auto injections = wfp::control::mac_injections();
  ASSERT_FALSE(injections.empty());
  const NET_BUFFER* rewritten = NET_BUFFER_LIST_FIRST_NB(injections.back().net_buffer_lists);
  EXPECT_EQ(rewritten->DataOffset, 0u);
  EXPECT_EQ(rewritten->DataLength, c.injected.size());
  EXPECT_EQ(rewritten->CurrentMdl, rewritten->MdlChain);
  EXPECT_EQ(ndis::control::mdl_lengths(rewritten), std::vector<ULONG>{static_cast<ULONG>(c.injected.size())})
      << "one MDL over the new payload";
  const auto processed = pipeline().processed();
  ASSERT_EQ(processed.size(), 2u);
  EXPECT_EQ(processed[0].packet->state_flags & (kPacketModified | kPacketRewritten),
            kPacketModified | kPacketRewritten);

  const LONG records = PacketPipelineDouble::live_records();
  EXPECT_EQ(wfp::control::release_held_completions(), 1u);
  EXPECT_EQ(PacketPipelineDouble::live_records(), records - 1);
  EXPECT_EQ(ndis::control::ledger().clones, 0u);
  // The tear-down finds every net buffer freed: each went back into the clone before it was freed.
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModifiedPacketTest,
    ::testing::Values(ModifyCase{"Ethernet", kLan, ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(77)),
                                 ethernet_frame(frames::kEtherTypeIpv4, ipv4_packet(77))},
                      ModifyCase{"BareIpWithoutItsSyntheticHeader", kWirelessWan,
                                 synthetic_frame(frames::kEtherTypeIpv4, ipv4_packet(77)), ipv4_packet(77)}),
    [](const ::testing::TestParamInfo<ModifyCase>& param_info) { return std::string(param_info.param.name); });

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

struct SendPortCase {
  const char* name;
  bool other_adapter;  // the pipeline sends through the other Ethernet adapter
  NET_IFINDEX injected_on;
  NDIS_PORT_NUMBER port;
};

class SendPortTest : public MacFrameLayersTest, public ::testing::WithParamInterface<SendPortCase> {};

// The pipeline sends a packet of the frame through the host's send, the packet itself naming the
// classification: the same adapter's send goes out on the classification's NDIS port.
TEST_P(SendPortTest, APacketOfTheClassificationChoosesThePortOfItsAdapter) {
  const SendPortCase& c = GetParam();
  constexpr NDIS_PORT_NUMBER kPort = 5;
  WFPAdapt* through = c.other_adapter ? adapter_of(kOtherLan) : nullptr;
  ASSERT_TRUE(!c.other_adapter || through != nullptr);
  pipeline().process_next(PacketScript::send_through_host(1, 0, through));
  const std::vector<Bytes> frames = frames_of(kLan, 1);

  EXPECT_EQ(play(batch_of(kLan, frames, 0, kPort), false).fate, FrameFate::kBlocked)
      << "the pipeline drops what it sent";

  const std::vector<FrameRecord> log = new_records(c.injected_on);
  ASSERT_FALSE(log.empty());
  expect_injection(log[0], false, c.port, frames);
  ASSERT_EQ(pipeline().processed().size(), 1u);
  EXPECT_EQ(pipeline().processed()[0].send_status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendPortTest,
                         ::testing::Values(SendPortCase{"SameAdapter", false, kLan, 5},
                                           SendPortCase{"OtherAdapter", true, kOtherLan, 0}),
                         [](const ::testing::TestParamInfo<SendPortCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace mac_testing
