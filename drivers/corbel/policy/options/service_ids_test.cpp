/*
 * Tests the service-ID dictionary through Config_RegisterDicServiceID and
 * Config_LookupDicServiceID, after the CorbelTest fixture has started Corbel and so registered the
 * built-in names. A registration returns an entry that stays inside the dictionary's item and
 * holds the id and a counted, zero-terminated copy of the name. A lookup never adds a name. New
 * names take ids counting up from kServiceIdFirstRegistered in the order of their first
 * registration, and the tests check that refused or failed calls take no id. The last tests
 * register from several system threads at once and at DISPATCH_LEVEL.
 */
#include "corbel/service_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/dictionary.h"
#include "common/objects.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/status.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"

namespace {

using corbel_testing::CorbelTest;

class ServiceIdTest : public CorbelTest {
 protected:
  // Expects success and returns the entry, which is nullptr if the call failed.
  static ServiceIdEntry* register_name(const std::u16string& name) {
    ServiceIdEntry* entry = nullptr;
    EXPECT_EQ(Config_RegisterDicServiceID(name.c_str(), &entry), STATUS_SUCCESS) << "registering a name";
    return entry;
  }
};

struct BuiltIn {
  const char16_t* name;
  ULONG id;
};

// The numbers rules, audit records and the drivers' checks are written against.
constexpr BuiltIn kBuiltIns[] = {
    {u"*", 0},
    {u"NDIS_Eth", 1},
    {u"NDIS_Sys", 2},
    {u"NDIS_Norm", 3},
    {u"NDIS_Auth", 4},
    {u"NDIS_IPS", 5},
    {u"NDIS_Trans", 6},
    {u"Pipes", 7},
    {u"SMBFolders", 8},
    {u"TDI&WFP", 9},
    {u"ISAKMP", 10},
    {u"CONFIG_GP", 11},
    {u"KDC&CFGSRV-UP-CHECKER", 12},
    {u"SMBClient", 13},
};

TEST_F(ServiceIdTest, TheBuiltInNamesHaveTheirFixedIdsAfterStart) {
  for (const BuiltIn& built_in : kBuiltIns) {
    const std::u16string name = built_in.name;
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    ServiceIdEntry* entry = Config_LookupDicServiceID(built_in.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, built_in.id);
    // "TDI&WFP", for example, has 7 characters: Length 14, MaximumLength 16.
    EXPECT_EQ(entry->name.Length, name.size() * 2);
    EXPECT_EQ(entry->name.MaximumLength, name.size() * 2 + 2);
    EXPECT_EQ(std::u16string(entry->name.Buffer, name.size()), name);
    EXPECT_EQ(entry->name.Buffer[name.size()], u'\0') << "the copy is zero-terminated";
    EXPECT_NE(entry->item, nullptr);
  }
}

TEST_F(ServiceIdTest, RegisteringABuiltInNameAgainGivesTheBuiltInEntry) {
  ServiceIdEntry* built_in = Config_LookupDicServiceID(u"TDI&WFP");
  ServiceIdEntry* again = register_name(u"TDI&WFP");
  // The same pointer as the lookup's, not a new entry.
  EXPECT_EQ(again, built_in);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->id, 9u);
  // "*" is registered first at start and then given id 0, which a new registration does not
  // change.
  EXPECT_EQ(register_name(u"*")->id, 0u) << "\"*\" keeps 0";
}

TEST_F(ServiceIdTest, NamesAreCaseSensitive) {
  // Differs from a built-in only in case, so it is a new name and takes a new number.
  ServiceIdEntry* lower = register_name(u"tdi&wfp");
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->id, kServiceIdFirstRegistered) << "a new name, not the built-in 9";
  EXPECT_NE(lower, Config_LookupDicServiceID(u"TDI&WFP"));
}

TEST_F(ServiceIdTest, NewNamesAreNumberedFrom14InTheOrderTheyAreFirstRegistered) {
  struct Step {
    const char16_t* name;
    ULONG id;
    const char* why;
  };
  const Step steps[] = {
      {u"HTTPProxy", 14, "the first new name"},
      {u"MailScan", 15, "the second"},
      {u"HTTPProxy", 14, "the first again keeps its number"},
      {u"Pipes", 7, "a built-in in between takes no number"},
      {u"FTP", 16, "the third new name"},
  };
  // A repeated name keeps its number and a built-in takes none, so the counter advances only for
  // HTTPProxy, MailScan and FTP: 14, 15, 16.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    ServiceIdEntry* entry = register_name(step.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->id, step.id);
    EXPECT_EQ(Config_LookupDicServiceID(step.name), entry);
  }
}

TEST_F(ServiceIdTest, ALookupOfAnUnknownNameRegistersNothing) {
  EXPECT_EQ(Config_LookupDicServiceID(u"NeverRegistered"), nullptr);
  EXPECT_EQ(Config_LookupDicServiceID(u"NeverRegistered"), nullptr) << "still unknown";
  // Both failed lookups left the counter alone, so the next new name still gets the first number.
  EXPECT_EQ(register_name(u"Other")->id, kServiceIdFirstRegistered) << "the lookup took no number";
}

TEST_F(ServiceIdTest, AnEntryLivesInItsItemAlignedForItsReaders) {
  ServiceIdEntry* entry = register_name(u"Odd");
  ASSERT_NE(entry, nullptr);
  DicEntry* item = entry->item;
  ASSERT_NE(item, nullptr);
  // "Odd" takes (3 + 1) x 2 = 8 bytes.
  EXPECT_EQ(item->key_length, 8u) << "three characters and the terminating zero";
  EXPECT_EQ(reinterpret_cast<UCHAR*>(entry->name.Buffer), DicEntryKey(item)) << "the name is the item's key";
  const auto entry_address = reinterpret_cast<std::uintptr_t>(entry);
  // The entry is rounded up to its alignment inside the value area, so it may start past
  // DicEntryValue.
  EXPECT_EQ(entry_address % alignof(ServiceIdEntry), 0u);
  EXPECT_GE(entry_address, reinterpret_cast<std::uintptr_t>(DicEntryValue(item)));
  // The register call dropped its own reference, which leaves only the list's.
  EXPECT_EQ(obj_header(item)->count, 1) << "only the dictionary holds the item";
}

TEST_F(ServiceIdTest, AnEntryThatCannotBeMadeIsRefusedAndTakesNoNumber) {
  // Long enough to come straight from the pool, under the items' own tag.
  const std::u16string long_name(3000, u'x');
  // Makes the item's allocation fail for a 3000-character name.
  km::control::fail_nth_allocation(km::pool_tag("tLwo"), 1);
  // A non-null sentinel, so the nullptr check below proves the call cleared it.
  ServiceIdEntry* entry = reinterpret_cast<ServiceIdEntry*>(this);
  EXPECT_EQ(Config_RegisterDicServiceID(long_name.c_str(), &entry), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(Config_LookupDicServiceID(long_name.c_str()), nullptr);

  ServiceIdEntry* retried = register_name(long_name);
  ASSERT_NE(retried, nullptr);
  // The failed attempt consumed no number, so the retry still gets the first one.
  EXPECT_EQ(retried->id, kServiceIdFirstRegistered);
  // 3000 characters x 2 = 6000 bytes.
  EXPECT_EQ(retried->name.Length, 6000);
}

TEST_F(ServiceIdTest, NamesThatACountedStringCannotCarryAreRefused) {
  // A name's MaximumLength (characters x 2 + 2) must fit 16 bits.
  const std::u16string longest(32766, u'n');
  ServiceIdEntry* entry = register_name(longest);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name.Length, 65532);
  EXPECT_EQ(entry->name.MaximumLength, 65534);

  // 32767 x 2 + 2 = 65536, which does not fit.
  const std::u16string too_long(32767, u'n');
  ServiceIdEntry* refused = reinterpret_cast<ServiceIdEntry*>(this);
  EXPECT_EQ(Config_RegisterDicServiceID(too_long.c_str(), &refused), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(Config_LookupDicServiceID(too_long.c_str()), nullptr);
}

TEST_F(ServiceIdTest, NullArgumentsAreRefused) {
  ServiceIdEntry* entry = reinterpret_cast<ServiceIdEntry*>(this);
  EXPECT_EQ(Config_RegisterDicServiceID(nullptr, &entry), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(Config_RegisterDicServiceID(u"Name", nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Config_LookupDicServiceID(nullptr), nullptr);
  EXPECT_EQ(register_name(u"Name")->id, kServiceIdFirstRegistered) << "the refused call registered nothing";
}

// Several threads register the same new name at once.
struct Registrar {
  // Every entry returned to this thread.
  std::vector<ServiceIdEntry*> got;
};

void register_shared_name(PVOID context) {
  auto* registrar = static_cast<Registrar*>(context);
  // Only successful calls are kept, so a failure shows up as fewer than 50.
  for (int round = 0; round < 50; ++round) {
    ServiceIdEntry* entry = nullptr;
    if (NT_SUCCESS(Config_RegisterDicServiceID(u"Shared", &entry))) registrar->got.push_back(entry);
  }
}

TEST_F(ServiceIdTest, ConcurrentRegistrationsOfANewNameShareOneEntryAndOneNumber) {
  std::vector<Registrar> registrars(4);
  // Four threads, one Registrar each, 200 registrations in all.
  common_testing::run_system_threads(register_shared_name, registrars);
  ServiceIdEntry* shared = Config_LookupDicServiceID(u"Shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->id, kServiceIdFirstRegistered);
  for (const Registrar& registrar : registrars) {
    EXPECT_EQ(registrar.got.size(), 50u);
    for (ServiceIdEntry* entry : registrar.got) EXPECT_EQ(entry, shared);
  }
  // Across the 200 registrations the counter moved only once.
  EXPECT_EQ(register_name(u"Next")->id, kServiceIdFirstRegistered + 1) << "the counter moved once";
}

TEST_F(ServiceIdTest, RegistrationWorksAtDispatchLevel) {
  KIRQL irql;
  // Registration and lookup both run at DISPATCH_LEVEL; the results are checked after the IRQL is
  // lowered.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  ServiceIdEntry* entry = nullptr;
  const NTSTATUS status = Config_RegisterDicServiceID(u"AtDispatch", &entry);
  ServiceIdEntry* looked_up = Config_LookupDicServiceID(u"AtDispatch");
  KeLowerIrql(irql);
  EXPECT_EQ(status, STATUS_SUCCESS);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->id, kServiceIdFirstRegistered);
  EXPECT_EQ(looked_up, entry);
}

}  // namespace
