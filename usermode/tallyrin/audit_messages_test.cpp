/*
 * Checks the audit message table g_auditMsgTable against the lookup map g_auditMsgMap built from
 * it. The map is expected to hold kAuditMsgCount entries, each keyed by its item's messageId and
 * pointing at the table's own item. Every table item must be reachable through the map, and a
 * fresh BuildAuditMsgMap must equal the global map. Further tests check that names are unique and
 * start with "MSG_", that each mask has a low bit set, and that chosen rows sit at fixed table
 * positions.
 */
#include "tallyrin/audit_messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace tallyrin_audit_messages_test {

TEST(AuditMessagesTest, TheLoadedMapHoldsEveryMessageUnderItsIdentifier) {
  ASSERT_EQ(g_auditMsgMap.size(), kAuditMsgCount);
  for (const auto& [id, item] : g_auditMsgMap) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->messageId, id) << std::hex << id;
  }
  for (const _SAuditMsgTableItem* item : g_auditMsgTable) {
    const auto found = g_auditMsgMap.find(item->messageId);
    ASSERT_NE(found, g_auditMsgMap.end()) << std::hex << item->messageId;
    // Comparing pointers, not contents, is what shows the map refers to the table's items rather
    // than copies of them.
    EXPECT_EQ(found->second, item) << "the map points into the table, it copies nothing";
  }
  // Building again must give the same keys and the same item pointers, so the global map matches
  // what BuildAuditMsgMap produces.
  EXPECT_EQ(BuildAuditMsgMap(), g_auditMsgMap);
}

TEST(AuditMessagesTest, IdentifiersDifferingOnlyInSeverityAreSeparateEntries) {
  // ASSERT rather than EXPECT, so a missing key stops the test before the at() calls below throw.
  // The two identifiers differ only in their top bits.
  ASSERT_EQ(g_auditMsgMap.count(0x40010101), 1u);
  ASSERT_EQ(g_auditMsgMap.count(0x00010101), 1u);
  EXPECT_EQ(std::u16string_view(g_auditMsgMap.at(0x40010101)->name), u"MSG_SYS_SERVICE_STARTED");
  EXPECT_EQ(std::u16string_view(g_auditMsgMap.at(0x00010101)->name), u"MSG_SYS_SERVICE_STARTED_LEGACY");
}

TEST(AuditMessagesTest, EveryItemIsNamedAndGrouped) {
  std::set<std::u16string_view> names;
  for (const _SAuditMsgTableItem* item : g_auditMsgTable) {
    const std::u16string_view name(item->name);
    EXPECT_TRUE(name.starts_with(u"MSG_")) << std::hex << item->messageId;
    // At least one of the mask's three lowest bits must be set for every item.
    EXPECT_NE(item->mask & 0x7, 0u) << std::hex << item->messageId;
    names.insert(name);
  }
  // The set drops repeated names, so a size equal to kAuditMsgCount means no two items share a
  // name.
  EXPECT_EQ(names.size(), kAuditMsgCount);
}

// Rows of the table at their places, the first and the last among them.
struct RowCase {
  size_t index;
  uint32_t messageId;
  const char16_t* name;
  uint32_t mask;
};

class AuditMessageRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(AuditMessageRowTest, InTheProductsOrder) {
  const RowCase& c = GetParam();
  // at() throws on an index past the table's end, which fails the case instead of reading out of
  // range.
  const _SAuditMsgTableItem* item = g_auditMsgTable.at(c.index);
  EXPECT_EQ(item->messageId, c.messageId);
  EXPECT_EQ(std::u16string_view(item->name), c.name);
  EXPECT_EQ(item->mask, c.mask);
}

INSTANTIATE_TEST_SUITE_P(Rows, AuditMessageRowTest,
                         ::testing::Values(RowCase{0, 0x40010101, u"MSG_SYS_SERVICE_STARTED", 0x6},
                                           RowCase{1, 0x00010101, u"MSG_SYS_SERVICE_STARTED_LEGACY", 0x6},
                                           RowCase{17, 0xC0010104, u"MSG_SYS_ERROR_OCCURED", 0x6},
                                           RowCase{29, 0x80010119,
                                                   u"MSG_SYS_AGENT_INFORMATION_UPDATE_PROCESSING_DELAYED", 0x6},
                                           RowCase{30, 0x40010118, u"MSG_SYS_CONNECTION_DROPPED", 0x102},
                                           RowCase{41, 0x00018130, u"MSG_SYS_SUBSYSTEM_ON_CMD", 0x706},
                                           RowCase{67, 0x410A8411, u"MSG_AC_SIG_IDS_ATTACK_DETECTED", 0x20202},
                                           RowCase{73, 0x40048417, u"MSG_AC_NET_PROMISCUOUS_MODE_TURNED_ON", 0x10202},
                                           RowCase{85, 0x00050518, u"MSG_ADM_POLICY_SETTING_CHANGED", 0x6},
                                           RowCase{86, 0x0005050D, u"MSG_ADM_PASSWORD_POLICY_CHANGED", 0x4},
                                           RowCase{93, 0x81050517, u"MSG_ADM_SUBSYSTEM_CHANGED_LOCALY", 0x50706},
                                           RowCase{98, 0x000A0A04, u"MSG_NETACTIVITY_DISCONNECT", 0x102}));

}  // namespace tallyrin_audit_messages_test
