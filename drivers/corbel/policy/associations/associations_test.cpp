// Adding, looking up and removing associations: the address lists, the search's preferences, the
// forms of the look-ups, cookies, enumeration and the removals.
#include <gtest/gtest.h>

#include "associations_test_support.h"

namespace associations_testing {
namespace {

TEST_F(AssociationsTest, AnAddedAssociationIsFoundByItsAddressPair) {
  ASSERT_EQ(add(pair_record().build()), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 1);
  const Found found = lookup(ipv4(kHostA, 49152, kTcp), ipv4(kHostB, 80, kTcp));
  EXPECT_EQ(found.status, STATUS_SUCCESS);
  EXPECT_EQ(found.result, kSaLookupFound);
  EXPECT_EQ(found.cookie, 1u);
  EXPECT_EQ(Config_Association_Clear(), STATUS_SUCCESS);
  EXPECT_EQ(entries(), 0);
}

TEST_F(AssociationsTest, AStoredIdentificationIsConsumedOnce) {
  ASSERT_EQ(add(pair_record().build()), STATUS_SUCCESS);
  const NetAddr local = ipv4(kHostA, 49152, kTcp);
  const NetAddr remote = ipv4(kHostB, 80, kTcp);
  ASSERT_EQ(Config_Association_StorePacketsID(0, kInbound, &local, &remote, 10, 12), STATUS_SUCCESS);
  const USHORT id = 11;
  EXPECT_EQ(lookup(ipv4(kHostA, 49152, kTcp), ipv4(kHostB, 80, kTcp), 0, &id).result, kSaLookupFoundPacketId);
  EXPECT_EQ(lookup(ipv4(kHostA, 49152, kTcp), ipv4(kHostB, 80, kTcp), 0, &id).result, kSaLookupFound);
  Config_Association_Clear();
}

}  // namespace
}  // namespace associations_testing
