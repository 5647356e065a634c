// The defaults of the server policy and of its IDSConfig.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "sd87/record_layout.h"
#include "sd87/server_policy_defaults.h"
#include "sd87/writer.h"

namespace {

// Reads `width` bytes from `offset` as a little-endian unsigned value, byte n shifted by 8n. For
// example, bytes 0x98 and 0x3A at offset 5 with width 2 give 0x3A98, which is 15000. The caller
// keeps the span inside the block and the width at most 8.
uint64_t field(const UCHAR* block, ULONG offset, ULONG width) {
  uint64_t value = 0;
  for (ULONG n = 0; n < width; ++n) value |= uint64_t{block[offset + n]} << (8 * n);
  return value;
}

// One expectation: a labelled span of a default record (offset and width in bytes) and the value
// it must decode to. `what` is streamed into the failure message.
struct Field {
  const char* what;
  ULONG offset, width;
  uint64_t value;
};

// The fields whose owners depend on their defaults.
const Field kServerPolicyFields[] = {
    {"flag bits read by connection tracking", 0, 1, 0},
    {"UDPVirtualConnectionLifeTime, ms", 5, 4, 15000},
    {"audit: held records", 9, 4, 10000},
    {"audit: repeat window, ms", 13, 4, 10000},
    {"audit: writer period, ms", 17, 4, 3000},
    {"SMB client locking: owner idle time, ms", 37, 4, 30000},
    {"SMB client locking: context lifetime, ms", 41, 4, 300000},
    {"SMB client locking: lock renewal, ms", 45, 4, 30000},
    {"u64 at 53", 53, 8, 3600},
    {"internal address list: empty", 63, 8, 0},
    {"policy mode", 82, 4, 0},
    {"read by the access checks' policy mode", 86, 4, 1},
    {"learning-mode flags: learning mode off", 126, 1, 8},
    {"learning-mode end time", 135, 8, 0},
    {"first settings group", 143, 1, 12},
    {"second settings group", 157, 1, 12},
    {"second settings group, last word", 167, 4, 100},
    {"u32 at 172", 172, 4, 0x1000000},
    {"IDSConfig reference: empty", 184, 8, 0},
    {"variable-part length", 200, 4, 0},
};

// Same shape as the server-policy table. ~uint64_t{0} expects all eight bytes of the span to be
// 0xFF.
const Field kIDSConfigFields[] = {
    {"flag bits", 0, 1, 1},
    {"intrusion detection off", 1, 1, 0},
    {"enabled action mask", 6, 4, 15},
    {"IP-list group flags", 14, 1, 14},
    {"u64 at 68", 68, 8, 786432000},
    {"exclusion entries: empty", 109, 8, 0},
    {"signature detection off", 129, 1, 0},
    {"URL-list flags", 155, 1, 6},
    {"URL-list actions", 156, 4, 5},
    {"u64 at 177", 177, 8, ~uint64_t{0}},
    {"u64 at 185", 185, 8, ~uint64_t{0}},
    {"packet signatures on", 202, 1, 1},
    {"packet-signature action word", 203, 4, 5},
    {"telemetry bases", 207, 1, 6},
    {"variable-part length", 220, 4, 0},
};

// Checks only the listed spans of kDefaultServerPolicy. Bytes outside them are covered by the
// writer comparison below.
TEST(ConfigDefaultsTest, ServerPolicyFieldsHaveTheirDefaults) {
  for (const Field& f : kServerPolicyFields) {
    // A mismatch reports the field's label, so the failing default is named without counting
    // offsets.
    EXPECT_EQ(field(kDefaultServerPolicy.data(), f.offset, f.width), f.value) << f.what;
  }
}

TEST(ConfigDefaultsTest, IDSConfigFieldsHaveTheirDefaults) {
  for (const Field& f : kIDSConfigFields) {
    EXPECT_EQ(field(kDefaultIDSConfig.data(), f.offset, f.width), f.value) << f.what;
  }
}

// The test writer keeps its own table of the same defaults, for the blobs it writes: the two must
// agree byte for byte.
TEST(ConfigDefaultsTest, AgreeWithWhatTheWriterTakesForDefaults) {
  // A writer record with no setters called, so only the writer's own defaults decide these bytes.
  const auto policy = sd87::writer::CurrentServerPolicyRecord().build();
  // ASSERT stops the test on a size mismatch. The three-iterator std::equal compares only as many
  // bytes as the built record holds.
  ASSERT_EQ(policy.size(), kServerPolicyFixedSize);
  EXPECT_TRUE(std::equal(policy.begin(), policy.end(), kDefaultServerPolicy.begin()));
  // Same check for IDSConfig: a default-built writer record against kDefaultIDSConfig.
  const auto ids = sd87::writer::IDSConfigRecord().build();
  ASSERT_EQ(ids.size(), kIDSConfigFixedSize);
  EXPECT_TRUE(std::equal(ids.begin(), ids.end(), kDefaultIDSConfig.begin()));
}

// The defaults must also pass RecordLayout_Validate against their own layouts, so their fixed
// sizes and empty references frame correctly.
TEST(ConfigDefaultsTest, AreWellFormedRecordsOfTheirLayouts) {
  EXPECT_TRUE(RecordLayout_Validate(kDefaultServerPolicy.data(), kDefaultServerPolicy.size(),
                                    &kLayoutCurrentServerPolicy));
  EXPECT_TRUE(RecordLayout_Validate(kDefaultIDSConfig.data(), kDefaultIDSConfig.size(), &kLayoutIDSConfig));
}

}  // namespace
