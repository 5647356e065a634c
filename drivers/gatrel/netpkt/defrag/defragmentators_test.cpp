// The defragmentators' objects and lists: the settings of each direction, creation into the
// caller's slot with the list's own reference, refusals while a list is not active, destroy, the
// checker period that follows the listed check periods, and a defragmentator that outlives its
// list's clean-up.

#include "defragmentators.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/objects.h"
#include "km/control/pool.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/defrag/defragmentation.h"
#include "netpkt/netpkt_test_support.h"

namespace {

// Checker periods are kept in 100-nanosecond units, so 1000 ms times 10000 gives this value, the
// checker's period when nothing faster is listed.
constexpr LONG64 kOneSecond = 10'000'000;

// Only its address is used: as the settings' owner adapter, and as a non-null slot value the tests
// compare against.
int owner_marker;

// Settings as an adapter would fill them for one direction, with owner_marker's address as the
// owner.
DefragmentatorSettings settings_for(BOOLEAN outgoing) {
  DefragmentatorSettings settings;
  DefragmentatorSettings_Init(&owner_marker, outgoing, &settings);
  return settings;
}

// What the IPv4 and IPv6 routines share, so that every case runs on both lists.
struct Version {
  const char* name;
  // Both routines take the base record's slot, so one test body drives either version through
  // make_version's adapters.
  NTSTATUS (*create)(Defragmentator** slot, const DefragmentatorSettings* settings);
  VOID (*destroy)(Defragmentator** slot);
  DeferredActionThread* checker;
  // The module steps are kept too, so a case can close a list and open it again.
  VOID (*cleanup)();
  NTSTATUS (*initialize_early)();
  NTSTATUS (*initialize)();
};

// Create and Destroy are the typed routines, given as template arguments; each lambda moves the
// base slot into a typed local and back, because a Defragmentator** cannot be passed where a typed
// slot is expected.
template <typename Typed, auto Create, auto Destroy>
constexpr Version make_version(const char* name, DeferredActionThread* checker, VOID (*cleanup)(),
                               NTSTATUS (*initialize_early)(), NTSTATUS (*initialize)()) {
  return {name,
          [](Defragmentator** slot, const DefragmentatorSettings* settings) {
            Typed* typed = slot == nullptr ? nullptr : static_cast<Typed*>(*slot);
            // A null slot is passed on as null, so the tests reach the routine's own null check.
            NTSTATUS status = Create(slot == nullptr ? nullptr : &typed, settings);
            // The local is copied back whatever the result; on refusal it still holds the slot's
            // old value, so the slot is left as it was.
            if (slot != nullptr) *slot = typed;
            return status;
          },
          [](Defragmentator** slot) {
            Typed* typed = slot == nullptr ? nullptr : static_cast<Typed*>(*slot);
            Destroy(slot == nullptr ? nullptr : &typed);
            // Destroy has cleared the typed local, so this clears the caller's slot too.
            if (slot != nullptr) *slot = typed;
          },
          checker,
          cleanup,
          initialize_early,
          initialize};
}

const Version kVersions[] = {
    make_version<IPv4Defragmentator, IPv4Defragmentator_Create, IPv4Defragmentator_Destroy>(
        "IPv4", &daChainExpiredChecker, Cleanup_DefragmentatorObjectsList, Initialize_DefragmentatorObjectsList_Early,
        Initialize_DefragmentatorObjectsList),
    make_version<IPv6Defragmentator, IPv6Defragmentator_Create, IPv6Defragmentator_Destroy>(
        "IPv6", &daV6ChainExpiredChecker, Cleanup_DefragmentatorV6ObjectsList,
        Initialize_DefragmentatorV6ObjectsList_Early, Initialize_DefragmentatorV6ObjectsList),
};

// Read straight from the checker's parameters, in 100-nanosecond units.
LONG64 checker_period(const Version& version) { return version.checker->params->period; }

// Create refuses with STATUS_INVALID_PARAMETER and leaves the slot as it was.
void expect_refused(const Version& version, Defragmentator** slot, const DefragmentatorSettings* settings) {
  // The value to compare with afterwards; a null slot has none.
  Defragmentator* before = slot == nullptr ? nullptr : *slot;
  EXPECT_EQ(version.create(slot, settings), STATUS_INVALID_PARAMETER);
  if (slot != nullptr) {
    EXPECT_EQ(*slot, before);
  }
}

// Destroys the defragmentator in *slot while the test looks at it through a reference of its own:
// how many other references it still has afterwards, and whether it still accepts fragments.
struct AfterDestroy {
  LONG other_references;
  UCHAR accepting;
};

AfterDestroy destroy_watched(const Version& version, Defragmentator** slot) {
  Defragmentator* watched = *slot;
  // The test's own reference keeps the object alive after destroy releases the caller's and the
  // list's references, so its count and flag can still be read.
  obj_addref(watched);
  version.destroy(slot);
  // Subtracting 1 leaves out the test's own reference; 0 means destroy released every other one.
  const AfterDestroy after = {obj_header(watched)->count - 1, watched->accepting};
  obj_release(watched);
  return after;
}

TEST(DefragmentatorSettingsTest, EachDirectionLeavesItsOwnSpareCapacity) {
  struct Case {
    BOOLEAN outgoing;
    ULONG spare;
  };
  for (const Case& c : {Case{TRUE, 62}, Case{FALSE, 60}}) {
    SCOPED_TRACE(c.outgoing ? "outgoing" : "incoming");
    DefragmentatorSettings settings;
    // Filling with 0xCC first shows that each checked field, reserved among them, was written by
    // the Init call and not left over.
    std::memset(&settings, 0xCC, sizeof(settings));
    DefragmentatorSettings_Init(&owner_marker, c.outgoing, &settings);
    EXPECT_EQ(settings.check_period_ms, 1000u);
    EXPECT_EQ(settings.chain_lifetime_ms, 2000u);
    EXPECT_EQ(settings.spare_capacity, c.spare);
    EXPECT_EQ(settings.reserved, 0u);
    ASSERT_NE(settings.completion, nullptr);
    EXPECT_EQ(settings.completion->ipv4, ProcessAssembledIPv4Packet);
    EXPECT_EQ(settings.completion->ipv6, ProcessAssembledIPv6Packet);
    EXPECT_EQ(settings.owner_adapter, &owner_marker);
  }
  // Returns at its null check without writing anything.
  DefragmentatorSettings_Init(&owner_marker, TRUE, nullptr);  // nothing to fill
}

using DefragmentatorsTest = netpkt_testing::NetPktTest;

TEST_F(DefragmentatorsTest, CreateListsTheDefragmentatorAndDestroyReleasesBothReferences) {
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    const DefragmentatorSettings settings = settings_for(TRUE);
    Defragmentator* created = nullptr;
    ASSERT_EQ(version.create(&created, &settings), STATUS_SUCCESS);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(obj_header(created)->count, 2) << "the caller's and the list's";
    EXPECT_EQ(created->accepting, 1);
    EXPECT_EQ(std::memcmp(&created->settings, &settings, sizeof(settings)), 0) << "a copy of the settings";

    const AfterDestroy after = destroy_watched(version, &created);
    EXPECT_EQ(created, nullptr) << "the slot is cleared";
    EXPECT_EQ(after.other_references, 0) << "both released";
    EXPECT_EQ(after.accepting, 0);
    // Destroy already cleared the slot, so this call finds a null value; the next one passes no
    // slot at all.
    version.destroy(&created);  // an empty slot does nothing
    version.destroy(nullptr);
  }
}

TEST_F(DefragmentatorsTest, CreateRefusesMissingArgumentsAndLeavesTheSlotAlone) {
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    const DefragmentatorSettings settings = settings_for(FALSE);
    // A non-null value that a successful create would overwrite, so the comparisons prove nothing
    // was stored.
    Defragmentator* slot = reinterpret_cast<Defragmentator*>(&owner_marker);
    expect_refused(version, &slot, nullptr);
    expect_refused(version, nullptr, &settings);
  }
}

TEST_F(DefragmentatorsTest, AFailedAllocationCreatesNothing) {
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    const DefragmentatorSettings settings = settings_for(FALSE);
    Defragmentator* slot = nullptr;
    // The first allocation with the objects' pool tag fails, so obj_create returns before anything
    // is listed.
    km::control::fail_nth_allocation(km::pool_tag("tpdo"), 1);
    EXPECT_EQ(version.create(&slot, &settings), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(slot, nullptr);
    // Nothing joined the list, so the period was never recomputed and stays at one second.
    EXPECT_EQ(checker_period(version), kOneSecond);
  }
}

TEST_F(DefragmentatorsTest, TheCheckerRunsAsOftenAsTheMostFrequentListedCheckPeriodAtLeastOnceASecond) {
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    EXPECT_EQ(checker_period(version), kOneSecond);
    DefragmentatorSettings frequent = settings_for(TRUE);
    // 250 ms is below the one-second cap and becomes the period; 5000 ms is above it, so the cap
    // wins.
    frequent.check_period_ms = 250;
    DefragmentatorSettings rare = settings_for(TRUE);
    rare.check_period_ms = 5000;
    Defragmentator* first = nullptr;
    Defragmentator* second = nullptr;
    ASSERT_EQ(version.create(&first, &rare), STATUS_SUCCESS);
    EXPECT_EQ(checker_period(version), kOneSecond) << "never rarer than once a second";
    ASSERT_EQ(version.create(&second, &frequent), STATUS_SUCCESS);
    // 250 ms times 10000 is 2,500,000, a quarter of kOneSecond.
    EXPECT_EQ(checker_period(version), kOneSecond / 4);
    version.destroy(&second);
    EXPECT_EQ(checker_period(version), kOneSecond) << "recomputed when one goes";
    version.destroy(&first);
  }
  EXPECT_EQ(checker_period(kVersions[0]), kOneSecond) << "the lists are apart";
}

TEST_F(DefragmentatorsTest, TheListsRefuseCreationOnceClosedAndTheirDefragmentatorsStayTheOwners) {
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    const DefragmentatorSettings settings = settings_for(TRUE);
    Defragmentator* held = nullptr;
    ASSERT_EQ(version.create(&held, &settings), STATUS_SUCCESS);

    // Closing stops the checker, marks the list inactive and unlists every defragmentator,
    // dropping the list's reference; the caller's slot still holds the object.
    version.cleanup();
    EXPECT_EQ(obj_header(held)->count, 1) << "the list dropped its reference";
    Defragmentator* refused = nullptr;
    // The list is inactive now, so create is refused at its first check.
    expect_refused(version, &refused, &settings);

    // The list is inactive, so destroy does not unlist and releases only the caller's reference,
    // the last one.
    EXPECT_EQ(destroy_watched(version, &held).other_references, 0) << "the owner's destroy releases the last one";
    EXPECT_EQ(held, nullptr);

    // The early step re-initializes the list head and lock and marks the list active; the second
    // restarts the checker, leaving the list open for the cases that follow.
    ASSERT_EQ(version.initialize_early(), STATUS_SUCCESS);
    ASSERT_EQ(version.initialize(), STATUS_SUCCESS);
    ASSERT_EQ(version.create(&held, &settings), STATUS_SUCCESS) << "open again";
    version.destroy(&held);
  }
}

// Before the driver starts the lists are not active.
using DefragmentatorsNotStartedTest = gatrel_testing::GatrelTest;

TEST_F(DefragmentatorsNotStartedTest, CreateIsRefusedWhileTheListIsNotActive) {
  for (const Version& version : kVersions) {
    SCOPED_TRACE(version.name);
    const DefragmentatorSettings settings = settings_for(TRUE);
    Defragmentator* slot = nullptr;
    // Refused at create's first check, before any allocation, with the slot left null.
    expect_refused(version, &slot, &settings);
  }
}

}  // namespace
