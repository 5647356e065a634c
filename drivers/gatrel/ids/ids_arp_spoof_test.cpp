// The ARP-spoof detector through the analyzer: requests this host sends, the replies judged against
// them, the verification request (its bytes, and tshark's reading of it), the spoofing event and
// action, the frames it leaves alone and the requests' lifetime on the virtual clock.
#include "ids_arp_spoof.h"

#include <gmock/gmock.h>

#include "ids_test_support.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "netpkt/payload.h"
#include "testing/captures/tshark_fields.h"

namespace {

using namespace ids_testing;

using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;

// Locally administered MACs. kHostMac is what the adapter stub reports as its own, so replies sent
// to it qualify for verification.
constexpr Mac kHostMac = {0x02, 0, 0, 0, 0, 0x0A};  // the adapter's
constexpr Mac kMacA = {0x02, 0, 0, 0, 0, 0xA1};
constexpr Mac kMacB = {0x02, 0, 0, 0, 0, 0xB2};
constexpr Mac kOtherMac = {0x02, 0, 0, 0, 0, 0xC3};
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mac kUnknown = {};
// Documentation-range addresses: this host and the host it asks about.
constexpr Ipv4 kHostIp = {192, 0, 2, 10};
constexpr Ipv4 kAskedIp = {192, 0, 2, 1};

// Direction value for requests; replies use kInbound from the test support.
constexpr ULONG kOutbound = 0;
// Bits of the unsolicited-reply setting byte: verify, and block (drop).
constexpr UCHAR kVerify = 0x01;
constexpr UCHAR kBlock = 0x02;

// An ARP packet's fields; the defaults are IPv4 over Ethernet.
struct Arp {
  uint16_t opcode;
  Mac eth_destination;
  Mac eth_source;
  Mac sender_mac;
  Ipv4 sender_ip;
  Mac target_mac;
  Ipv4 target_ip;
  // The defaults make a valid IPv4-over-Ethernet packet; the malformed cases change one field
  // each.
  uint16_t hardware = 1;
  uint16_t protocol = 0x0800;
  uint8_t hardware_length = 6;
  uint8_t protocol_length = 4;
};

// Serialises in wire order: the Ethernet header, then the 28-byte ARP packet with big-endian
// 16-bit fields.
Bytes frame_bytes(const Arp& arp) {
  Bytes bytes(arp.eth_destination.begin(), arp.eth_destination.end());
  bytes.insert(bytes.end(), arp.eth_source.begin(), arp.eth_source.end());
  const auto be16 = [&](uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value >> 8));
    bytes.push_back(static_cast<uint8_t>(value));
  };
  be16(0x0806);
  be16(arp.hardware);
  be16(arp.protocol);
  bytes.push_back(arp.hardware_length);
  bytes.push_back(arp.protocol_length);
  be16(arp.opcode);
  bytes.insert(bytes.end(), arp.sender_mac.begin(), arp.sender_mac.end());
  bytes.insert(bytes.end(), arp.sender_ip.begin(), arp.sender_ip.end());
  bytes.insert(bytes.end(), arp.target_mac.begin(), arp.target_mac.end());
  bytes.insert(bytes.end(), arp.target_ip.begin(), arp.target_ip.end());
  // The 42 bytes are padded to 60, the size of the detector's own request, so a sent frame can
  // equal verification_request() byte for byte.
  bytes.resize(60, 0);  // padded as on the wire
  return bytes;
}

// This host asking by broadcast for the MAC of `asked`.
Arp broadcast_request(const Ipv4& asked = kAskedIp) {
  // Broadcast destination with an unknown target MAC: the detector records the request as
  // resolving.
  return {1, kBroadcast, kHostMac, kHostMac, kHostIp, kUnknown, asked};
}
// This host asking `mac` directly whether it still holds `asked`.
Arp directed_request(const Mac& mac, const Ipv4& asked = kAskedIp) {
  // Sent to mac and naming it as the target MAC, so the detector expects exactly mac to answer.
  return {1, mac, kHostMac, kHostMac, kHostIp, mac, asked};
}
// `mac` answering that it holds `sender` (to this host unless the frame goes to `destination`).
Arp reply(const Mac& mac, const Ipv4& sender = kAskedIp, const Mac& destination = kHostMac) {
  // The reply's target is this host, so the detector looks up the request recorded for kHostIp.
  return {2, destination, mac, mac, sender, kHostMac, kHostIp};
}

// Built through the support's ipv4, so the key has the same bytes as the detector's own keys.
IDSHostKey key_of(const Ipv4& ip) {
  const NetAddr address = ipv4(ip[0], ip[1], ip[2], ip[3]);
  IDSHostKey key = {};
  key.family = address.family;
  std::memcpy(key.address, address.address, 4);
  return key;
}

// The verification request that asks for the MAC of `asked` on behalf of this host.
Bytes verification_request(const Ipv4& asked = kAskedIp) {
  // Matches the detector's build: broadcast, source and sender kHostMac, zero target MAC, zero
  // padding.
  return frame_bytes({1, kBroadcast, kHostMac, kHostMac, kHostIp, kUnknown, asked});
}

class IdsArpSpoofTest : public IdsTest {
 protected:
  // Static because the stubs are captureless lambdas used as plain function pointers, which can
  // only reach static state.
  static inline std::vector<Bytes> sent;
  // GetAdapter increments this and a release of a non-null slot decrements it. TearDown expects
  // zero, proving every adapter reference is given back.
  static inline int adapter_references = 0;
  static inline NTSTATUS send_status = STATUS_SUCCESS;
  static inline Mac adapter_mac = kHostMac;

  // The reply's adapter: its MAC and its send, which keeps what it was given.
  static inline const ExternalPacketOps kOwner = [] {
    ExternalPacketOps ops = {};
    // Only GetAdapter is provided. The adapter handle it hands out is simply the MAC array.
    ops.GetAdapter = [](PVOID, BOOLEAN, PVOID* adapter) -> NTSTATUS {
      ++adapter_references;
      *adapter = adapter_mac.data();
      return STATUS_SUCCESS;
    };
    return ops;
  }();

  void SetUp() override {
    sent.clear();
    adapter_references = 0;
    send_status = STATUS_SUCCESS;
    adapter_mac = kHostMac;
    // The real table is saved here so TearDown can restore it after the stubs replace it.
    saved_ = gExternalAdaptOps;
    gExternalAdaptOps.ExternalAdaptGetMacAddress = [](PVOID, ULONG* length) -> const UCHAR* {
      *length = 6;
      return adapter_mac.data();
    };
    gExternalAdaptOps.ExternalAdaptRelease = [](PVOID* slot) {
      if (*slot != nullptr) --adapter_references;
      *slot = nullptr;
    };
    // Keeps a copy of each sent frame and returns send_status, so a test can make the send fail.
    gExternalAdaptOps.ExternalAdaptSendPacketEx = [](PVOID, UCHAR send, PVOID packet, ULONG flags, PVOID) -> NTSTATUS {
      EXPECT_EQ(send, 1);
      EXPECT_EQ(flags, 0u);
      Bytes bytes(ExternalPacketGetPayloadSize(packet));
      EXPECT_EQ(ExternalPacketCopyPayload(packet, 0, bytes.size(), bytes.data()), STATUS_SUCCESS);
      sent.push_back(bytes);
      return send_status;
    };
    IdsTest::SetUp();
  }
  void TearDown() override {
    // Packets made by packet() are released before the base teardown runs.
    for (LinearDataBufferPacket* packet : packets_) ExternalPacketRelease(packet, 0, 0);
    IdsTest::TearDown();
    gExternalAdaptOps = saved_;
    EXPECT_EQ(adapter_references, 0) << "every adapter is given back";
  }

  // ARP spoofing alone: every action enabled, the spoofing action and the unsolicited-reply byte.
  void publish_arp(ULONG action, UCHAR unsolicited, ULONG lifetime_ms = 60000) {
    publish(detection_on()
                .detector_enable_bits(kIdsDetectArpSpoof)
                .arp_request_lifetime_ms(lifetime_ms)
                .arp_spoofing_actions(action)
                .unsolicited_arp_reply(unsolicited));
  }

  // Each packet carries kOwner as its ops, so the detector's GetAdapter call reaches the stub.
  ExternalPacket* packet(const Bytes& bytes) {
    LinearDataBufferPacket* made = nullptr;
    EXPECT_EQ(LinearDataBufferPacketWrapper_Create(0, bytes.size(), bytes.size(), &kOwner, nullptr, &made),
              STATUS_SUCCESS);
    std::copy(bytes.begin(), bytes.end(), made->data);
    packets_.push_back(made);
    return reinterpret_cast<ExternalPacket*>(made);
  }

  // The frame analysed as level 3 sees an ARP frame: no addresses, EtherType 0x0806. True when it
  // was dropped; the analysis ends with `expected`.
  bool dropped(const Bytes& frame, ULONG direction, NTSTATUS expected = STATUS_SUCCESS) {
    AuthModCfg* cfg = nullptr;
    EXPECT_EQ(Config_Get_Active_Cfg(&cfg), STATUS_SUCCESS);
    const NetAddr none = {};
    AccessCheckRequest check = {};
    check.local = &none;
    check.remote = &none;
    check.ether_type = 0x0806;
    const IDSTcpBlock tcp = {};
    UCHAR allowed = 1;
    ULONG result = 0;
    ULONG64 value1 = 0;
    ULONG64 value2 = 0;
    // The frame reaches the analyzer as a check with empty addresses and EtherType 0x0806.
    EXPECT_EQ(
        IDSAnalyzator_AnalyzePacket(cfg, packet(frame), direction, &check, &tcp, &allowed, &result, &value1, &value2),
        expected);
    Config_Release_Cfg(&cfg);
    // The analyzer clears allowed when the frame is dropped.
    return allowed == 0;
  }
  bool request(const Arp& arp) { return dropped(frame_bytes(arp), kOutbound); }
  bool answer(const Arp& arp) { return dropped(frame_bytes(arp), kInbound); }

  // The requests the asked host's state holds.
  static size_t recorded(const Ipv4& asked = kAskedIp) {
    // host_of returns a referenced host, released below. A missing host or state counts as zero
    // requests.
    IDSRemoteHost* host = host_of(ipv4(asked[0], asked[1], asked[2], asked[3]));
    if (host == nullptr) return 0;
    const auto* state = static_cast<ArpState*>(host->states[kIdsEventArpSpoof].load());
    const size_t count = state != nullptr ? state->entries.count.load() : 0;
    obj_release(host);
    return count;
  }

 private:
  ExternalAdaptOpsTable saved_ = {};
  std::vector<LinearDataBufferPacket*> packets_;
};

TEST_F(IdsArpSpoofTest, ASecondReplyWithAnotherMacIsSpoofingReportedWithBothMacs) {
  publish_arp(kIdsActionReport | kIdsActionDrop, 0);
  // A broadcast request, then A answering twice: both answers are accepted and nothing is reported
  // yet.
  EXPECT_FALSE(request(broadcast_request()));
  EXPECT_FALSE(answer(reply(kMacA)));
  EXPECT_FALSE(answer(reply(kMacA))) << "the same MAC again";
  EXPECT_TRUE(reports(u"N_IPS_ARPSpoof").empty());
  // B differs from A's accepted answer, so the reply is spoofing: dropped and reported.
  EXPECT_TRUE(answer(reply(kMacB)));
  const std::vector<Report> found = reports(u"N_IPS_ARPSpoof");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].verdict, 0);
  EXPECT_EQ(found[0].number, 1u);
  ArpSpoofEventData expected = {};
  expected.kind = kIdsDetectArpSpoof;
  expected.length = 68;
  expected.requester = key_of(kHostIp);
  expected.asked = key_of(kAskedIp);
  std::copy(kMacB.begin(), kMacB.end(), expected.frame_source);
  // The frame went from B to this host, hence source B and destination kHostMac.
  std::copy(kHostMac.begin(), kHostMac.end(), expected.frame_destination);
  std::copy(kMacA.begin(), kMacA.end(), expected.first_reply);
  std::copy(kMacB.begin(), kMacB.end(), expected.this_reply);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&expected);
  // Compared byte for byte against the packed 68-byte record.
  EXPECT_EQ(found[0].binary, Bytes(bytes, bytes + sizeof expected));
  // Spoofing sends no verification request and blocks no host.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(IDSBlockedHostsNow(), 0u);
}

struct SpoofActionCase {
  const char* name;
  ULONG configured;
  ULONG enabled;
  bool reported;
  bool dropped;
};

class IdsArpSpoofActionTest : public IdsArpSpoofTest, public ::testing::WithParamInterface<SpoofActionCase> {};

// Only bits 0x01 and 0x04 of the configured action count, and only those enabled.
TEST_P(IdsArpSpoofActionTest, TheSpoofingActionIsTheConfiguredReportAndDrop) {
  const SpoofActionCase& c = GetParam();
  publish(detection_on()
              .detector_enable_bits(kIdsDetectArpSpoof)
              .enabled_action_mask(c.enabled)
              .arp_request_lifetime_ms(60000)
              .arp_spoofing_actions(c.configured));
  request(broadcast_request());
  answer(reply(kMacA));
  // The reply is dropped only when drop is both configured and enabled.
  EXPECT_EQ(answer(reply(kMacB)), c.dropped);
  EXPECT_EQ(reports(u"N_IPS_ARPSpoof").size(), c.reported ? 1u : 0u);
  EXPECT_EQ(IDSBlockedHostsNow(), 0u) << "ARP spoofing never blocks a host";
}

INSTANTIATE_TEST_SUITE_P(Actions, IdsArpSpoofActionTest,
                         ::testing::Values(SpoofActionCase{"ReportAndDrop", 0x05, 0x0F, true, true},
                                           SpoofActionCase{"EveryBit", 0x0F, 0x0F, true, true},
                                           SpoofActionCase{"BlockAndSlowDownOnly", 0x0A, 0x0F, false, false},
                                           SpoofActionCase{"OnlyReportEnabled", 0x05, 0x01, true, false},
                                           SpoofActionCase{"None", 0, 0x0F, false, false}),
                         [](const ::testing::TestParamInfo<SpoofActionCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

struct UnsolicitedCase {
  const char* name;
  UCHAR setting;
  bool verified;
  bool dropped;
};

class IdsArpUnsolicitedTest : public IdsArpSpoofTest, public ::testing::WithParamInterface<UnsolicitedCase> {};

// A reply from a host never asked: one verification request when bit 0 asks for it, dropped with
// bit 1; either way nothing is reported.
TEST_P(IdsArpUnsolicitedTest, AReplyNobodyAskedForIsVerifiedOrDroppedAsConfigured) {
  const UnsolicitedCase& c = GetParam();
  // A lifetime of 1000 ms lets the verification request expire within the test.
  publish_arp(kIdsActionReport | kIdsActionDrop, c.setting, 1000);
  EXPECT_EQ(answer(reply(kMacA)), c.dropped);
  ASSERT_EQ(sent.size(), c.verified ? 1u : 0u);
  if (c.verified) {
    EXPECT_EQ(sent[0], verification_request());
  }
  // The verification request is recorded in the asked host's state, which verify_reply created.
  EXPECT_EQ(recorded(), c.verified ? 1u : 0u) << "the verification request is recorded";
  // Once that request expired, the host's state is there without a request of this host's.
  advance(platform::milliseconds(1001));
  sent.clear();
  // The second reply is unsolicited again because the verification entry expired, so it gets its
  // own verification request.
  EXPECT_EQ(answer(reply(kMacA)), c.dropped);
  EXPECT_EQ(sent.size(), c.verified ? 1u : 0u) << "one verification request per reply";
  EXPECT_TRUE(reports(u"N_IPS_ARPSpoof").empty());
}

INSTANTIATE_TEST_SUITE_P(Settings, IdsArpUnsolicitedTest,
                         ::testing::Values(UnsolicitedCase{"Neither", 0, false, false},
                                           UnsolicitedCase{"Verify", kVerify, true, false},
                                           UnsolicitedCase{"Block", kBlock, false, true},
                                           UnsolicitedCase{"VerifyAndBlock", kVerify | kBlock, true, true}),
                         [](const ::testing::TestParamInfo<UnsolicitedCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(IdsArpSpoofTest, TheAnswerToAVerificationRequestIsTheOneLaterRepliesAreHeldTo) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kVerify | kBlock);
  // B's reply is unsolicited: it is dropped, and the verification request is recorded as
  // resolving.
  EXPECT_TRUE(answer(reply(kMacB)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(answer(reply(kMacA))) << "the genuine owner answers the broadcast";
  EXPECT_FALSE(answer(reply(kMacA)));
  // B now differs from A's accepted answer: spoofing, dropped and reported, with no further
  // verification request.
  EXPECT_TRUE(answer(reply(kMacB)));
  EXPECT_EQ(reports(u"N_IPS_ARPSpoof").size(), 1u);
  EXPECT_EQ(sent.size(), 1u);
}

// One asked host asked for by many addresses of this host, past several growths of its index: each
// reply is held to the request of the address it answers.
TEST_F(IdsArpSpoofTest, EachReplyIsHeldToTheRequestOfTheAddressItAnswers) {
  publish_arp(kIdsActionReport | kIdsActionDrop, 0);
  constexpr uint8_t kRequesters = 40;
  // Each requester has a distinct sender IP, so each gets its own entry in the one asked host's
  // index.
  const auto requester = [](uint8_t n) { return Ipv4{198, 51, 100, n}; };
  for (uint8_t n = 1; n <= kRequesters; ++n) {
    request({1, kBroadcast, kHostMac, kHostMac, requester(n), kUnknown, kAskedIp});
  }
  EXPECT_EQ(recorded(), kRequesters);
  for (uint8_t n = 1; n <= kRequesters; ++n) {
    // Replies target each requester in turn, so A becomes every entry's accepted MAC.
    EXPECT_FALSE(answer({2, kHostMac, kMacA, kMacA, kAskedIp, kHostMac, requester(n)})) << "first reply " << int{n};
  }
  // Odd requesters get B (spoofing) and even ones A again (accepted), interleaved so each lookup
  // must find its own entry.
  for (uint8_t n = 1; n <= kRequesters; n += 2) {
    EXPECT_TRUE(answer({2, kHostMac, kMacB, kMacB, kAskedIp, kHostMac, requester(n)})) << "spoofing " << int{n};
    EXPECT_FALSE(answer({2, kHostMac, kMacA, kMacA, kAskedIp, kHostMac, requester(n + 1)})) << "the same MAC";
  }
  // The first event is reported at once, the later ones with the clean-up's aggregate.
  const std::vector<Report> found = reports(u"N_IPS_ARPSpoof");
  ASSERT_FALSE(found.empty());
  ASSERT_EQ(found[0].binary.size(), sizeof(ArpSpoofEventData));
  ArpSpoofEventData event = {};
  std::memcpy(&event, found[0].binary.data(), sizeof event);
  const IDSHostKey first = key_of(requester(1));
  // The first event names requester 1 as the address that asked.
  EXPECT_EQ(std::memcmp(&event.requester, &first, sizeof first), 0);
  // Spoofing leaves the entries in place, so all 40 remain.
  EXPECT_EQ(recorded(), kRequesters);
}

// The first request of an asked host needs the index's buckets: without them the request is not
// recorded, as when its entry cannot be had, and its reply is unsolicited.
TEST_F(IdsArpSpoofTest, ARequestIsNotRecordedWithoutTheIndexsBuckets) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kBlock);
  // The first allocation under "tpar" is the bucket array; entry blocks come from the fixed pool
  // under the same tag.
  km::control::fail_nth_allocation(km::pool_tag("tpar"), 1);  // the buckets, before the entry
  // The analysis returns STATUS_INSUFFICIENT_RESOURCES, 0xC000009A, and the detector logs it once.
  EXPECT_FALSE(dropped(frame_bytes(broadcast_request()), kOutbound, STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_EQ(recorded(), 0u);
  EXPECT_EQ(count_lines_containing("| err  | ArpSpoof Detector failed: 0xC000009A"), 1u);
  // With no request recorded and the block bit set, A's reply is dropped as unsolicited; without
  // the verify bit nothing is sent.
  EXPECT_TRUE(answer(reply(kMacA))) << "unsolicited";
  // With allocation working again, the request is recorded and A's answer is accepted.
  EXPECT_FALSE(request(broadcast_request()));
  EXPECT_FALSE(answer(reply(kMacA)));
  EXPECT_EQ(recorded(), 1u);
}

// tshark reads the verification request as an ARP request from this host for the replier's address.
TEST_F(IdsArpSpoofTest, TsharkReadsTheVerificationRequestAsABroadcastArpRequest) {
  // Report with verify only: the reply is not dropped, but a verification request goes out.
  publish_arp(kIdsActionReport, kVerify);
  answer(reply(kMacA));
  ASSERT_EQ(sent.size(), 1u);
  const std::filesystem::path file = sandbox_root() / "verification.pcap";
  capture_builders::write_frames(file, sent);
  const auto rows = capture_builders::tshark_fields(
      file, {"eth.dst", "eth.src", "eth.type", "arp.hw.type", "arp.proto.type", "arp.hw.size", "arp.proto.size",
             "arp.opcode", "arp.src.hw_mac", "arp.src.proto_ipv4", "arp.dst.hw_mac", "arp.dst.proto_ipv4"});
  ASSERT_TRUE(rows.has_value()) << "tshark is not installed (scripts/setup installs it): this check needs it";
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_THAT((*rows)[0],
              ::testing::ElementsAre("ff:ff:ff:ff:ff:ff", "02:00:00:00:00:0a", "0x0806", "1", "0x0800", "6", "4", "1",
                                     "02:00:00:00:00:0a", "192.0.2.10", "00:00:00:00:00:00", "192.0.2.1"));
}

TEST_F(IdsArpSpoofTest, AReplyNotSentToTheAdaptersMacGetsNoVerificationRequest) {
  publish_arp(kIdsActionReport, kVerify | kBlock);
  clear_debug_lines();
  // The reply goes to kOtherMac rather than the adapter's MAC, so no request is built; the block
  // bit still drops it.
  EXPECT_TRUE(answer(reply(kMacA, kAskedIp, kOtherMac)));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(
      count_lines_containing("| info | ARP request for this response will not be sent, because DestMAC != AdapterMAC"),
      1u);
  // Nothing is recorded, since no request was built.
  EXPECT_EQ(recorded(), 0u);
  // Nor when the adapter's MAC is not 6 bytes long.
  gExternalAdaptOps.ExternalAdaptGetMacAddress = [](PVOID, ULONG* length) -> const UCHAR* {
    *length = 8;
    return adapter_mac.data();
  };
  // A fresh asked address avoids the first host's state. A MAC length of 8 fails the adapter
  // check.
  EXPECT_TRUE(answer(reply(kMacA, {192, 0, 2, 2})));
  EXPECT_TRUE(sent.empty());
}

TEST_F(IdsArpSpoofTest, AFailedSendIsLoggedAndTheReplyStillDropped) {
  publish_arp(kIdsActionReport, kVerify | kBlock);
  // The send fails. Both ArpSendVerificationRequest and verify_reply log it, and the drop from the
  // block bit still stands.
  send_status = STATUS_INSUFFICIENT_RESOURCES;
  clear_debug_lines();
  EXPECT_TRUE(answer(reply(kMacA)));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(count_lines_containing("| err  | SendPacket failed: 0xC000009A"), 1u);
  EXPECT_EQ(count_lines_containing("| err  | Unable to send ARP request for response: 0xc000009a"), 1u);
}

struct DirectedCase {
  const char* name;
  UCHAR setting;
  bool verified;
  bool dropped;
  bool later_a_spoofs;  // after B's answer, an answer from A is spoofing
};

class IdsArpDirectedTest : public IdsArpSpoofTest, public ::testing::WithParamInterface<DirectedCase> {};

// A directed request to MAC A answered by MAC B.
TEST_P(IdsArpDirectedTest, AnotherMacAnsweringADirectedRequestIsTakenOrVerified) {
  const DirectedCase& c = GetParam();
  publish_arp(kIdsActionReport | kIdsActionDrop, c.setting);
  request(directed_request(kMacA));
  // With the verify bit, the directed entry is removed and the verification request records a
  // resolving entry.
  EXPECT_EQ(answer(reply(kMacB)), c.dropped);
  EXPECT_EQ(sent.size(), c.verified ? 1u : 0u);
  // With neither bit, B was taken as the answer, so A now spoofs. With verify, the resolving entry
  // accepts A's answer first.
  EXPECT_EQ(answer(reply(kMacA)), c.later_a_spoofs);
  EXPECT_EQ(reports(u"N_IPS_ARPSpoof").size(), c.later_a_spoofs ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, IdsArpDirectedTest,
                         ::testing::Values(DirectedCase{"Neither", 0, false, false, true},
                                           // The directed request's entry goes; the verification's
                                           // takes A's answer.
                                           DirectedCase{"Verify", kVerify, true, false, false},
                                           DirectedCase{"VerifyAndBlock", kVerify | kBlock, true, true, false}),
                         [](const ::testing::TestParamInfo<DirectedCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(IdsArpSpoofTest, TheExpectedMacAnsweringADirectedRequestIsAccepted) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kVerify | kBlock);
  request(directed_request(kMacA));
  EXPECT_FALSE(answer(reply(kMacA)));
  EXPECT_TRUE(sent.empty());
  // A was accepted, so B's reply is spoofing and is dropped.
  EXPECT_TRUE(answer(reply(kMacB)));
}

// A request whose target MAC is unknown resolves like a broadcast one.
TEST_F(IdsArpSpoofTest, ARequestForAnUnknownMacTakesAnyFirstAnswer) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kVerify | kBlock);
  // Sent to A's MAC but with a zero target MAC, so the request is resolving: B's first answer is
  // accepted without verification, and A's then spoofs.
  request({1, kMacA, kHostMac, kHostMac, kHostIp, kUnknown, kAskedIp});
  EXPECT_FALSE(answer(reply(kMacB)));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(answer(reply(kMacA)));
}

TEST_F(IdsArpSpoofTest, InboundRequestsOutboundRepliesAndOtherDetectorsFramesAreNotExamined) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kVerify | kBlock);
  // An inbound request and an outbound reply fail the direction check, so no host is made.
  EXPECT_FALSE(answer({1, kBroadcast, kMacA, kMacA, kAskedIp, kUnknown, kHostIp}));
  EXPECT_FALSE(request({2, kMacA, kHostMac, kHostMac, kHostIp, kMacA, kAskedIp}));
  EXPECT_EQ(IDSHostCount(), 0);
  EXPECT_TRUE(sent.empty());
  // With the detector off, a reply nobody asked for passes.
  publish(detection_on().detector_enable_bits(0x37).unsolicited_arp_reply(kVerify | kBlock));
  EXPECT_FALSE(answer(reply(kMacA)));
  EXPECT_TRUE(sent.empty());
}

struct OtherArpCase {
  const char* name;
  Arp arp;
  const char* line;
};

class IdsArpOtherTypesTest : public IdsArpSpoofTest, public ::testing::WithParamInterface<OtherArpCase> {};

TEST_P(IdsArpOtherTypesTest, OtherArpIsIgnoredAndLoggedAtDbg2) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kVerify | kBlock);
  clear_debug_lines();
  // Each malformed reply is rejected by ArpParse before any host is made, with one dbg2 line.
  EXPECT_FALSE(answer(GetParam().arp));
  EXPECT_EQ(count_lines_containing(std::string("| dbg2 | ") + GetParam().line), 1u);
  EXPECT_EQ(IDSHostCount(), 0);
  EXPECT_TRUE(sent.empty());
}

// Copies the packet and applies one change, so each case differs from a valid reply in a single
// field.
Arp with(Arp arp, void (*change)(Arp&)) {
  change(arp);
  return arp;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, IdsArpOtherTypesTest,
    ::testing::Values(OtherArpCase{"HardwareLength", with(reply(kMacA), [](Arp& a) { a.hardware_length = 8; }),
                                   "Unsupported ARP packet (HW:1(8); PT:2048(4))"},
                      OtherArpCase{"ProtocolType", with(reply(kMacA), [](Arp& a) { a.protocol = 0x86DD; }),
                                   "Unsupported ARP packet (HW:1(6); PT:34525(4))"},
                      OtherArpCase{"ProtocolLength", with(reply(kMacA), [](Arp& a) { a.protocol_length = 16; }),
                                   "Unsupported ARP packet (HW:1(6); PT:2048(16))"},
                      OtherArpCase{"ReverseArp", with(reply(kMacA), [](Arp& a) { a.opcode = 4; }),
                                   "Unsupported ARP packet (Opcode:4)"},
                      OtherArpCase{"OpcodeZero", with(reply(kMacA), [](Arp& a) { a.opcode = 0; }),
                                   "Unsupported ARP packet (Opcode:0)"}),
    [](const ::testing::TestParamInfo<OtherArpCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(IdsArpSpoofTest, AFrameShorterThanItsArpPacketIsRefused) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kVerify | kBlock);
  clear_debug_lines();
  Bytes bytes = frame_bytes(reply(kMacA));
  // 41 bytes: the header plus 27 of the 28 ARP bytes, one byte short of what ArpParse reads.
  bytes.resize(14 + 27);
  // A refused frame passes, since the step returns success after ArpParse fails.
  EXPECT_FALSE(dropped(bytes, kInbound));
  EXPECT_EQ(count_lines_containing("| err  | PayloadBlockAccessEx failed: 0x"), 1u);
  EXPECT_TRUE(sent.empty());
}

// Lifetime 1 s: a request older than that no longer holds a reply, nor after the clean-up.
TEST_F(IdsArpSpoofTest, RequestsExpireAfterTheirLifetime) {
  publish_arp(kIdsActionReport | kIdsActionDrop, kVerify, 1000);
  request(broadcast_request());
  advance(platform::milliseconds(1000));
  EXPECT_FALSE(answer(reply(kMacA))) << "at the lifetime itself the request still counts";
  EXPECT_TRUE(sent.empty());
  // The second request refreshes the entry's time, and 1001 ms later the entry is past its
  // lifetime.
  request(broadcast_request());
  advance(platform::milliseconds(1001));
  // The reply passes because only verify is set, but it triggers a verification request, which is
  // recorded.
  EXPECT_FALSE(answer(reply(kMacA)));
  EXPECT_EQ(sent.size(), 1u) << "unsolicited: its request expired";
  EXPECT_EQ(recorded(), 1u) << "the verification request";
  // Past the verification request's lifetime too; the clean-up's ageing empties the state without
  // any further frame.
  advance(platform::milliseconds(11234));
  EXPECT_EQ(recorded(), 0u) << "the clean-up ages the state";
}

}  // namespace
