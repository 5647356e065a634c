#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "internet_checksum/internet_checksum.h"

namespace {

// The sum as the RFC writes it: big-endian 16-bit words, a trailing byte padded, folded at the end.
unsigned reference_sum(const unsigned char* bytes, size_t length) {
  unsigned long long sum = 0;
  for (size_t i = 0; i < length; i += 2) sum += (unsigned{bytes[i]} << 8) | (i + 1 < length ? bytes[i + 1] : 0u);
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<unsigned>(sum);
}

// A 16-bit value as the routines hand it out (memory order) read as the network reads it.
unsigned network_order(unsigned memory_order) {
  unsigned char bytes[2];
  const auto value = static_cast<unsigned short>(memory_order);
  std::memcpy(bytes, &value, sizeof bytes);
  return (unsigned{bytes[0]} << 8) | bytes[1];
}

TEST(InternetChecksumTest, TheWorkedExampleOfTheRfcSumsToDdf2) {
  const unsigned char bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const ULONG sum = InternetChecksumAdd(0, bytes, sizeof bytes);
  EXPECT_EQ(network_order(sum), 0xddf2u);
  EXPECT_EQ(network_order(InternetChecksumFinish(sum)), 0x220du);
  // The same sum over two pieces of even length.
  EXPECT_EQ(InternetChecksumAdd(InternetChecksumAdd(0, bytes, 2), bytes + 2, 6), sum);
}

// Every length from 0 to 70 at every alignment, over bytes whose words carry often: the 32-bit
// steps give the sum of the 16-bit words.
TEST(InternetChecksumTest, AgreesWithTheWordBySumOverEveryLengthAndAlignment) {
  std::vector<unsigned char> buffer(80);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(0xF7 - i * 13);
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t length = 0; length <= 70; ++length) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << ", length " << length);
      const unsigned char* bytes = buffer.data() + offset;
      EXPECT_EQ(network_order(InternetChecksumAdd(0, bytes, length)), reference_sum(bytes, length));
    }
  }
}

TEST(InternetChecksumTest, CarriesOutOfEveryWordComeBack) {
  const std::vector<unsigned char> ones(65535, 0xFF);
  EXPECT_EQ(network_order(InternetChecksumAdd(0, ones.data(), ones.size())), reference_sum(ones.data(), ones.size()));
  // A running sum above 16 bits is folded in as well: 0x1FFFF is 0x0001.
  const unsigned char word[] = {0x12, 0x34};
  EXPECT_EQ(InternetChecksumAdd(0x1FFFF, word, sizeof word), InternetChecksumAdd(0x0001, word, sizeof word));
}

// The pseudo-header counts the addresses, the protocol and the length, nothing else of the header.
TEST(InternetChecksumTest, ThePseudoHeaderHoldsTheAddressesProtocolAndLength) {
  std::vector<unsigned char> header(20, 0xEE);
  const unsigned char addresses[] = {198, 51, 100, 7, 192, 0, 2, 10};
  std::memcpy(header.data() + 12, addresses, sizeof addresses);
  const unsigned char pseudo[] = {198, 51, 100, 7, 192, 0, 2, 10, 0, 17, 0x01, 0x2C};
  EXPECT_EQ(network_order(InternetChecksumAddPseudoHeader(0, header.data(), 17, 300)), reference_sum(pseudo, 12));
}

TEST(InternetChecksumTest, FinishComplementsAndGivesZeroAs0xFFFF) {
  EXPECT_EQ(InternetChecksumFinish(0x1234), 0xEDCB);
  EXPECT_EQ(InternetChecksumFinish(0xFFFF), 0xFFFF);
  EXPECT_EQ(InternetChecksumFinish(0x2FFFD), 0xFFFF);  // folds to 0xFFFF
  EXPECT_EQ(InternetChecksumFinish(0), 0xFFFF);
}

}  // namespace
