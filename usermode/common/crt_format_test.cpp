/*
 * Checks FormatAddress against fixed texts for null, a typical address, letters only and the
 * largest value. Each case prints its reason on failure, and the 16-digit expectations assume
 * 8-byte pointers.
 */
#include "um_common/crt_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct AddressCase {
  uintptr_t address;
  const char16_t* text;
  const char* why;
};

class FormatAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(FormatAddressTest, PrintsAsTheWindowsRuntimeDoes) {
  // The address is turned back into a pointer so FormatAddress sees it just as it would see a real
  // object's address.
  EXPECT_EQ(um_common::FormatAddress(reinterpret_cast<const void*>(GetParam().address)), GetParam().text)
      << GetParam().why;
}

INSTANTIATE_TEST_SUITE_P(Addresses, FormatAddressTest,
                         ::testing::Values(AddressCase{0, u"0X0000000000000000", "null keeps all 16 digits"},
                                           AddressCase{0x7ff6a1b2c3d4, u"0X00007FF6A1B2C3D4",
                                                       "upper-case digits, leading zeros"},
                                           AddressCase{0xabcdef, u"0X0000000000ABCDEF", "letters only"},
                                           AddressCase{UINTPTR_MAX, u"0XFFFFFFFFFFFFFFFF", "every digit used"}));

}  // namespace
