// The store's own records: ConfigInformation and the CurrentServerPolicy with its IDSConfig, the
// copies a snapshot keeps of them and the flags they decide.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config_store_internal.h"
#include "config_test_support.h"
#include "km/control/pool.h"
#include "sd87/record_layout.h"
#include "testing/sd87/faults.h"

namespace {

using config_testing::Bytes;
using config_testing::ConfigInformationRecord;
using config_testing::ConfigTest;
using config_testing::ContainerBuilder;
using config_testing::CurrentServerPolicyRecord;
using config_testing::HeldCfg;
using config_testing::IDSConfigRecord;
using config_testing::le32;
using sd87_testing::RecordFault;

// These are all the flags apply_ids_config can set. Tests mask with this so that the snapshot's
// other flags do not matter.
constexpr ULONG kAllIDSFlags =
    AUTHMODCFG_FLAG_CONNECTION_IDS | AUTHMODCFG_FLAG_INTRUSION_DETECTION | AUTHMODCFG_FLAG_SIGNATURE_DETECTION;

// The size the pool knows for a block the store handed out.
size_t block_size(const void* block) {
  // A block the pool does not know gives 0, which no expected size matches.
  const auto info = km::control::pool_block_info(block);
  return info ? info->size : 0;
}

class ConfigRecordsTest : public ConfigTest {
 protected:
  // Loads a blob holding only this server policy.
  void load_policy(const CurrentServerPolicyRecord& policy) {
    // The blob holds only this record, so the snapshot's server policy and IDSConfig come from it
    // alone.
    ASSERT_EQ(load(ContainerBuilder().add(policy).build()), STATUS_SUCCESS);
  }
};

TEST_F(ConfigRecordsTest, AServerPolicyWithoutIDSConfigGetsTheDefaultOne) {
  // No IDSConfig reference is set, so chosen_ids_config takes the defaults. Offset 17 is the audit
  // writer period.
  load_policy(CurrentServerPolicyRecord().audit_writer_period(900));
  HeldCfg cfg;
  EXPECT_EQ(le32(cfg.server_policy() + 17), 900u);
  // The defaults have an empty variable part, so their copy has the fixed size and no exclusion
  // entries, and they set none of the three flags.
  EXPECT_EQ(cfg->ids_config_size, kIDSConfigFixedSize);
  EXPECT_TRUE(std::equal(kDefaultIDSConfig.begin(), kDefaultIDSConfig.end(), cfg.ids_config()));
  EXPECT_EQ(cfg->flags & kAllIDSFlags, 0u);
  EXPECT_EQ(cfg->ids_exclusion_entries, nullptr);
  EXPECT_EQ(cfg->ids_exclusion_count, 0u);
}

TEST_F(ConfigRecordsTest, TheFixedPartCopyHasNoVariablePart) {
  // 45 bytes of internal addresses give the record a variable part that the fixed copy must leave
  // out.
  const Bytes addresses(45, 0x11);
  const CurrentServerPolicyRecord policy =
      CurrentServerPolicyRecord().policy_mode(3).internal_addresses(addresses).IDSConfig(IDSConfigRecord());
  load_policy(policy);
  const Bytes record = policy.build();
  HeldCfg cfg;
  // The fixed copy matches the record up to the variable-part length field, and that field is
  // rewritten to 0.
  EXPECT_TRUE(std::equal(record.begin(), record.begin() + kServerPolicyVarLengthOffset, cfg->server_policy_fixed));
  EXPECT_EQ(le32(cfg->server_policy_fixed + kServerPolicyVarLengthOffset), 0u);
  EXPECT_EQ(cfg->server_policy_fixed[204], record[204]) << "the first byte of the variable part comes along";
  // The whole-record copy is the record itself.
  ASSERT_EQ(cfg->server_policy_size, record.size());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), cfg.server_policy()));
}

TEST_F(ConfigRecordsTest, CopiesAreSizedFromTheVariablePartNotFromTheirReferences) {
  // Four references to one 1000-byte item: their lengths add up to 4000, the record holds 1000.
  CurrentServerPolicyRecord policy;
  policy.internal_addresses(Bytes(1000, 0x22));
  for (ULONG ref : {71u, 176u, 192u}) policy.set_blob_ref(ref, {1000, 0});
  IDSConfigRecord ids;
  ids.exclusion_entries(Bytes(150, 0x33));
  for (ULONG ref : {76u, 19u, 27u, 193u, 139u, 160u, 168u, 212u}) ids.set_blob_ref(ref, {150, 0});
  policy.IDSConfig(ids);
  load_policy(policy);

  HeldCfg cfg;
  // copy_record sizes from the variable-part length: the IDSConfig's offset, its 4-byte length and
  // its 150 bytes. The policy adds its own offset, length field and 1000 bytes, and it holds the
  // nested IDSConfig too.
  const uint64_t ids_size = kIDSConfigVarLengthOffset + 4 + 150;
  EXPECT_EQ(cfg->server_policy_size, kServerPolicyVarLengthOffset + 4 + 1000 + ids_size);
  // The pool block is exactly the copy's size, so nothing beyond the variable part was allocated.
  EXPECT_EQ(block_size(cfg.server_policy()), cfg->server_policy_size);
  EXPECT_EQ(cfg->ids_config_size, ids_size);
  EXPECT_EQ(block_size(cfg.ids_config()), ids_size);
}

TEST_F(ConfigRecordsTest, APolicyPaddedBeyondItsVariablePartIsCopiedWithoutThePadding) {
  Bytes record = CurrentServerPolicyRecord().build();
  record.resize(record.size() + 64, 0xEE);
  // The record is 64 bytes longer than its variable part and still loads. copy_record takes the
  // larger of offset + 4 + 0 and the layout minimum, which here is the minimum.
  ASSERT_EQ(load(ContainerBuilder().add(AUTHMODCFG_CURRENT_SERVER_POLICY, record).build()), STATUS_SUCCESS);
  HeldCfg cfg;
  EXPECT_EQ(cfg->server_policy_size, kServerPolicyFixedSize)
      << "V is 0: the fixed part and the one byte the layout requires";
}

TEST_F(ConfigRecordsTest, AConfigInformationIsCopiedWithItsVariablePart) {
  ConfigInformationRecord info;
  // A blob and a two-element array fill the variable part, so the copy must carry it whole; the
  // active features are then read from the copy.
  info.active_features(0xABCD).blob(0, Bytes(10, 1)).array(28, {Bytes(4, 2), Bytes(6, 3)});
  const Bytes record = info.build();
  ASSERT_EQ(load(ContainerBuilder().add(AUTHMODCFG_CONFIG_INFORMATION, record).build()), STATUS_SUCCESS);
  HeldCfg cfg;
  ASSERT_EQ(cfg->config_information_size, record.size());
  EXPECT_TRUE(std::equal(record.begin(), record.end(), cfg->config_information));
  EXPECT_EQ(Config_Get_Active_Features(cfg.get()), 0xABCDu);
}

TEST_F(ConfigRecordsTest, AShortConfigInformationIsKeptAtItsMinimumSize) {
  // The record sets only the active features, so the larger-of rule in copy_record keeps its copy
  // at the layout minimum.
  ASSERT_EQ(load(ContainerBuilder().add(ConfigInformationRecord().active_features(3)).build()), STATUS_SUCCESS);
  HeldCfg cfg;
  EXPECT_EQ(cfg->config_information_size, kConfigInformationMinSize);
}

// ---- The IDSConfig's flags

struct IDSConfigCase {
  // Each row gives the IDSConfig fields apply_ids_config reads, the snapshot flags it must
  // produce, and whether bit 0 of byte 1 stays set in the copy.
  const char* why;
  bool intrusion_detection;
  uint32_t detectors;
  uint8_t ip_list_group;
  bool signature_detection;
  ULONG flags;                     // of the snapshot
  bool intrusion_detection_after;  // in the copy
};

// Detection counts only with a nonzero detector mask or with bit 0 of the IP-list group byte. The
// row with 6 has bits 1 and 2 but not bit 0, so detection is switched off and no flag is set.
const IDSConfigCase kIDSConfigCases[] = {
    {"everything off", false, 0, 0, false, 0, false},
    {"detection on with nothing to detect with is switched off", true, 0, 0, false, 0, false},
    {"detection on with detectors", true, 4, 0, false, 0x60, true},
    {"detection on with the IP-list group", true, 0, 1, false, 0x60, true},
    {"the IP-list group's other bits do not count", true, 0, 6, false, 0, false},
    {"signature detection alone", false, 0, 0, true, 0xA0, false},
    {"both", true, 1, 1, true, 0xE0, true},
    {"signature detection with detection that has nothing to detect with", true, 0, 0, true, 0xA0, false},
};

class ConfigIDSConfigTest : public ConfigRecordsTest, public testing::WithParamInterface<IDSConfigCase> {};

TEST_P(ConfigIDSConfigTest, DecidesTheSnapshotFlags) {
  const IDSConfigCase& c = GetParam();
  SCOPED_TRACE(c.why);
  load_policy(CurrentServerPolicyRecord().IDSConfig(IDSConfigRecord()
                                                        .intrusion_detection_on(c.intrusion_detection)
                                                        .detector_enable_bits(c.detectors)
                                                        .ip_list_group_flags(c.ip_list_group)
                                                        .signature_intrusion_detection_on(c.signature_detection)));
  HeldCfg cfg;
  EXPECT_EQ(cfg->flags, c.flags);
  // Byte 1 bit 0 is the intrusion-detection switch that apply_ids_config clears in the copy when
  // nothing can detect.
  EXPECT_EQ((cfg.ids_config()[1] & 1) != 0, c.intrusion_detection_after);
}

INSTANTIATE_TEST_SUITE_P(Config, ConfigIDSConfigTest, testing::ValuesIn(kIDSConfigCases));

TEST_F(ConfigRecordsTest, FlagsOfAnEarlierServerPolicyStay) {
  ASSERT_EQ(
      load(ContainerBuilder()
               .add(CurrentServerPolicyRecord().IDSConfig(IDSConfigRecord().signature_intrusion_detection_on(true)))
               .add(CurrentServerPolicyRecord())
               .build()),
      STATUS_SUCCESS);
  HeldCfg cfg;
  // Other loaders set the same bits, so a later record only adds to them.
  EXPECT_EQ(cfg->flags, AUTHMODCFG_FLAG_SIGNATURE_DETECTION | AUTHMODCFG_FLAG_CONNECTION_IDS);
  // The IDSConfig copy itself is replaced by the second policy's default one.
  EXPECT_TRUE(std::equal(kDefaultIDSConfig.begin(), kDefaultIDSConfig.end(), cfg.ids_config()));
}

TEST_F(ConfigRecordsTest, TheExclusionEntriesPointIntoTheIDSConfigCopy) {
  // 52 bytes: integer division by the 15-byte entry gives 3 entries, and the remaining 7 bytes are
  // dropped.
  Bytes entries(15 * 3 + 7);
  for (size_t n = 0; n < entries.size(); ++n) entries[n] = static_cast<uint8_t>(n);
  load_policy(CurrentServerPolicyRecord().IDSConfig(IDSConfigRecord().exclusion_entries(entries)));
  HeldCfg cfg;
  EXPECT_EQ(cfg->ids_exclusion_count, 3u) << "the 7 bytes after the third entry make no entry";
  ASSERT_NE(cfg->ids_exclusion_entries, nullptr);
  // The pointer lies inside the snapshot's IDSConfig copy, not in the loaded blob, so it lives as
  // long as the snapshot.
  EXPECT_GE(cfg->ids_exclusion_entries, cfg.ids_config());
  EXPECT_LE(cfg->ids_exclusion_entries + entries.size(), cfg.ids_config() + cfg->ids_config_size);
  EXPECT_TRUE(std::equal(entries.begin(), entries.end(), cfg->ids_exclusion_entries));
}

// ---- A malformed IDSConfig

class ConfigBadIDSConfigTest : public ConfigRecordsTest, public testing::WithParamInterface<RecordFault> {};

TEST_P(ConfigBadIDSConfigTest, FallsBackToTheDefaultsWithAWarning) {
  IDSConfigRecord ids;
  // The broken IDSConfig turns signature detection on and carries exclusion entries, so the checks
  // below show that none of it reaches the snapshot.
  ids.signature_intrusion_detection_on(true).exclusion_entries(Bytes(30, 9));
  ids.array(117, {Bytes(3, 1)});
  // Only the nested IDSConfig is broken. The outer policy still validates, which is why its UDP
  // lifetime of 31 is kept.
  load_policy(sd87_testing::with_broken_nested(CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(31),
                                               CURRENT_SERVER_POLICY_IDS_CONFIG_REF, ids, GetParam()));
  EXPECT_EQ(lines_at("warn"),
            (std::vector<std::string>{"Invalid IDSConfig in CurrentServerPolicy => default IDSConfig is used"}));
  HeldCfg cfg;
  EXPECT_EQ(le32(cfg.server_policy() + 5), 31u) << "the server policy itself is kept";
  EXPECT_TRUE(std::equal(kDefaultIDSConfig.begin(), kDefaultIDSConfig.end(), cfg.ids_config()));
  EXPECT_EQ(cfg->ids_config_size, kIDSConfigFixedSize);
  EXPECT_EQ(cfg->flags & kAllIDSFlags, 0u);
  EXPECT_EQ(cfg->ids_exclusion_entries, nullptr);
}

// Each value breaks the nested record in a different way, and every one must fall back to the
// defaults in the same way.
INSTANTIATE_TEST_SUITE_P(Config, ConfigBadIDSConfigTest,
                         testing::Values(RecordFault::BelowMinimumSize, RecordFault::VariableLengthBeyondRecord,
                                         RecordFault::VariableLengthAtLimit, RecordFault::ReferenceBeyondEnd,
                                         RecordFault::ReferenceOffsetWraps, RecordFault::ArrayCountCannotFit,
                                         RecordFault::ArrayElementBeyondEnd));

}  // namespace
