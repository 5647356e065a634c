// Level 3 of the access check with the intrusion analyzer installed: a black-listed remote address
// dropped and reported under the detector's service, a white-listed one let through.
#include "netpkt/filter/filter_test_support.h"
#include "sd87/ip_list_writer.h"

namespace {

using namespace packet_filter_testing;

class IntrusionLevelTest : public PacketFilterTest {
 protected:
  // A black list of the test's remote address and a white list of another.
  void publish_lists(const std::string& black, const std::string& white) {
    sd87::writer::ContainerBuilder container;
    container.add(sd87::writer::IPListsInformationRecord().expected(1, 1))
        .add(sd87::writer::IPListRecord().black(true).name(u"attackers").addresses({black}))
        .add(sd87::writer::IPListRecord().black(false).name(u"gateways").addresses({white}));
    const std::vector<uint8_t> blob = container.build();
    // A value of its own each time: the lists are read again only when the pointer names another.
    const std::string name = "{00000000-0000-0000-0000-000000000" + std::to_string(700 + lists_++) + "}";
    ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob), platform::RegStatus::Ok);
    ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ILBW", name), platform::RegStatus::Ok);
  }
  // Detection on with the chain's IP lists: a black-listed address reported and dropped.
  static sd87::writer::CurrentServerPolicyRecord detection_policy() {
    sd87::writer::CurrentServerPolicyRecord policy;
    policy.IDSConfig(sd87::writer::IDSConfigRecord()
                         .intrusion_detection_on(true)
                         .enabled_action_mask(0x0F)
                         .ip_list_group_flags(7)
                         .ip_list_group_actions(0x05));
    return policy;
  }

 private:
  int lists_ = 0;
};

TEST_F(IntrusionLevelTest, ABlackListedRemoteAddressIsDroppedAndAWhiteListedOneLetThrough) {
  publish_lists("198.51.100.7", "198.51.100.8");
  publish(sd87::writer::ContainerBuilder(), detection_policy());
  give_adapter_a_connection();
  auto blocked = packet(tcp_frame(true, kSyn), true);
  EXPECT_EQ(filter(*blocked), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(audit_lines_with({"N_IPS_BlackList", "Access=Denied"}).size(), 1u);
  // The same exchange with the white-listed address passes untouched.
  publish_lists("198.51.100.8", "198.51.100.7");
  publish(sd87::writer::ContainerBuilder(), detection_policy());
  auto passed = packet(tcp_frame(true, kSyn), true);
  EXPECT_EQ(filter(*passed), STATUS_SUCCESS);
  EXPECT_EQ(audit_lines_with({"N_IPS_BlackList"}).size(), 1u);
}

}  // namespace
