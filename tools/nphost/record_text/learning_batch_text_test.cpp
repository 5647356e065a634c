// Learning-mode batches read back into nphost's lines, on batches built by hand: the records in
// order with both families and both process slots, and counts the bytes do not hold.

#include "record_text/learning_batch_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corbel/kmtoum.h"
#include "corbel/learning_mode.h"
#include "records/associations.h"

namespace {

using association_records::ipv4_endpoint;
using association_records::ipv6_endpoint;

// The message as Corbel builds it: head, `count`, then the records.
std::vector<UCHAR> batch(ULONG count, const std::vector<LearningModeMessage>& records) {
  std::vector<UCHAR> bytes(sizeof(KmToUmMessageHeader) + sizeof(ULONG) + records.size() * sizeof(LearningModeMessage));
  KmToUmMessageHeader head = {};
  head.size = static_cast<ULONG>(bytes.size());
  head.type = KMTOUM_MSG_LEARNING_MODE;
  std::memcpy(bytes.data(), &head, sizeof head);
  std::memcpy(bytes.data() + sizeof head, &count, sizeof count);
  for (size_t n = 0; n < records.size(); ++n) {
    std::memcpy(bytes.data() + sizeof head + sizeof count + n * sizeof(LearningModeMessage), &records[n],
                sizeof(LearningModeMessage));
  }
  return bytes;
}

std::vector<LearningModeMessage> two_records() {
  LearningModeMessage outbound = {};
  outbound.version = 1;
  outbound.remote = ipv4_endpoint(0xC0000214, 443, kIpProtocolTcp);  // 192.0.2.20
  outbound.local = ipv4_endpoint(0x0A000005, 49162, kIpProtocolTcp);
  outbound.source = {kLearningModeProcessPresent, 2204, 14};
  outbound.flags = 0x29;
  LearningModeMessage inbound = {};
  inbound.direction = 1;
  inbound.remote = ipv6_endpoint(0x09, 4000, kIpProtocolUdp);
  inbound.local = ipv6_endpoint(0x05, 514, kIpProtocolUdp);
  inbound.source = {0, 77, 0};  // without its flag the slot is not read
  inbound.destination = {kLearningModeProcessPresent, 2208, 0};
  return {outbound, inbound};
}

TEST(LearningBatchTextTest, RecordsInBatchOrder) {
  const std::vector<UCHAR> bytes = batch(2, two_records());
  EXPECT_EQ(nphost::learning_batch_lines(bytes.data(), bytes.size()),
            (std::vector<std::string>{
                "2 message(s) in 210 byte(s)",
                "#1: version 1, direction 0, remote 192.0.2.20 tcp 443, local 10.0.0.5 tcp 49162, source PID 2204 "
                "(unique 14), destination none, flags 0x29",
                "#2: version 0, direction 1, remote 2001::9 udp 4000, local 2001::5 udp 514, source none, "
                "destination PID 2208 (unique 0), flags 0x00",
            }));
}

// A count the bytes do not hold: only the whole records there are read, and the first line says so.
TEST(LearningBatchTextTest, CountsTheBytesDoNotHold) {
  const struct {
    ULONG count;
    size_t cut;  // bytes taken off the end
    std::string first;
    size_t records;
  } cases[] = {
      {3, 0, "3 message(s) in 210 byte(s), which hold 2 whole record(s)", 2},
      {1, 0, "1 message(s) in 210 byte(s), which hold 2 whole record(s)", 1},
      {2, 1, "2 message(s) in 209 byte(s), which hold 1 whole record(s)", 1},
      {0xFFFFFFFF, 93, "4294967295 message(s) in 117 byte(s), which hold 1 whole record(s)", 1},
      {0, 186, "0 message(s) in 24 byte(s)", 0},
  };
  for (const auto& c : cases) {
    const std::vector<UCHAR> bytes = batch(c.count, two_records());
    const std::vector<std::string> lines = nphost::learning_batch_lines(bytes.data(), bytes.size() - c.cut);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first);
    EXPECT_EQ(lines.size(), 1 + c.records) << c.first;
  }
}

TEST(LearningBatchTextTest, AMessageShorterThanTheHead) {
  const std::vector<UCHAR> bytes(23);
  EXPECT_EQ(nphost::learning_batch_lines(bytes.data(), bytes.size()),
            std::vector<std::string>{"23 byte(s), shorter than a batch's head (24)"});
}

}  // namespace
