// The defaults of the current server policy and of its IDSConfig, as a running Corbel hands them
// out through its exports before any configuration is loaded. This is the one place the values
// are written down for a test, from the records' description; other tests compare with the code's
// default blocks.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "config_test_support.h"
#include "sd87/record_layout.h"

namespace {

using config_testing::ConfigTest;
using config_testing::HeldCfg;

// A field that is not 0 by default: `width` bytes at `offset`, little-endian. Every byte that no
// row names is 0: the references are empty and the variable-part length is 0.
struct FieldDefault {
  const char* field;  // what it holds, with its unit
  ULONG offset;
  ULONG width;
  uint64_t value;
};

const FieldDefault kServerPolicyDefaults[] = {
    {"u32 at 1", 1, 4, 4},
    {"UDPVirtualConnectionLifeTime, ms", 5, 4, 15000},
    {"audit: most records held", 9, 4, 10000},
    {"audit: repeat window, ms", 13, 4, 10000},
    {"audit: writer period, ms", 17, 4, 3000},
    {"u32 at 21", 21, 4, 40},
    {"u32 at 25", 25, 4, 4},
    {"u32 at 29", 29, 4, 7200000},
    {"u32 at 33", 33, 4, 255},
    {"SMB client locking: owner idle time, ms", 37, 4, 30000},
    {"SMB client locking: context and name lifetime, ms", 41, 4, 300000},
    {"SMB client locking: lock renewal time, ms", 45, 4, 30000},
    {"u32 at 49", 49, 4, 300},
    {"u64 at 53", 53, 8, 3600},
    {"read by the access checks' policy mode", 86, 4, 1},
    {"u32 at 90", 90, 4, 300},
    {"u32 at 94", 94, 4, 70},
    {"u32 at 98", 98, 4, 60},
    {"u32 at 102", 102, 4, 3},
    {"u32 at 106", 106, 4, 1},
    {"learning-mode flags: bit 3 alone, learning mode off", 126, 1, 8},
    {"settings group: u8 at 0", 143, 1, 12},
    {"settings group: u32 at 2", 145, 4, 2000},
    {"settings group: u32 at 6", 149, 4, 10},
    {"settings group: u32 at 10", 153, 4, 100},
    {"second settings group: u8 at 0", 157, 1, 12},
    {"second settings group: u32 at 2", 159, 4, 2000},
    {"second settings group: u32 at 6", 163, 4, 10},
    {"second settings group: u32 at 10", 167, 4, 100},
    {"u32 at 172", 172, 4, 0x1000000},
};

const FieldDefault kIDSConfigDefaults[] = {
    {"flag bits", 0, 1, 1},
    {"enabled action mask: all four actions", 6, 4, 15},
    {"host block duration, ms", 10, 4, 300000},
    {"IP-list group flags: off", 14, 1, 14},
    {"IP-list group actions", 15, 4, 5},
    {"port-scan window, ms", 35, 4, 60000},
    {"port-scan threshold, local ports", 39, 4, 200},
    {"port-scan actions", 43, 4, 3},
    {"DDoS threshold, remote hosts", 47, 4, 1000},
    {"DDoS report flags", 51, 1, 2},
    {"DDoS actions", 52, 4, 1},
    {"DoS window, ms", 56, 4, 60000},
    {"DoS actions", 60, 4, 9},
    {"DoS threshold, packets", 64, 4, 524288},
    {"DoS threshold, bytes", 68, 8, 786432000},
    {"ARP request lifetime, ms", 84, 4, 1500},
    {"ARP spoofing actions", 88, 4, 5},
    {"unsolicited ARP reply: verify and block", 92, 1, 3},
    {"half-open connection lifetime, ms", 93, 4, 10000},
    {"SYN-flood threshold, half-open connections", 97, 4, 5},
    {"SYN-flood actions", 101, 4, 5},
    {"invalid packet format actions", 105, 4, 1},
    {"second IP-list group flags: off", 134, 1, 14},
    {"second IP-list group actions", 135, 4, 5},
    {"URL-list flags: off, both lists", 155, 1, 6},
    {"URL-list actions", 156, 4, 5},
    {"HTTP response inspection limit, bytes: none", 177, 8, ~uint64_t{0}},
    {"HTTP request inspection limit, bytes: none", 185, 8, ~uint64_t{0}},
    {"packet signatures on", 202, 1, 1},
    {"packet-signature actions: audit and block", 203, 4, 5},
    {"telemetry bases: off, addresses and DNS names", 207, 1, 6},
    {"telemetry actions", 208, 4, 4},
};

uint64_t field_at(const UCHAR* record, const FieldDefault& field) {
  uint64_t value = 0;
  for (ULONG n = 0; n < field.width; ++n) value |= uint64_t{record[field.offset + n]} << (8 * n);
  return value;
}

std::vector<UCHAR> zeros_with(size_t size, std::span<const FieldDefault> fields) {
  std::vector<UCHAR> block(size);
  for (const FieldDefault& field : fields) {
    for (ULONG n = 0; n < field.width; ++n) block[field.offset + n] = static_cast<UCHAR>(field.value >> (8 * n));
  }
  return block;
}

// Byte by byte, so that a stray byte names its offset.
void expect_bytes(const UCHAR* bytes, const std::vector<UCHAR>& expected, const char* what) {
  for (size_t offset = 0; offset < expected.size(); ++offset) {
    EXPECT_EQ(int{bytes[offset]}, int{expected[offset]}) << what << ", byte " << offset;
  }
}

// The record handed out is a well-formed record of its layout, each field holds its default and
// every other byte is 0.
void expect_defaults(const UCHAR* record, ULONG64 size, const RecordLayout& layout,
                     std::span<const FieldDefault> fields) {
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(size, layout.minimum_size) << "a fixed part and the one byte of variable part the layout asks for";
  EXPECT_TRUE(RecordLayout_Validate(record, size, &layout));
  for (const FieldDefault& field : fields) EXPECT_EQ(field_at(record, field), field.value) << field.field;
  expect_bytes(record, zeros_with(size, fields), "the record");
}

// Corbel running without a configuration: the start-up snapshot is active.
using ConfigDefaultsTest = ConfigTest;

TEST_F(ConfigDefaultsTest, TheCurrentServerPolicy) {
  HeldCfg cfg;
  expect_defaults(cfg.server_policy(), cfg->server_policy_size, kLayoutCurrentServerPolicy, kServerPolicyDefaults);
  expect_bytes(cfg->server_policy_fixed, zeros_with(kServerPolicyFixedSize, kServerPolicyDefaults),
               "the fixed-part copy");
}

TEST_F(ConfigDefaultsTest, TheIDSConfig) {
  HeldCfg cfg;
  expect_defaults(cfg.ids_config(), cfg->ids_config_size, kLayoutIDSConfig, kIDSConfigDefaults);
  EXPECT_EQ(cfg->ids_exclusion_entries, nullptr) << "no exclusion entries";
}

}  // namespace
