#include "ids_test_support.h"

namespace {

using namespace ids_testing;

class IdsEventsTest : public IdsTest {};

// 40 port-scan events of one verdict in a quiet period: the first reported at once, 30 queued, 10
// only counted; the flush reports the rest as one aggregate with the addresses seen.
TEST_F(IdsEventsTest, MoreEventsThanAPeriodHoldsBecomeOneAggregatedReport) {
  publish(detection_on());
  script(kIdsEventPortScan, kIdsActionReport);
  for (uint8_t i = 0; i < 40; ++i) EXPECT_EQ(analyze(ipv4(198, 51, 100, static_cast<uint8_t>(1 + i % 12), 1000)).allowed, 1);
  std::vector<Report> found = reports(u"N_IPS_PortScan");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].number, 1u);
  EXPECT_TRUE(found[0].text.empty());
  IDSCleanupAndUnblock(nullptr);
  found = reports(u"N_IPS_PortScan");
  ASSERT_EQ(found.size(), 2u);
  const Report& aggregate = found[1];
  EXPECT_EQ(aggregate.number, 39u) << "29 queued after the first, and the 10 beyond the limit";
  EXPECT_EQ(aggregate.verdict, 1);
  // One address-list block: the remote addresses (the local one never differs), ten of the twelve
  // with the overflow mark, the aggregate's own first.
  ASSERT_EQ(aggregate.text.size(), 13u + 10 * sizeof(NetAddr));
  EXPECT_EQ(read_le32(aggregate.text.data()), 63u);
  EXPECT_EQ(read_le32(aggregate.text.data() + 4), 13u + 10 * sizeof(NetAddr));
  EXPECT_EQ(read_le32(aggregate.text.data() + 8), 1u);
  EXPECT_EQ(aggregate.text[12], 1);
  NetAddr first;
  std::memcpy(&first, aggregate.text.data() + 13, sizeof first);
  EXPECT_EQ(first.address[0], 2) << "the second event, the first not reported at once";
  // The next period still remembers the type: the next event waits for the flush.
  analyze();
  EXPECT_EQ(reports(u"N_IPS_PortScan").size(), 2u);
  IDSCleanupAndUnblock(nullptr);
  EXPECT_EQ(reports(u"N_IPS_PortScan").size(), 3u);
  // Two quiet periods later it is reported at once again.
  IDSCleanupAndUnblock(nullptr);
  IDSCleanupAndUnblock(nullptr);
  analyze();
  EXPECT_EQ(reports(u"N_IPS_PortScan").size(), 4u);
}

TEST_F(IdsEventsTest, TheFlushAggregatesEachVerdictApart) {
  publish(detection_on().host_block_duration_ms(0));
  script(kIdsEventPortScan, kIdsActionReport);
  for (uint8_t last : {1, 2, 3}) analyze(ipv4(198, 51, 100, last, 1000));
  script(kIdsEventPortScan, kIdsActionReport | kIdsActionDrop);
  analyze(ipv4(198, 51, 100, 9, 1000));
  analyze(ipv4(198, 51, 100, 9, 1000));
  IDSCleanupAndUnblock(nullptr);
  const std::vector<Report> found = reports(u"N_IPS_PortScan");
  ASSERT_EQ(found.size(), 3u);  // at once, then one aggregate per verdict
  EXPECT_EQ(found[1].verdict, 1);
  EXPECT_EQ(found[1].number, 2u);
  EXPECT_EQ(found[1].text.size(), 13u + 2 * sizeof(NetAddr));
  EXPECT_EQ(found[2].verdict, 0);
  EXPECT_EQ(found[2].number, 2u);
  EXPECT_TRUE(found[2].text.empty()) << "one address only: no list";
}

struct HideCase {
  ULONG mask;
  bool local_address;
  bool local_port;
  bool remote_address;
  bool remote_port;
  bool protocol;
};

TEST_F(IdsEventsTest, TheHidingMaskClearsTheChosenPartsOfTheAddresses) {
  for (const HideCase& c : {HideCase{0, true, true, true, true, true}, HideCase{0x01, false, false, true, true, true},
                            HideCase{0x02, true, true, false, false, false}, HideCase{0x04, true, false, true, true, true},
                            HideCase{0x08, true, true, true, false, true}, HideCase{0x10, true, true, true, true, false},
                            HideCase{0x1D, false, false, true, false, false}}) {
    IDSEventRecord record = {};
    record.flags = c.mask;
    record.local = kLocal;
    record.remote = kRemote;
    IDSEventHideAddresses(&record);
    EXPECT_EQ(record.local.address[0] != 0, c.local_address) << c.mask;
    EXPECT_EQ(record.local.port != 0, c.local_port) << c.mask;
    EXPECT_EQ(record.remote.address[0] != 0, c.remote_address) << c.mask;
    EXPECT_EQ(record.remote.port != 0, c.remote_port) << c.mask;
    EXPECT_EQ(record.remote.protocol != 0, c.protocol) << c.mask;
  }
}

// An event that asks to block without a host (the black list's): reported, nothing blocked.
TEST_F(IdsEventsTest, AnActionWithoutHostOnlyReports) {
  publish(detection_on());
  IDSAnalysisContext context = {};
  InitializeListHead(&context.events);
  context.addresses = {&kLocal, &kRemote, 0x0800};
  EXPECT_EQ(IDSEventCreate(0, nullptr, &context, kIdsEventBlackList, kIdsActionReport | kIdsActionBlockHost, nullptr),
            1u);
  EXPECT_EQ(IDSBlockedHostsCounter(), 0);
  EXPECT_EQ(reports(u"N_IPS_BlackList").size(), 1u);
  IDSEventsQueue(&context.events, context.event_types);
  IDSEventsDiscard();
}

// DDoS events aggregate the addresses inside their data; ARP events add the frames' MAC addresses.
TEST_F(IdsEventsTest, TheAggregateListsTheAddressesOfDDoSDataAndTheMacsOfArpData) {
  publish(detection_on());
  IDSAnalysisContext context = {};
  InitializeListHead(&context.events);
  context.addresses = {&kLocal, &kRemote, 0x0800};
  for (uint8_t i = 0; i < 3; ++i) {
    Bytes ddos(55, 0);
    write_le32(ddos.data(), kIdsDetectDDoS);
    write_le32(ddos.data() + 4, 55);
    const NetAddr attacker = ipv4(203, 0, 113, static_cast<uint8_t>(10 + i), 1);
    std::memcpy(ddos.data() + 13, &kLocal, sizeof kLocal);
    std::memcpy(ddos.data() + 34, &attacker, sizeof attacker);
    const IDSEventData ddos_data = {nullptr, 0, ddos.data(), static_cast<ULONG>(ddos.size())};
    IDSEventCreate(0, nullptr, &context, kIdsEventDDoS, kIdsActionReport, &ddos_data);
    Bytes arp(68, 0);
    write_le32(arp.data(), kIdsDetectArpSpoof);
    write_le32(arp.data() + 4, 68);
    arp[44 + 5] = static_cast<uint8_t>(0x20 + i);  // frame source MAC
    arp[50 + 5] = 0x01;                             // frame destination MAC, always the same
    const IDSEventData arp_data = {nullptr, 0, arp.data(), static_cast<ULONG>(arp.size())};
    IDSEventCreate(0, nullptr, &context, kIdsEventArpSpoof, kIdsActionReport, &arp_data);
    // Each pair as one packet's events.
    IDSEventsQueue(&context.events, context.event_types);
  }
  IDSCleanupAndUnblock(nullptr);
  const std::vector<Report> ddos = reports(u"N_IPS_DDoS");
  ASSERT_EQ(ddos.size(), 2u);
  ASSERT_EQ(ddos[1].text.size(), 13u + 2 * sizeof(NetAddr)) << "the two attackers after the one reported at once";
  EXPECT_EQ(read_le32(ddos[1].text.data() + 8), 1u);
  EXPECT_EQ(ddos[1].text[13], 11);
  EXPECT_EQ(ddos[1].binary.size(), 55u);
  const std::vector<Report> arp = reports(u"N_IPS_ARPSpoof");
  ASSERT_EQ(arp.size(), 2u);
  ASSERT_EQ(arp[1].text.size(), 13u + 2 * 6) << "only the source MACs differ";
  EXPECT_EQ(read_le32(arp[1].text.data() + 8), 2u);
  EXPECT_EQ(arp[1].text[13 + 5], 0x21);
  EXPECT_EQ(arp[1].text[13 + 6 + 5], 0x22);
}

}  // namespace
