// The authentication-rule and server-policy builders: where each setter writes, what the layouts
// say of the records, and the misuse they refuse.

#include "sd87/auth_rule_writer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/bytes.h"
#include "testing/sd87/net_addr.h"

// A namespace of its own: the tests build as one unit with the other sd87 tests.
namespace auth_rule_writer_test {
namespace {

using namespace sd87::writer;
using sd87_testing::ConditionBuilder;

// Does no bounds check; offset + length must stay within bytes.
Bytes slice(const Bytes& bytes, size_t offset, size_t length) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.begin() + static_cast<ptrdiff_t>(offset + length));
}

TEST(AuthRuleWriter, SettersWriteTheirFieldsAndTheRecordPassesItsLayout) {
  const NetAddrCondition lan = ConditionBuilder::masked("10.0.0.0", "255.0.0.0").ports(445, 445);
  // Sixteen bytes and a 16-bit value, checked below at kFirstBlock and kFirstBlock + 16.
  const AuthBlock block = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0xBEEF};
  const Bytes record = AuthRuleRecord()
                           .service(u"NDIS_Auth")
                           .object_names(u"a|b")
                           .second(lan)
                           .required(1)
                           .first_block(block)
                           .flags(0x19)
                           .build();
  ASSERT_TRUE(RecordLayout_Validate(record.data(), record.size(), &kLayoutAuthRule));
  // "NDIS_Auth" is 9 units, so 18 bytes; the other 14 bytes of the 32-byte field must be zero.
  EXPECT_EQ(slice(record, auth_rule::kService, 18), utf16(u"NDIS_Auth", false));
  EXPECT_EQ(slice(record, auth_rule::kService + 18, 14), Bytes(14, 0)) << "zero-padded";
  // The condition is stored as its 45 raw bytes.
  EXPECT_EQ(slice(record, auth_rule::kSecond, 45), stored_bytes(lan));
  EXPECT_EQ(record[auth_rule::kRequired], 1);
  EXPECT_EQ(record[auth_rule::kFirstBlockPresent], 1);
  EXPECT_EQ(slice(record, auth_rule::kFirstBlock, 16), Bytes(block.bytes.begin(), block.bytes.end()));
  EXPECT_EQ(read_le16(record.data() + auth_rule::kFirstBlock + 16), 0xBEEF);
  // Only the first block was set, so the second block's presence byte stays 0.
  EXPECT_EQ(record[auth_rule::kSecondBlockPresent], 0);
  EXPECT_EQ(read_le32(record.data() + auth_rule::kFlags), 0x19u);
  // The patterns, terminated, are the whole variable part.
  EXPECT_EQ(read_le32(record.data() + kLayoutAuthRule.var_length_offset), 8u);
}

// The 0xAA checks skip bytes 12 to 19 of the 49. The packet value is checked apart at
// kPacketValue, and the variable data follows its 4-byte length.
TEST(AuthRuleWriter, ServerPolicySettersAndTheirLayout) {
  const Bytes data = {9, 8, 7};
  const Bytes record = ServerAuthPolicyRecord()
                           .policy_data(Bytes(49, 0xAA))
                           .packet_value(0x0102030405060708)
                           .server(ConditionBuilder::exact("10.0.0.1"))
                           .current(1)
                           .variable_data(data)
                           .build();
  ASSERT_TRUE(RecordLayout_Validate(record.data(), record.size(), &kLayoutServerAuthPolicy));
  EXPECT_EQ(slice(record, 0, 12), Bytes(12, 0xAA));
  EXPECT_EQ(read_le64(record.data() + server_auth_policy::kPacketValue), 0x0102030405060708u);
  EXPECT_EQ(slice(record, 20, 29), Bytes(29, 0xAA));
  EXPECT_EQ(record[server_auth_policy::kCurrent], 1);
  EXPECT_EQ(slice(record, kLayoutServerAuthPolicy.var_length_offset + 4, 3), data);

  // Shorter policy data clears the rest of the 49 bytes.
  const Bytes shorter = ServerAuthPolicyRecord().policy_data(Bytes(49, 0xAA)).policy_data(Bytes{1}).build();
  Bytes expected(49, 0);
  expected[0] = 1;
  EXPECT_EQ(slice(shorter, 0, 49), expected);
}

// Sixteen units fit the service field and seventeen do not; policy data is refused past 49 bytes.
TEST(AuthRuleWriter, RefusesWhatTheFieldsCannotHold) {
  EXPECT_NO_THROW(AuthRuleRecord().service(u"ABCDEFGHIJKLMNOP"));
  EXPECT_THROW(AuthRuleRecord().service(u"ABCDEFGHIJKLMNOPQ"), std::length_error);
  EXPECT_THROW(ServerAuthPolicyRecord().policy_data(Bytes(50, 0)), std::length_error);
}

}  // namespace
}  // namespace auth_rule_writer_test
