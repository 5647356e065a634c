// The OUTBOUND_IPPACKET_V4 callout with Gatrel running: which groups of a list it stores, when it
// stores nothing, and what the associations' look-up then finds.

#include <dlfcn.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/registry.h"
#include "corbel/access_tokens.h"
#include "corbel/associations.h"
#include "corbel/config.h"
#include "corbel/options.h"
#include "ip_packets/ip_packet_layers.h"
#include "ip_packets_test_support.h"
#include "km/irql.h"
#include "packets/outbound_packets.h"
#include "records/associations.h"
#include "sd87/writer.h"
#include "settings/gatrel_test_support.h"
#include "wfp/control/engine.h"
#include "wfp/layers.h"
#include "wfp/wfp_objects.h"

namespace {

// What Gatrel asked Corbel to store.
struct StoreCall {
  // Copies of the callout's arguments; the two addresses are copied by value, so a record stays
  // valid after the callout's stack is gone.
  ULONG flags;
  UCHAR direction;
  NetAddr local;
  NetAddr remote;
  USHORT first;
  USHORT last;
};

// Shared by the exported seam and the test thread, always under `mutex`. `calls` gathers the
// stores in call order until SetUp clears them. While `answer` is set, every later call returns it
// and Corbel is not asked.
struct StoreSeam {
  std::mutex mutex;
  std::vector<StoreCall> calls;
  std::optional<NTSTATUS> answer;  // instead of Corbel's
};

// A function-local static built on first use, so the seam exists whenever the exported function is
// reached.
StoreSeam& store_seam() {
  static StoreSeam seam;
  return seam;
}

}  // namespace

// The seam: this executable's own Config_Association_StorePacketsID, which Gatrel's archive binds to
// before libcorbel.so's; it records each call and, without an answer set, asks Corbel.
extern "C" NTSTATUS Config_Association_StorePacketsID(ULONG flags, UCHAR direction, const NetAddr* local,
                                                      const NetAddr* remote, USHORT first_identification,
                                                      USHORT last_identification) {
  // The answer is copied out under the lock, so Corbel is called after the lock is released.
  std::optional<NTSTATUS> answer;
  {
    std::lock_guard lock(store_seam().mutex);
    store_seam().calls.push_back({flags, direction, *local, *remote, first_identification, last_identification});
    answer = store_seam().answer;
  }
  if (answer) return *answer;
  using Store = NTSTATUS (*)(ULONG, UCHAR, const NetAddr*, const NetAddr*, USHORT, USHORT);
  // Looked up once, on the first call the seam does not answer; RTLD_NEXT takes the next
  // definition after this executable's own.
  static auto* corbel = reinterpret_cast<Store>(dlsym(RTLD_NEXT, "Config_Association_StorePacketsID"));
  return corbel(flags, direction, local, remote, first_identification, last_identification);
}

namespace {

using packet_lists::OutboundPacket;
using ip_packets_cases::destination_of;
using ip_packets_cases::kLocal;
using ip_packets_cases::kPeerA;
using ip_packets_cases::source_of;
using ip_packets_cases::to_a;
using ip_packets_cases::to_b;

// Active features bit 3: the identifications are wanted.
constexpr uint32_t kPacketIdFeature = 0x08;

// Gatrel running with a configuration whose features word the case chooses, and the seam cleared.
class OutboundIpPacketTest : public gatrel_testing::GatrelTest {
 protected:
  // Every case of this fixture reports the filter engine as running.
  bool filter_engine_running() const override { return true; }

  // Calls and an answer left by an earlier case are cleared after the base SetUp, so each case
  // counts only its own stores.
  void SetUp() override {
    GatrelTest::SetUp();
    std::lock_guard lock(store_seam().mutex);
    store_seam().calls.clear();
    store_seam().answer.reset();
  }

  // Option 0 and the associations are reset before the base TearDown, because the not-required
  // cases set NoSAPacketIds and the look-up case adds an association.
  void TearDown() override {
    GetFastOptionsTablePtr()->NoSAPacketIds = 0;
    Config_Association_Clear();
    GatrelTest::TearDown();
  }

  // Writes a single configuration container with the given features word under a fixed name,
  // points USN at it, and loads it with Config_Refresh before Gatrel is loaded. The default, bit
  // 3, is one of the two bits that ask for identifications. A failed ASSERT returns only from
  // start, not from the case.
  void start(uint32_t features = kPacketIdFeature) {
    using sd87::writer::ConfigInformationRecord;
    using sd87::writer::ContainerBuilder;
    const std::string name = "{00000000-0000-0000-0000-000000000001}";
    platform::registry().put_binary(
        kCorbelParametersKeyUtf8, name,
        ContainerBuilder().add(ConfigInformationRecord().active_features(features)).build());
    platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
    ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
    ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  }

  // The list classified at OUTBOUND_IPPACKET_V4 from the first packet's addresses: the callout's
  // answer.
  static wfp::control::CalloutAnswer classify(const std::vector<OutboundPacket>& packets) {
    // The request takes only the first packet's source and destination. The other packets'
    // addresses matter only to the callout's walk.
    ndis::control::BuiltLists lists = packet_lists::outbound_list(packets);
    const wfp::control::ClassifyVerdict verdict = wfp::control::classify(packet_lists::outbound_ipv4_request(
        lists.first(), packets[0].packet.source, packets[0].packet.destination));
    // Of the callouts the verdict lists, only this callout's answer is returned; when it is absent
    // the case fails and gets an empty answer.
    for (const wfp::control::CalloutAnswer& answer : verdict.callouts) {
      if (answer.callout_id == static_cast<UINT32>(g_OutboundIPPacketV4Callout.calloutId)) return answer;
    }
    ADD_FAILURE() << "the callout was not classified";
    return {};
  }

  // Returns a copy taken under the lock.
  static std::vector<StoreCall> stores() {
    std::lock_guard lock(store_seam().mutex);
    return store_seam().calls;
  }
};

// A byte comparison, as in SamePacketIdPair, so unused address bytes and padding must match too.
bool same_addr(const NetAddr& a, const NetAddr& b) { return std::memcmp(&a, &b, sizeof(NetAddr)) == 0; }

// `of` names a pair only; its identification is ignored, hence to_a(0) and to_b(0) in the cases.
struct Stored {
  OutboundPacket of;  // its pair
  USHORT first;
  USHORT last;
};

struct StoreCase {
  const char* name;
  std::vector<OutboundPacket> packets;
  std::vector<Stored> stored;
  std::vector<std::string> lines;
};

class OutboundIpPacketStoreTest : public OutboundIpPacketTest, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(OutboundIpPacketStoreTest, StoresEachGroupUnlessItRepeatsTheOneBefore) {
  const StoreCase& c = GetParam();
  start();
  const wfp::control::CalloutAnswer answer = classify(c.packets);
  EXPECT_EQ(answer.action, FWP_ACTION_CONTINUE);
  EXPECT_EQ(answer.flags, 0u);

  const std::vector<StoreCall> calls = stores();
  // The sizes are asserted first, so the loop never indexes past c.stored.
  ASSERT_EQ(calls.size(), c.stored.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // 3 and 0 are the flags and direction byte the callout passes for outbound packets.
    EXPECT_EQ(calls[i].flags, 3u);
    EXPECT_EQ(calls[i].direction, 0);
    EXPECT_TRUE(same_addr(calls[i].local, source_of(c.stored[i].of)));
    EXPECT_TRUE(same_addr(calls[i].remote, destination_of(c.stored[i].of)));
    EXPECT_EQ(calls[i].first, c.stored[i].first);
    EXPECT_EQ(calls[i].last, c.stored[i].last);
  }
  // Each expected log line must appear exactly once; the last case lists none and checks only that
  // nothing failed.
  for (const std::string& line : c.lines) EXPECT_EQ(count_lines_containing(line), 1u) << line;
  EXPECT_EQ(count_lines_containing("failed"), 0u);
}

// Traces: 10, 11, 12 to A run up by one and form packets 1..3, and 7 to B is another pair, so it
// starts 4..4. 12, 11, 10 lower the first end to 10. In the repeat cases the fourth packet (11, or
// 0xFFFF inside fffe..0000) lies in the range just stored for the same pair, so only its log line
// appears. In the last case the group before the second 10 belongs to B, so A's 10 is stored
// again.
const StoreCase kStoreCases[] = {
    {"ten to twelve to A then seven to B",
     {to_a(10), to_a(11), to_a(12), to_b(7)},
     {{to_a(0), 10, 12}, {to_b(0), 7, 7}},
     {"* Packets 1..3 info: Proto: 6; PktID: 000a..000c: local: 10.0.0.5:49152; remote: 192.0.2.7:80",
      "* Packets 4..4 info: Proto: 6; PktID: 0007..0007: local: 10.0.0.5:49153; remote: 198.51.100.9:443"}},
    {"twelve down to ten",
     {to_a(12), to_a(11), to_a(10)},
     {{to_a(0), 10, 12}},
     {"* Packets 1..3 info: Proto: 6; PktID: 000a..000c: "}},
    {"a group repeating the one before",
     {to_a(10), to_a(11), to_a(12), to_a(11)},
     {{to_a(0), 10, 12}},
     {"* Packets 1..3 info: Proto: 6; PktID: 000a..000c: ", "* Packets 4..4 info: Proto: 6; PktID: 000b..000b: "}},
    {"a repeat across 0xFFFF",
     {to_a(0xFFFE), to_a(0xFFFF), to_a(0), to_a(0xFFFF)},
     {{to_a(0), 0xFFFE, 0}},
     {"* Packets 1..3 info: Proto: 6; PktID: fffe..0000: ", "* Packets 4..4 info: Proto: 6; PktID: ffff..ffff: "}},
    {"a repeat after another pair",
     {to_a(10), to_b(7), to_a(10)},
     {{to_a(0), 10, 10}, {to_b(0), 7, 7}, {to_a(0), 10, 10}},
     {}},
};

// Each non-alphanumeric character becomes an underscore, so "a repeat across 0xFFFF" is named
// a_repeat_across_0xFFFF.
INSTANTIATE_TEST_SUITE_P(Lists, OutboundIpPacketStoreTest, ::testing::ValuesIn(kStoreCases),
                         [](const auto& param_info) {
                           std::string name = param_info.param.name;
                           for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST_F(OutboundIpPacketTest, HeadersAcrossMdlsAreReadWhole) {
  start();
  OutboundPacket split = to_a(11);
  // Sets bytes before the packet and the points where its MDLs split; the expected store still
  // carries the split packet's addresses and ports.
  split.before = packet_lists::Bytes(14, 0xEE);
  split.mdl_splits = {1, 5, 13, 17, 21, 23};
  classify({to_a(10), split});
  ASSERT_EQ(stores().size(), 1u);
  EXPECT_TRUE(same_addr(stores()[0].local, source_of(split)));
  EXPECT_TRUE(same_addr(stores()[0].remote, destination_of(split)));
  // With 10 before it, 11 extends the same range, so a single store is made, ending at 11.
  EXPECT_EQ(stores()[0].last, 11);
}

TEST_F(OutboundIpPacketTest, AMalformedPacketStopsTheWalkAfterWhatCameBefore) {
  start();
  OutboundPacket truncated = to_b(7);
  // Cut to 30 bytes, the packet holds its 20-byte IP header but only 10 of TCP's 20 bytes.
  // ParsePacketIDInfo then gives STATUS_UNSUCCESSFUL (0xC0000001). That failure ends A's group of
  // 10..11, which is stored, and it fails the next group's call, so B's 8 is never read.
  truncated.truncated_to = 30;
  EXPECT_EQ(classify({to_a(10), to_a(11), truncated, to_b(8)}).action, FWP_ACTION_CONTINUE);
  ASSERT_EQ(stores().size(), 1u);
  EXPECT_EQ(stores()[0].last, 11);
  EXPECT_EQ(count_lines_containing("FillPacketIDInfo failed: 0xC0000001"), 1u);
  EXPECT_EQ(count_lines_containing("HvIPPacketClassifyOutboundV4 failed: 0xC0000001"), 1u);
}

// No association for the pair is no failure; another refusal is logged and the walk goes on.
TEST_F(OutboundIpPacketTest, StoreFailuresOtherThanNoAssociationAreLogged) {
  start();
  // StoreGroup turns STATUS_NOT_FOUND into success, so the two stores (A's and B's) log nothing.
  store_seam().answer = STATUS_NOT_FOUND;
  classify({to_a(10), to_b(7)});
  EXPECT_EQ(count_lines_containing("failed"), 0u);

  // Any other status is logged once per store, and the walk goes on to B. The callout logs the
  // last failure once. The two lists make four calls in all.
  store_seam().answer = STATUS_INVALID_PARAMETER;
  EXPECT_EQ(classify({to_a(10), to_b(7)}).action, FWP_ACTION_CONTINUE);
  EXPECT_EQ(stores().size(), 4u);
  EXPECT_EQ(count_lines_containing("Config_Association_StorePacketID failed: 0xC000000D"), 2u);
  EXPECT_EQ(count_lines_containing("HvIPPacketClassifyOutboundV4 failed: 0xC000000D"), 1u);
}

struct NotRequiredCase {
  const char* name;
  uint32_t features;
  UCHAR no_packet_ids;
};

class OutboundIpPacketNotRequiredTest : public OutboundIpPacketTest,
                                        public ::testing::WithParamInterface<NotRequiredCase> {};

TEST_P(OutboundIpPacketNotRequiredTest, OnlyContinues) {
  start(GetParam().features);
  // Set after Gatrel is loaded; TearDown resets it.
  GetFastOptionsTablePtr()->NoSAPacketIds = GetParam().no_packet_ids;
  const wfp::control::CalloutAnswer answer = classify({to_a(10), to_a(11)});
  EXPECT_EQ(answer.action, FWP_ACTION_CONTINUE);
  EXPECT_EQ(answer.flags, 0u);
  EXPECT_TRUE(stores().empty());
  EXPECT_EQ(count_lines_containing("Packet ID's are not required"), 1u);
  EXPECT_EQ(count_lines_containing("* Packets "), 0u);
}

// 0x67 sets bits 0–2, 5 and 6, and its AND with 0x18 is 0. 0x10 sets bit 4, but option 0 forbids
// the store.
const NotRequiredCase kNotRequiredCases[] = {
    {"features_without_bits_3_and_4", 0x67, 0},
    {"option_0_set", 0x10, 1},
};

// These names are already valid test names, so they are used as they are.
INSTANTIATE_TEST_SUITE_P(Settings, OutboundIpPacketNotRequiredTest, ::testing::ValuesIn(kNotRequiredCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A list another callout has blocked already goes nowhere: nothing is stored for it.
TEST_F(OutboundIpPacketTest, NothingIsStoredAfterABlock) {
  start();
  ndis::control::BuiltLists lists = packet_lists::outbound_list({to_a(10), to_a(11)});
  // The callout is called directly, with incoming values built from the request's fields, so the
  // case can preset classifyOut.
  wfp::control::ClassifyRequest request = packet_lists::outbound_ipv4_request(lists.first(), kLocal, kPeerA);
  std::vector<FWPS_INCOMING_VALUE0> values;
  for (const wfp::control::ClassifyField& field : request.fields) values.push_back({field.value});
  const FWPS_INCOMING_VALUES0 incoming{FWPS_LAYER_OUTBOUND_IPPACKET_V4, static_cast<UINT32>(values.size()),
                                       values.data()};
  FWPS_CLASSIFY_OUT0 out{};
  // With a preset BLOCK the walk is skipped. The callout still overwrites the action and flags
  // with CONTINUE and 0.
  out.actionType = FWP_ACTION_BLOCK;
  out.flags = FWPS_CLASSIFY_OUT_FLAG_ABSORB;
  KIRQL old;
  // Raised to DISPATCH_LEVEL, the highest IRQL at which the classify runs.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  HvIPPacketClassifyOutboundV4(&incoming, &request.metadata, lists.first(), nullptr, 0, &out);
  KeLowerIrql(old);
  EXPECT_TRUE(stores().empty());
  EXPECT_EQ(out.actionType, FWP_ACTION_CONTINUE);
  EXPECT_EQ(out.flags, 0u);
}

// With Corbel's own store: the association of the pair holds the identifications, which its look-up
// finds once each.
TEST_F(OutboundIpPacketTest, TheAssociationsLookUpFindsAStoredIdentificationOnce) {
  start();
  NetAddr local = source_of(to_a(0));
  NetAddr remote = destination_of(to_a(0));
  const association_records::Bytes record =
      association_records::RecordBuilder().spi(0x1001).local(local).remote(remote).build();
  // An association with SPI 0x1001 for A's pair gives Corbel's store somewhere to put 10..12. Two
  // calls reach the seam: A's and B's.
  ASSERT_EQ(Config_Association_Add(association_records::as_record(record)), STATUS_SUCCESS);
  classify({to_a(10), to_a(11), to_a(12), to_b(7)});
  ASSERT_EQ(stores().size(), 2u);

  struct Lookup {
    USHORT identification;
    ULONG result;
  };
  // Expected results: the first look-up of 11 finds the stored identification, a second look-up of
  // 11 finds only the association, and 13, outside 10..12, finds only the association.
  const Lookup lookups[] = {{11, kSaLookupFoundPacketId}, {11, kSaLookupFound}, {13, kSaLookupFound}};
  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(lookup.identification);
    ULONG result = kSaLookupNone;
    SecurityAssociation* found = nullptr;
    // Passed the same 3 and 0 that the store used.
    ASSERT_EQ(Config_Association_LookupByAddresses(3, 0, &local, &remote, 0, &lookup.identification, &result, &found),
              STATUS_SUCCESS);
    EXPECT_EQ(result, lookup.result);
    ASSERT_NE(found, nullptr);
    // Each found association's reference is released before the next look-up.
    ReleaseAccessTokenRef(reinterpret_cast<AccessToken*>(found));
  }
}

}  // namespace
