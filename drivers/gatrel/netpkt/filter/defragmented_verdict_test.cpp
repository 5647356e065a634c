// Fragments through the per-frame processing with the packet filter: each fragment is held by its
// family's defragmentator until the datagram is complete, and the datagram's verdict under the
// access rules reaches every fragment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "defragmentators_fixture.h"
#include "fragment_sets/fragment_sets.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/filter/filter_test_support.h"
#include "sd87/access_rule_writer.h"
#include "testing/sd87/net_addr.h"

namespace packet_filter_testing {
namespace {

namespace fs = fragment_sets;

class DefragmentedVerdictTest : public WithDefragmentators<PacketFilterTest> {
 protected:
  // The test packets are freed before the defragmentators and the base fixture are torn down.
  void TearDown() override {
    packets_.clear();
    WithDefragmentators::TearDown();
  }

  // Every fragment of every case stays here, so each can be checked once its whole set has been
  // processed.
  std::vector<std::unique_ptr<TestPacket>> packets_;
};

// UDP from the remote addresses is denied at the system level; other sources pass.
sd87::writer::ContainerBuilder deny_remotes(std::initializer_list<std::string_view> addresses) {
  sd87::writer::ContainerBuilder container;
  for (std::string_view address : addresses) {
    // One deny rule per address, for UDP (protocol 17) from that remote.
    sd87::writer::AccessRuleRecord rule;
    rule.service(u"NDIS_Sys")
        .directions({0, 1, 2, 3})
        .local(sd87_testing::ConditionBuilder::any())
        .remote(sd87_testing::ConditionBuilder::exact(address).protocol(17))
        .action(2);
    container.add(rule);
  }
  return container;
}

TEST_F(DefragmentedVerdictTest, TheDatagramsVerdictReachesEveryFragment) {
  // One IPv4 and one IPv6 source denied; all other traffic passes.
  publish(deny_remotes({"198.51.100.7", "2001:db8::7"}));
  struct Case {
    const char* name;
    bool ipv6;
    bool denied_source;
  };
  for (const Case& c : {Case{"IPv4 from the denied source", false, true}, Case{"IPv4 from another source", false, false},
                        Case{"IPv6 from the denied source", true, true}, Case{"IPv6 from another source", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::Datagram facts;
    // The passing cases change the source, so neither deny rule matches.
    if (!c.denied_source) {
      facts.ipv4_source = 0xC6336408;
      facts.ipv6_source[15] = 0x08;
    }
    const fs::Bytes datagram = c.ipv6 ? fs::ipv6_datagram(facts, 1200) : fs::ipv4_datagram(facts, 1200);
    // The fragments are shuffled, so the datagram completes on whichever fragment comes last, not
    // on the first or last offset.
    const fs::FragmentSet set = fs::shuffled(c.ipv6 ? fs::ipv6_fragments(datagram, 512, 77) : fs::ipv4_fragments(datagram, 512), 3);
    const size_t first = packets_.size();
    for (size_t i = 0; i < set.size(); ++i) {
      packets_.push_back(packet(ethernet(set[i], c.ipv6 ? frames::kEtherTypeIpv6 : frames::kEtherTypeIpv4), true));
      packets_.back()->mark_for_filtering();
      ExternalPacket* fragment = packets_.back()->get();
      // The test takes its own reference for the call, then drops it, so use_count afterwards
      // shows only the defragmentator's hold.
      fragment->ops->AddRef(fragment);
      EXPECT_EQ(NetPkt_ProcessPacket(fragment, &defragmentators_, &context()), STATUS_SUCCESS) << i;
      fragment->ops->Release(fragment, 0, 0, 0);
      // Each earlier fragment stays held at 1; the last completes the datagram and every fragment
      // is let go.
      EXPECT_EQ(fragment->use_count, i + 1 == set.size() ? 0 : 1) << i;  // held until the datagram is complete
    }
    for (size_t i = first; i < packets_.size(); ++i) {
      // The datagram's verdict reaches every fragment: all dropped for the denied source, none for
      // the other.
      EXPECT_EQ(packets_[i]->get()->dropped, c.denied_source ? 1u : 0u) << i;
      EXPECT_EQ(packets_[i]->get()->use_count, 0) << i;
    }
  }
}

TEST_F(DefragmentedVerdictTest, AFragmentWithoutItsFamilysDefragmentatorIsDropped) {
  const fs::FragmentSet set = fs::ipv6_fragments(fs::ipv6_datagram({}, 200), 64, 5);
  // With no IPv6 defragmentator, the fragment has nowhere to wait.
  IPv6Defragmentator_Destroy(&defragmentators_.ipv6);
  auto test_packet = packet(ethernet(set[0], frames::kEtherTypeIpv6), true);
  test_packet->mark_for_filtering();
  // Processing reports STATUS_NOT_IMPLEMENTED and drops the fragment rather than letting it
  // through.
  EXPECT_EQ(NetPkt_ProcessPacket(test_packet->get(), &defragmentators_, &context()), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(test_packet->get()->dropped, 1u);
}

}  // namespace
}  // namespace packet_filter_testing
