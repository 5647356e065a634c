// The adapter connection of a packet: on a WAN adapter the link of the frame's MAC address pair
// (inbound the source is the remote address), else and without such a link the adapter's own
// record; the references each path takes are given back.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "netpkt/filter/filter_test_support.h"

namespace packet_filter_testing {
namespace {

constexpr ULONG kWanAdapter = 1;

// The WAN link of (remote, local) MAC addresses, registered while it lives.
class WanLink {
 public:
  WanLink(const frames::Mac& remote, const frames::Mac& local) : remote_(remote), local_(local) {
    const UNICODE_STRING name = {16, 16, const_cast<PWCH>(name_text_.data())};
    EXPECT_EQ(AdapterConnInfo_RegisterWANConnection(remote_.data(), local_.data(), 6, &name), STATUS_SUCCESS);
    EXPECT_EQ(AdapterConnInfo_LookupByAddresses(remote_.data(), local_.data(), 6, &record_), STATUS_SUCCESS);
  }
  ~WanLink() {
    if (record_ != nullptr) obj_release(record_);
    AdapterConnInfo_UnregisterWANConnection(remote_.data(), local_.data(), 6);
  }
  WanLink(const WanLink&) = delete;
  WanLink& operator=(const WanLink&) = delete;
  AdapterConnInfo* record() const { return record_; }

 private:
  const std::u16string name_text_ = u"VPN link";
  frames::Mac remote_;
  frames::Mac local_;
  AdapterConnInfo* record_ = nullptr;
};

LONG object_references(PVOID object) { return obj_header(object)->count; }

enum class LinkShape { None, OfThePair, Reversed };
enum class Found { Own, Link };

struct LookupCase {
  const char* name;
  ULONG flags;
  LinkShape link;
  bool inbound;
  Found answer;
};

const LookupCase kLookupCases[] = {
    {"WanInboundFindsTheLink", kWanAdapter, LinkShape::OfThePair, true, Found::Link},
    {"WanOutboundFindsTheLink", kWanAdapter, LinkShape::OfThePair, false, Found::Link},
    {"WanWithoutALinkGivesTheOwnRecord", kWanAdapter, LinkShape::None, true, Found::Own},
    {"TheRemoteAddressIsTheSourceOfAnInboundFrame", kWanAdapter, LinkShape::Reversed, true, Found::Own},
    {"TheRemoteAddressIsTheDestinationOfAnOutboundFrame", kWanAdapter, LinkShape::Reversed, false, Found::Own},
    {"NotWanGivesTheOwnRecord", 0, LinkShape::OfThePair, true, Found::Own},
};

class AdapterConnectionLookupTest : public PacketFilterTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(AdapterConnectionLookupTest, TheAnswerFollowsTheAdapterAndTheLink) {
  const LookupCase& lookup = GetParam();
  give_adapter_a_connection();
  adapter().flags = lookup.flags;
  std::optional<WanLink> link;
  if (lookup.link == LinkShape::OfThePair) link.emplace(kRemoteMac, kLocalMac);
  if (lookup.link == LinkShape::Reversed) link.emplace(kLocalMac, kRemoteMac);
  AdapterConnInfo* expected = lookup.answer == Found::Own ? adapter().connection : link->record();
  const LONG before = object_references(expected);

  auto test_packet = packet(udp_frame(lookup.inbound), lookup.inbound);
  AdapterConnInfo* found = nullptr;
  ASSERT_EQ(LookupPacketAdapterConnection(&adapter(), test_packet->get(), &found), STATUS_SUCCESS);
  EXPECT_EQ(found, expected);
  EXPECT_EQ(object_references(expected), before + 1) << "a reference for the caller";
  obj_release(found);

  // The context looks it up once, through the packet's source adapter, and keeps that reference.
  test_packet->mark_for_filtering();
  Prepared prepared = prepare(*test_packet);
  ASSERT_EQ(prepared.status, STATUS_SUCCESS);
  ASSERT_NE(prepared.filtering, nullptr);
  AdapterConnInfo* first = nullptr;
  AdapterConnInfo* second = nullptr;
  EXPECT_EQ(FilteringContext_GetConnectionInfoNoRef(prepared.filtering, &first), STATUS_SUCCESS);
  EXPECT_EQ(FilteringContext_GetConnectionInfoNoRef(prepared.filtering, &second), STATUS_SUCCESS);
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
  EXPECT_EQ(object_references(expected), before + 1);
  EXPECT_EQ(adapter().references, 0) << "the adapter's reference was given back";
  FilteringContext_Release(prepared.filtering);
  EXPECT_EQ(object_references(expected), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterConnectionLookupTest, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase>& param_info) { return param_info.param.name; });

using AdapterConnectionMacPairTest = PacketFilterTest;

TEST_F(AdapterConnectionMacPairTest, AFrameWithoutMacHeaderOrLinkIsAnswered) {
  WanLink link(kRemoteMac, kLocalMac);
  auto inbound = packet(udp_frame(true), true);
  AdapterConnInfo* found = nullptr;
  ASSERT_EQ(LookupAdapterConnectionByMacPair(inbound->get(), &found), STATUS_SUCCESS);
  EXPECT_EQ(found, link.record());
  obj_release(found);

  // The MAC layer's bare IP frames have no header of their own here: a linear datagram.
  const Bytes datagram = ipv4(Ipv4Fields{});
  LinearDataBufferPacket* bare = nullptr;
  ASSERT_EQ(LinearDataBufferPacketWrapper_Create(0, datagram.size(), datagram.size(), nullptr, nullptr, &bare),
            STATUS_SUCCESS);
  std::memcpy(bare->data, datagram.data(), datagram.size());
  bare->format = kLinearPacketIPv4;
  EXPECT_EQ(LookupAdapterConnectionByMacPair(bare, &found), STATUS_INVALID_PARAMETER);
  ExternalPacketRelease(bare, 0, 0);

  const frames::Mac stranger{0x02, 0, 0, 0, 0, 0x77};
  auto unknown = packet(frames::ethernet(kLocalMac, stranger, frames::kEtherTypeIpv4, ipv4(Ipv4Fields{})), true);
  EXPECT_EQ(LookupAdapterConnectionByMacPair(unknown->get(), &found), STATUS_NOT_FOUND);

  // An adapter without a record of its own has no answer when no link fits.
  adapter().flags = kWanAdapter;
  EXPECT_EQ(LookupPacketAdapterConnection(&adapter(), unknown->get(), &found), STATUS_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
}  // namespace packet_filter_testing
