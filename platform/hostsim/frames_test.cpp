// Frames a NIC sends and receives: their classification at the native MAC-frame layers, where
// they go, and the frames callouts inject again.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "hostsim/simulator.h"
#include "hostsim_test_support.h"
#include "ndis/control/shapes.h"
#include "netio/control/nics.h"
#include "wfp/control/os_profile.h"
#include "wfp/injection.h"

namespace {

using hostsim::FrameBatch;
using hostsim::FrameFate;
using hostsim::FrameRecord;
using hostsim_testing::answers;
using hostsim_testing::HostSimTest;
using hostsim_testing::Seen;
using hostsim_testing::seen;

// These are the interface indexes of the two NICs that SetUp configures. The tests also use 42 as
// an index that no NIC has.
constexpr NET_IFINDEX kEthernet = 5;
constexpr NET_IFINDEX kWirelessWan = 7;

// Frames with only as many header bytes as the simulator reads: an Ethernet header of type IPv4
// (the first IP byte after it), or bare IP of the version.
std::string ethernet_frame(std::string_view payload) {
  // Twelve address bytes of 0x02, then ethertype 08 00, then 0x45, which makes fourteen header
  // bytes before the IP byte. That is the mac_header_size the Ethernet cases expect.
  return std::string(12, '\x02') + std::string("\x08\x00\x45", 3) + std::string(payload);
}
std::string bare_ip(UCHAR version, std::string_view payload) {
  // The first IP byte carries the version in its high nibble and a header length of 5: 0x45 for
  // version 4, 0x65 for version 6.
  return std::string(1, static_cast<char>(version << 4 | 5)) + std::string(payload);
}

std::vector<UCHAR> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class FrameTest : public HostSimTest {
 protected:
  // Every test builds its simulator from config_, so both NICs exist in each test.
  void SetUp() override {
    HostSimTest::SetUp();
    config_.nics = {netio::control::ethernet_nic(kEthernet), netio::control::wireless_wan_nic(kWirelessWan)};
  }

  // Only the NIC and the frames are set. Ports, flags and checksum info keep FrameBatch's defaults
  // unless a test sets them.
  static FrameBatch batch(NET_IFINDEX nic, std::vector<ndis::control::NetBufferShape> frames) {
    FrameBatch b;
    b.nic = nic;
    b.frames = std::move(frames);
    return b;
  }

  hostsim::HostConfig config_;
};

struct ValuesCase {
  const char* name;
  bool inbound;
  NET_IFINDEX nic;
  std::string frame;
  // l2_flags_given goes into the batch, while l2_flags is what the classification must report.
  UINT32 l2_flags_given;
  UINT32 l2_flags;
  UINT32 mac_header_size;
};

// In each case, the single classification at the layer of the case's direction must carry the
// NIC's media, interface and port values and the L2 flags. The Ethernet receive passes the given
// flag through. Wireless WAN gains a raw-framing flag chosen by the IP version and reports a MAC
// header size of zero.
TEST_F(FrameTest, EachFrameCarriesItsNicsValuesAtTheLayerOfItsDirection) {
  const ValuesCase cases[] = {
      {"ethernet send", false, kEthernet, ethernet_frame("out"), 0, 0, 14},
      {"ethernet receive", true, kEthernet, ethernet_frame("in"), FWPS_L2_INCOMING_FLAG_RECLASSIFY_MULTI_DESTINATION,
       FWPS_L2_INCOMING_FLAG_RECLASSIFY_MULTI_DESTINATION, 14},
      {"wireless WAN IPv4 send", false, kWirelessWan, bare_ip(4, "v4"), 0, FWPS_L2_INCOMING_FLAG_IS_RAW_IPV4_FRAMING,
       0},
      {"wireless WAN IPv6 receive", true, kWirelessWan, bare_ip(6, "v6"), 0,
       FWPS_L2_INCOMING_FLAG_IS_RAW_IPV6_FRAMING, 0},
  };
  hostsim::Simulator simulator(config_);
  // The LUID points into the classification's values: read while it runs.
  UINT64 luid = 0;
  const auto read_luid = [&luid](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    luid = *s.values[FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE].value.uint64;
    out->actionType = FWP_ACTION_PERMIT;
  };
  // Both layers share the reader. The inbound field names index the outbound layer's values too,
  // and the checks below rely on that.
  answers()[FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE] = read_luid;
  answers()[FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE] = read_luid;
  for (const ValuesCase& c : cases) {
    SCOPED_TRACE(c.name);
    // seen() accumulates across cases, so it is emptied for each one.
    seen().clear();
    FrameBatch b = batch(c.nic, {ndis::control::net_buffer(c.frame)});
    b.l2_flags = c.l2_flags_given;
    b.ndis_port = 3;
    const hostsim::FrameResult result = c.inbound ? simulator.receive_frames(b) : simulator.send_frames(b);
    EXPECT_EQ(result.fate, c.inbound ? FrameFate::kStack : FrameFate::kWire);
    ASSERT_EQ(seen().size(), 1u);
    const Seen& s = seen().front();
    EXPECT_EQ(s.layer_id, c.inbound ? FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE : FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE);
    EXPECT_EQ(s.irql, DISPATCH_LEVEL);
    const netio::control::Nic nic =
        c.nic == kEthernet ? netio::control::ethernet_nic(c.nic) : netio::control::wireless_wan_nic(c.nic);
    // The value array must hold exactly the layer's field count.
    ASSERT_EQ(s.values.size(), static_cast<size_t>(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_MAX));
    auto u32 = [&](FWPS_FIELDS_INBOUND_MAC_FRAME_NATIVE field) {
      EXPECT_EQ(s.values[field].value.type, FWP_UINT32) << field;
      return s.values[field].value.uint32;
    };
    EXPECT_EQ(u32(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_MEDIA_TYPE), static_cast<UINT32>(nic.row.MediaType));
    EXPECT_EQ(u32(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_PHYSICAL_MEDIA_TYPE),
              static_cast<UINT32>(nic.row.PhysicalMediumType));
    ASSERT_EQ(s.values[FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE].value.type, FWP_UINT64);
    EXPECT_EQ(luid, nic.row.InterfaceLuid.Value);
    EXPECT_EQ(u32(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE_TYPE), nic.row.Type);
    EXPECT_EQ(u32(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE_INDEX), c.nic);
    EXPECT_EQ(u32(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_PORT), 3u);
    EXPECT_EQ(u32(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_L2_FLAGS), c.l2_flags);
    EXPECT_EQ(u32(FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_COMPARTMENT_ID), config_.compartment_id);
    EXPECT_TRUE(FWPS_IS_L2_METADATA_FIELD_PRESENT(&s.metadata, FWPS_L2_METADATA_FIELD_ETHERNET_MAC_HEADER_SIZE));
    EXPECT_EQ(s.metadata.ethernetMacHeaderSize, c.mac_header_size);
    EXPECT_EQ(s.metadata.l2Flags, c.l2_flags);
    const std::vector<FrameRecord> log = simulator.frame_log(c.nic);
    ASSERT_FALSE(log.empty());
    // The log records the frame bytes as they were sent, so the last record must be this case's
    // frame.
    EXPECT_EQ(log.back().frames, std::vector<std::vector<UCHAR>>{bytes(c.frame)});
  }
}

// A batch of three frames arrives as one NET_BUFFER_LIST with one NET_BUFFER per frame. MDL
// lengths follow the given splits: the 27-byte second frame split at 4 and 15 gives 4, 11, 12. The
// third frame is 16 bytes with a 6-byte header area, and with data_offset 0 its splits at 2 and 9
// give 2, 7, 7.
TEST_F(FrameTest, ABatchIsOneListOfItsFramesWithTheListsFlagsAndChecksumInfo) {
  hostsim::Simulator simulator(config_);
  const std::string frames[] = {ethernet_frame("first"), ethernet_frame("second frame"), ethernet_frame("3")};
  FrameBatch b = batch(0, {ndis::control::net_buffer(frames[0]), ndis::control::net_buffer(frames[1], {}, {4, 15}),
                           ndis::control::net_buffer(frames[2].substr(6), frames[2].substr(0, 6), {2, 9})});
  b.frames[2].data_offset = 0;  // the frame begins at the list's data, headers included
  b.nbl_flags = 0x40;
  b.checksum_info = 0x11;
  answers()[FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE] = [](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    const auto* list = static_cast<const NET_BUFFER_LIST*>(s.layer_data);
    EXPECT_EQ(list->Next, nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(list), 0x40u);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_INFO(list, TcpIpChecksumNetBufferListInfo)), 0x11u);
    std::vector<std::vector<ULONG>> mdls;
    for (const NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(list); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
      mdls.push_back(ndis::control::mdl_lengths(nb));
    }
    EXPECT_EQ(mdls, (std::vector<std::vector<ULONG>>{{20}, {4, 11, 12}, {2, 7, 7}}));
    out->actionType = FWP_ACTION_PERMIT;
  };
  EXPECT_EQ(simulator.send_frames(b).fate, FrameFate::kWire);
  const std::vector<FrameRecord> log = simulator.frame_log(kEthernet);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].frames, (std::vector<std::vector<UCHAR>>{bytes(frames[0]), bytes(frames[1]), bytes(frames[2])}));
  // A frame that goes through send_frames is logged as not injected.
  EXPECT_FALSE(log[0].injected);
}

struct FateCase {
  const char* name;
  bool inbound;
  FWP_ACTION_TYPE action;
  UINT32 flags;
  FrameFate fate;
};

// Block together with absorb must give kAbsorbed, and block alone kBlocked; clearing ACTION_WRITE
// makes each verdict final. The sink must see the fates in case order. Once the sink is cleared,
// the log still grows while the sink does not.
TEST_F(FrameTest, TheVerdictDecidesWhereTheFramesGoAndTheSinkSeesEachRecord) {
  const FateCase cases[] = {
      {"send permitted", false, FWP_ACTION_PERMIT, 0, FrameFate::kWire},
      {"receive permitted", true, FWP_ACTION_PERMIT, 0, FrameFate::kStack},
      {"send blocked", false, FWP_ACTION_BLOCK, 0, FrameFate::kBlocked},
      {"receive blocked", true, FWP_ACTION_BLOCK, 0, FrameFate::kBlocked},
      {"send absorbed", false, FWP_ACTION_BLOCK, FWPS_CLASSIFY_OUT_FLAG_ABSORB, FrameFate::kAbsorbed},
      {"receive absorbed", true, FWP_ACTION_BLOCK, FWPS_CLASSIFY_OUT_FLAG_ABSORB, FrameFate::kAbsorbed},
  };
  hostsim::Simulator simulator(config_);
  std::vector<FrameFate> sunk;
  simulator.set_frame_sink(kEthernet, [&](const FrameRecord& record) { sunk.push_back(record.fate); });
  std::vector<FrameFate> expected;
  for (const FateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = [c](const Seen&, FWPS_CLASSIFY_OUT0* out) {
      out->actionType = c.action;
      out->flags |= c.flags;
      out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
    };
    answers()[FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE] = answer;
    answers()[FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE] = answer;
    const FrameBatch b = batch(kEthernet, {ndis::control::net_buffer(ethernet_frame(c.name))});
    const hostsim::FrameResult result = c.inbound ? simulator.receive_frames(b) : simulator.send_frames(b);
    EXPECT_EQ(result.fate, c.fate);
    EXPECT_EQ(result.verdict.action, c.action);
    expected.push_back(c.fate);
  }
  EXPECT_EQ(sunk, expected);
  // An empty function detaches the sink.
  simulator.set_frame_sink(kEthernet, {});
  simulator.send_frames(batch(kEthernet, {ndis::control::net_buffer(ethernet_frame("unsunk"))}));
  EXPECT_EQ(sunk.size(), expected.size());
  // The log holds the six case records plus the unsunk send, all on Ethernet.
  EXPECT_EQ(simulator.frame_log(kEthernet).size(), expected.size() + 1);
  EXPECT_TRUE(simulator.frame_log(kWirelessWan).empty());
}

// Counts completions through an int context. The tests read the count right after the inject call
// returns, so the completion must already have run by then.
VOID count_completion(PVOID context, NET_BUFFER_LIST*, BOOLEAN) { ++*static_cast<int*>(context); }

// With the knob at its default, injections are not classified. The inbound layer's absorbing
// answer would otherwise stop the injected receive, yet it reaches the stack.
TEST_F(FrameTest, FramesCalloutsInjectReachTheWireOrStackOfTheirNic) {
  hostsim::Simulator simulator(config_);
  HANDLE handle = nullptr;
  ASSERT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &handle), STATUS_SUCCESS);
  answers()[FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE] = [](const Seen&, FWPS_CLASSIFY_OUT0* out) {
    out->actionType = FWP_ACTION_BLOCK;
    out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
    out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  };
  // Absorbed and never injected: only the absorbed record.
  simulator.receive_frames(batch(kEthernet, {ndis::control::net_buffer(ethernet_frame("kept"))}));
  int completed = 0;
  // Builds two lists: the first holds two Ethernet frames, and the second holds one bare IPv4
  // frame for the wireless WAN NIC.
  ndis::control::BuiltLists again({{{ndis::control::net_buffer(ethernet_frame("again")),
                                     ndis::control::net_buffer(ethernet_frame("more"))}},
                                   {{ndis::control::net_buffer(bare_ip(4, "wwan"))}}});
  NET_BUFFER_LIST* second = again.list(1);
  // The first list is unlinked from the second, so each inject call carries exactly one list.
  again.first()->Next = nullptr;
  ASSERT_EQ(FwpsInjectMacReceiveAsync0(handle, nullptr, 0, FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, kEthernet, 2,
                                       again.first(), count_completion, &completed),
            STATUS_SUCCESS);
  ASSERT_EQ(FwpsInjectMacSendAsync0(handle, nullptr, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, kWirelessWan, 0,
                                    second, count_completion, &completed),
            STATUS_SUCCESS);
  // The first list is relinked so the chain is again as BuiltLists built it.
  again.first()->Next = second;
  EXPECT_EQ(completed, 2);

  const std::vector<FrameRecord> ethernet = simulator.frame_log(kEthernet);
  ASSERT_EQ(ethernet.size(), 2u);
  EXPECT_EQ(ethernet[0].fate, FrameFate::kAbsorbed);
  EXPECT_FALSE(ethernet[0].injected);
  EXPECT_EQ(ethernet[1].fate, FrameFate::kStack);
  EXPECT_TRUE(ethernet[1].injected);
  // The record keeps the port that was passed to the injection, which is 2.
  EXPECT_EQ(ethernet[1].ndis_port, 2u);
  EXPECT_EQ(ethernet[1].frames,
            (std::vector<std::vector<UCHAR>>{bytes(ethernet_frame("again")), bytes(ethernet_frame("more"))}));
  const std::vector<FrameRecord> wwan = simulator.frame_log(kWirelessWan);
  ASSERT_EQ(wwan.size(), 1u);
  EXPECT_EQ(wwan[0].fate, FrameFate::kWire);
  EXPECT_TRUE(wwan[0].injected);
  EXPECT_EQ(wwan[0].frames, std::vector<std::vector<UCHAR>>{bytes(bare_ip(4, "wwan"))});
  EXPECT_EQ(FwpsInjectionHandleDestroy0(handle), STATUS_SUCCESS);
}

// An L2 injection handle for the test's injections.
class InjectionHandle {
 public:
  // EXPECT is used rather than ASSERT because fatal assertions cannot be used in constructors or
  // destructors.
  InjectionHandle() {
    EXPECT_EQ(FwpsInjectionHandleCreate0(AF_UNSPEC, FWPS_INJECTION_TYPE_L2, &handle_), STATUS_SUCCESS);
  }
  ~InjectionHandle() { EXPECT_EQ(FwpsInjectionHandleDestroy0(handle_), STATUS_SUCCESS); }
  InjectionHandle(const InjectionHandle&) = delete;
  InjectionHandle& operator=(const InjectionHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Routes to the MAC send or receive injection with the same arguments, so a case table can flip
// the direction.
NTSTATUS inject(bool send, HANDLE handle, UINT16 layer, NET_IFINDEX nic, NDIS_PORT_NUMBER port, NET_BUFFER_LIST* list,
                FWPS_INJECT_COMPLETE0 completion, void* context) {
  return send ? FwpsInjectMacSendAsync0(handle, nullptr, 0, layer, nic, port, list, completion, context)
              : FwpsInjectMacReceiveAsync0(handle, nullptr, 0, layer, nic, port, list, completion, context);
}

// What the callout at the injection's layer saw of the injected list.
struct InjectionSeen {
  UINT16 layer_id = 0;
  UINT64 luid = 0;
  UINT32 interface_index = 0;
  UINT32 ndis_port = 0;
  UINT32 l2_flags = 0;
  const void* layer_data = nullptr;
  // This state is queried during classify with the test's own handle.
  FWPS_PACKET_INJECTION_STATE state = FWPS_PACKET_NOT_INJECTED;
  KIRQL irql = PASSIVE_LEVEL;
};

struct ReclassifiedCase {
  const char* name;
  bool send;
  NET_IFINDEX nic;
  std::string frame;
  FWP_ACTION_TYPE action;
  UINT32 flags;
  FrameFate fate;
  UINT32 l2_flags;
};

// With the knob on, each injection is classified once, at the layer named for it, at
// DISPATCH_LEVEL. The classification carries the target NIC's values, the given port 4, and the
// injected list itself as layer data. Querying with the injecting handle reports the list as
// injected by self, and the verdict sets the logged fate.
TEST_F(FrameTest, ReclassifiedInjectionsMeetTheirLayerOnTheirNicAndItsVerdictDecides) {
  const ReclassifiedCase cases[] = {
      {"send permitted", true, kEthernet, ethernet_frame("out"), FWP_ACTION_PERMIT, 0, FrameFate::kWire, 0},
      {"receive permitted", false, kEthernet, ethernet_frame("in"), FWP_ACTION_PERMIT, 0, FrameFate::kStack, 0},
      {"send blocked", true, kEthernet, ethernet_frame("out"), FWP_ACTION_BLOCK, 0, FrameFate::kBlocked, 0},
      {"receive blocked", false, kEthernet, ethernet_frame("in"), FWP_ACTION_BLOCK, 0, FrameFate::kBlocked, 0},
      {"receive absorbed", false, kEthernet, ethernet_frame("in"), FWP_ACTION_BLOCK, FWPS_CLASSIFY_OUT_FLAG_ABSORB,
       FrameFate::kAbsorbed, 0},
      {"wireless WAN IPv6 send", true, kWirelessWan, bare_ip(6, "v6"), FWP_ACTION_PERMIT, 0, FrameFate::kWire,
       FWPS_L2_INCOMING_FLAG_IS_RAW_IPV6_FRAMING},
      {"wireless WAN IPv4 receive blocked", false, kWirelessWan, bare_ip(4, "v4"), FWP_ACTION_BLOCK, 0,
       FrameFate::kBlocked, FWPS_L2_INCOMING_FLAG_IS_RAW_IPV4_FRAMING},
  };
  hostsim::Simulator simulator(config_);
  simulator.set_mac_injections_reclassified(true);
  const InjectionHandle handle;
  for (const ReclassifiedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const UINT16 layer = c.send ? FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE : FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE;
    std::vector<InjectionSeen> saw;
    // The answer captures by reference, so `saw` fills while the inject call runs.
    answers()[layer] = [&](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
      InjectionSeen seen_now;
      seen_now.layer_id = s.layer_id;
      seen_now.luid = *s.values[FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE].value.uint64;
      seen_now.interface_index = s.values[FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_INTERFACE_INDEX].value.uint32;
      seen_now.ndis_port = s.values[FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_NDIS_PORT].value.uint32;
      seen_now.l2_flags = s.values[FWPS_FIELD_INBOUND_MAC_FRAME_NATIVE_L2_FLAGS].value.uint32;
      seen_now.layer_data = s.layer_data;
      seen_now.state =
          FwpsQueryPacketInjectionState0(handle.get(), static_cast<const NET_BUFFER_LIST*>(s.layer_data), nullptr);
      seen_now.irql = s.irql;
      saw.push_back(seen_now);
      out->actionType = c.action;
      out->flags |= c.flags;
      out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
    };
    // The log keeps the records of all earlier cases, so its growth is counted from here.
    const size_t logged = simulator.frame_log(c.nic).size();
    ndis::control::BuiltLists lists({{{ndis::control::net_buffer(c.frame)}}});
    int completed = 0;
    ASSERT_EQ(inject(c.send, handle.get(), layer, c.nic, 4, lists.first(), count_completion, &completed),
              STATUS_SUCCESS);
    EXPECT_EQ(completed, 1);
    ASSERT_EQ(saw.size(), 1u);
    const netio::control::Nic nic =
        c.nic == kEthernet ? netio::control::ethernet_nic(c.nic) : netio::control::wireless_wan_nic(c.nic);
    EXPECT_EQ(saw[0].layer_id, layer);
    EXPECT_EQ(saw[0].luid, nic.row.InterfaceLuid.Value);
    EXPECT_EQ(saw[0].interface_index, c.nic);
    EXPECT_EQ(saw[0].ndis_port, 4u);
    // Ethernet cases expect zero L2 flags, and wireless WAN cases the raw-framing flag of the
    // frame's IP version.
    EXPECT_EQ(saw[0].l2_flags, c.l2_flags);
    EXPECT_EQ(saw[0].layer_data, lists.first());
    EXPECT_EQ(saw[0].state, FWPS_PACKET_INJECTED_BY_SELF);
    EXPECT_EQ(saw[0].irql, DISPATCH_LEVEL);
    const std::vector<FrameRecord> log = simulator.frame_log(c.nic);
    ASSERT_EQ(log.size(), logged + 1);
    EXPECT_TRUE(log.back().injected);
    EXPECT_EQ(log.back().fate, c.fate);
    EXPECT_EQ(log.back().ndis_port, 4u);
    EXPECT_EQ(log.back().frames, std::vector<std::vector<UCHAR>>{bytes(c.frame)});
  }
}

struct UnclassifiedCase {
  const char* name;
  bool reclassified;
  UINT16 layer;
  NET_IFINDEX nic;
};

// The answer blocks at the outbound native layer, so a kWire fate and an empty seen() prove that
// none of the three injections was classified. The three are: the knob off, a MAC layer other than
// the native one, and an index that no NIC has.
TEST_F(FrameTest, InjectionsTheKnobLeavesOrNoNativeLayerOfANicTakesAreCarriedUnclassified) {
  const UnclassifiedCase cases[] = {
      {"the knob off", false, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, kEthernet},
      {"another MAC layer", true, FWPS_LAYER_OUTBOUND_MAC_FRAME_ETHERNET, kEthernet},
      {"no NIC of the index", true, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, 42},
  };
  hostsim::Simulator simulator(config_);
  const InjectionHandle handle;
  answers()[FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE] = [](const Seen&, FWPS_CLASSIFY_OUT0* out) {
    out->actionType = FWP_ACTION_BLOCK;
    out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  };
  for (const UnclassifiedCase& c : cases) {
    SCOPED_TRACE(c.name);
    simulator.set_mac_injections_reclassified(c.reclassified);
    ndis::control::BuiltLists lists({{{ndis::control::net_buffer(ethernet_frame(c.name))}}});
    int completed = 0;
    ASSERT_EQ(inject(true, handle.get(), c.layer, c.nic, 0, lists.first(), count_completion, &completed),
              STATUS_SUCCESS);
    EXPECT_EQ(completed, 1);
    // Even the index-42 case logs a record under that index.
    const std::vector<FrameRecord> log = simulator.frame_log(c.nic);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().fate, FrameFate::kWire);
    EXPECT_TRUE(log.back().injected);
  }
  EXPECT_TRUE(seen().empty());
}

TEST_F(FrameTest, WithoutTheMacFrameLayersReclassifiedInjectionsAreCarriedUnclassified) {
  // A named OS profile is applied before the simulator is built. With it, no native MAC-frame
  // classification happens, so the injected receive goes straight to the stack even with the knob
  // on.
  wfp::control::apply_os_profile(*wfp::control::named_os_profile("6.1.7601"));
  hostsim::Simulator simulator(config_);
  simulator.set_mac_injections_reclassified(true);
  const InjectionHandle handle;
  ndis::control::BuiltLists lists({{{ndis::control::net_buffer(ethernet_frame("in"))}}});
  int completed = 0;
  ASSERT_EQ(inject(false, handle.get(), FWPS_LAYER_INBOUND_MAC_FRAME_NATIVE, kEthernet, 0, lists.first(),
                   count_completion, &completed),
            STATUS_SUCCESS);
  EXPECT_EQ(completed, 1);
  ASSERT_EQ(simulator.frame_log(kEthernet).size(), 1u);
  EXPECT_EQ(simulator.frame_log(kEthernet)[0].fate, FrameFate::kStack);
  EXPECT_TRUE(seen().empty());
}

// A callout's own clone of the frames it classifies, injected from inside that classification:
// the same thread classifies it again at once, where the clone counts as injected by self.
struct CloneInjection {
  HANDLE handle = nullptr;
  NET_BUFFER_LIST* clone = nullptr;
  int completed = 0;
};

// Checks that the completion returns the clone that was injected, then frees it and counts the
// completion.
VOID free_injected_clone(PVOID context, NET_BUFFER_LIST* list, BOOLEAN) {
  auto* injection = static_cast<CloneInjection*>(context);
  EXPECT_EQ(list, injection->clone);
  FwpsFreeCloneNetBufferList0(list, 0);
  ++injection->completed;
}

TEST_F(FrameTest, ACalloutsInjectionFromInsideItsClassifyIsClassifiedThereAndLoggedWithItsFate) {
  hostsim::Simulator simulator(config_);
  simulator.set_mac_injections_reclassified(true);
  const InjectionHandle handle;
  CloneInjection injection{handle.get()};
  std::vector<FrameFate> sunk;
  simulator.set_frame_sink(kEthernet, [&](const FrameRecord& record) { sunk.push_back(record.fate); });
  std::vector<FWPS_PACKET_INJECTION_STATE> states;
  // The first classification clones the frame, injects the clone and absorbs the original. The
  // injection is classified again inside this call on the same thread, where it sees
  // INJECTED_BY_SELF and permits, which ends the recursion.
  answers()[FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE] = [&](const Seen& s, FWPS_CLASSIFY_OUT0* out) {
    auto* list = static_cast<NET_BUFFER_LIST*>(s.layer_data);
    states.push_back(FwpsQueryPacketInjectionState0(injection.handle, list, nullptr));
    if (states.back() == FWPS_PACKET_INJECTED_BY_SELF) {
      out->actionType = FWP_ACTION_PERMIT;
      return;
    }
    ASSERT_EQ(FwpsAllocateCloneNetBufferList0(list, nullptr, nullptr, 0, &injection.clone), STATUS_SUCCESS);
    EXPECT_EQ(FwpsInjectMacSendAsync0(injection.handle, nullptr, 0, FWPS_LAYER_OUTBOUND_MAC_FRAME_NATIVE, kEthernet,
                                      0, injection.clone, free_injected_clone, &injection),
              STATUS_SUCCESS);
    out->actionType = FWP_ACTION_BLOCK;
    out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
    out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  };
  const hostsim::FrameResult result =
      simulator.send_frames(batch(kEthernet, {ndis::control::net_buffer(ethernet_frame("cloned"))}));
  EXPECT_EQ(result.fate, FrameFate::kAbsorbed);
  EXPECT_EQ(injection.completed, 1);
  // The outer call's state comes first and the nested call's second, in the order the callout was
  // entered.
  EXPECT_EQ(states, (std::vector<FWPS_PACKET_INJECTION_STATE>{FWPS_PACKET_NOT_INJECTED, FWPS_PACKET_INJECTED_BY_SELF}));
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[1].layer_data, injection.clone);
  // The nested classification reports the same process as the outer one.
  EXPECT_EQ(seen()[1].process_id, seen()[0].process_id);
  // The injection is logged inside the classification, before the batch's own record.
  const std::vector<FrameRecord> log = simulator.frame_log(kEthernet);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].injected);
  EXPECT_EQ(log[0].fate, FrameFate::kWire);
  EXPECT_EQ(log[0].frames, std::vector<std::vector<UCHAR>>{bytes(ethernet_frame("cloned"))});
  EXPECT_FALSE(log[1].injected);
  EXPECT_EQ(log[1].fate, FrameFate::kAbsorbed);
  // The sink sees records in log order: the nested injection's wire record, then the batch's
  // absorbed record.
  EXPECT_EQ(sunk, (std::vector<FrameFate>{FrameFate::kWire, FrameFate::kAbsorbed}));
}

// With the same profile, a received frame meets no classification and reaches the stack with the
// no-match action.
TEST_F(FrameTest, WithoutTheMacFrameLayersFramesPassUnclassified) {
  wfp::control::apply_os_profile(*wfp::control::named_os_profile("6.1.7601"));
  hostsim::Simulator simulator(config_);
  const hostsim::FrameResult result =
      simulator.receive_frames(batch(kEthernet, {ndis::control::net_buffer(ethernet_frame("in"))}));
  EXPECT_EQ(result.fate, FrameFate::kStack);
  EXPECT_EQ(result.verdict.action, FWP_ACTION_NONE_NO_MATCH);
  EXPECT_TRUE(seen().empty());
}

struct BadBatchCase {
  const char* name;
  FrameBatch batch;
};

// Each batch is refused in both directions before any classification or logging happens.
TEST_F(FrameTest, ABatchThatCannotBeSentIsRefusedAndLogsNothing) {
  hostsim::Simulator simulator(config_);
  // Empty data behind a three-byte header area, so the frame itself has no bytes.
  ndis::control::NetBufferShape headers_only = ndis::control::net_buffer("", "hdr");
  // A split at 40 lies past the end of the 16-byte frame.
  ndis::control::NetBufferShape bad_split = ndis::control::net_buffer(ethernet_frame("x"), {}, {40});
  // An Ethernet frame starts with 0x02, whose high nibble is no IP version, so the wireless WAN
  // NIC refuses it.
  const BadBatchCase cases[] = {
      {"no such NIC", FrameTest::batch(42, {ndis::control::net_buffer(ethernet_frame("x"))})},
      {"no frame", FrameTest::batch(kEthernet, {})},
      {"an empty frame", FrameTest::batch(kEthernet, {headers_only})},
      {"not IP on wireless WAN", FrameTest::batch(kWirelessWan, {ndis::control::net_buffer(ethernet_frame("x"))})},
      {"a split outside the frame", FrameTest::batch(kEthernet, {bad_split})},
  };
  for (const BadBatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(simulator.send_frames(c.batch), std::invalid_argument);
    EXPECT_THROW(simulator.receive_frames(c.batch), std::invalid_argument);
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(simulator.frame_log(kEthernet).empty());
  EXPECT_TRUE(simulator.frame_log(kWirelessWan).empty());
}

}  // namespace
