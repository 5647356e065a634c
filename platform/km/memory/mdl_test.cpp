// MDLs: the record IoAllocateMdl fills, building one over non-paged memory, and mapping.
#include "km/mdl.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "km/bugcheck.h"
#include "km/control/mdl.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/pool.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using MdlTest = testing_support::KernelTest;

// A page-aligned buffer of a few pages, so the cases choose where in a page a buffer starts.
struct alignas(PAGE_SIZE) MdlPages {
  // Four pages leave room for every case below: the furthest, offset 10 with two pages of length,
  // ends at 2 * PAGE_SIZE + 10.
  UCHAR bytes[4 * PAGE_SIZE];
};

// `pages` is how many pages the buffer touches, so the MDL's Size must hold that many page numbers
// after the MDL itself.
struct MdlLayoutCase {
  ULONG offset;  // from the start of a page
  ULONG length;
  ULONG pages;
};

// The buffer {100, PAGE_SIZE - 99} ends one byte into the second page, so it spans 2 pages, and
// {PAGE_SIZE - 1, 2} spans 2 with only two bytes; a zero length spans none, and Size is then
// sizeof(MDL) alone.
const MdlLayoutCase kMdlLayouts[] = {
    {0, 0, 0},
    {0, 1, 1},
    {0, PAGE_SIZE, 1},
    {0, PAGE_SIZE + 1, 2},
    {100, PAGE_SIZE - 100, 1},
    {100, PAGE_SIZE - 99, 2},
    {PAGE_SIZE - 1, 2, 2},
    {10, 2 * PAGE_SIZE, 3},
};

TEST_F(MdlTest, AllocationDescribesTheBufferAndCountsItsPages) {
  static MdlPages pages;
  for (const MdlLayoutCase& c : kMdlLayouts) {
    UCHAR* buffer = pages.bytes + c.offset;
    PMDL mdl = IoAllocateMdl(buffer, c.length, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr) << c.offset << "+" << c.length;
    EXPECT_EQ(mdl->Next, nullptr);
    EXPECT_EQ(mdl->MdlFlags, 0);
    // Each offset here is below PAGE_SIZE, so StartVa is pages.bytes itself.
    EXPECT_EQ(mdl->StartVa, pages.bytes + (c.offset / PAGE_SIZE) * PAGE_SIZE);
    EXPECT_EQ(mdl->ByteOffset, c.offset % PAGE_SIZE);
    EXPECT_EQ(mdl->ByteCount, c.length);
    EXPECT_EQ(static_cast<SIZE_T>(mdl->Size), sizeof(MDL) + c.pages * sizeof(PFN_NUMBER))
        << c.offset << "+" << c.length;
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
    EXPECT_EQ(MmSizeOfMdl(buffer, c.length), static_cast<SIZE_T>(mdl->Size)) << c.offset << "+" << c.length;
    IoFreeMdl(mdl);
  }
}

TEST_F(MdlTest, AllocationFailsWithItsPoolTag) {
  UCHAR buffer[16];
  // n = 1 fails only the first allocation with the tag: it takes the countdown from 1 to 0, and
  // the second attempt finds 0 and goes on.
  km::control::fail_nth_allocation(km::pool_tag("Mdl "), 1);
  EXPECT_EQ(IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr), nullptr);
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, ANonPagedMdlHasItsSystemAddressWithoutAMapping) {
  UCHAR buffer[64] = {};
  PMDL mdl = IoAllocateMdl(buffer + 3, 40, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  EXPECT_EQ(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, MDL_SOURCE_IS_NONPAGED_POOL);
  EXPECT_EQ(mdl->MappedSystemVa, buffer + 3);
  EXPECT_EQ(MmGetMdlPfnArray(mdl)[0], reinterpret_cast<ULONG_PTR>(PAGE_ALIGN(buffer + 3)) >> PAGE_SHIFT);
  km::control::fail_mdl_mappings(true);  // not consulted: nothing is mapped
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), buffer + 3);
  // Only MmMapLockedPagesSpecifyCache stores a priority, so 0 shows the MDL's own address was
  // returned without a call to it.
  EXPECT_EQ(km::control::last_mdl_mapping_priority(), 0u);
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, MappingALockedMdlRecordsItsPriorityAndCanBeUndone) {
  UCHAR buffer[32] = {};
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  // MDL_PAGES_LOCKED is one of the three flags the mapping accepts; an MDL with none of them is a
  // bug check.
  mdl->MdlFlags = MDL_PAGES_LOCKED;  // as a probe-and-lock would leave it
  PVOID address = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
  EXPECT_EQ(address, buffer);
  EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, MDL_MAPPED_TO_SYSTEM_VA);
  EXPECT_EQ(km::control::last_mdl_mapping_priority(), NormalPagePriority | MdlMappingNoExecute);
  // The unmap must be given the address the mapping returned; any other address is a bug check.
  MmUnmapLockedPages(address, mdl);
  EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
  EXPECT_EQ(mdl->MappedSystemVa, nullptr);
  IoFreeMdl(mdl);
}

TEST_F(MdlTest, AFailingMappingReturnsNull) {
  UCHAR buffer[32] = {};
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  mdl->MdlFlags = MDL_PAGES_LOCKED;
  km::control::fail_mdl_mappings(true);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
  // The failure returns before MDL_MAPPED_TO_SYSTEM_VA is set, so the next call maps afresh once
  // failures are off.
  EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
  km::control::fail_mdl_mappings(false);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
  IoFreeMdl(mdl);
}

using MdlDeathTest = MdlTest;

TEST_F(MdlDeathTest, MappingAnUnlockedMdlStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UCHAR buffer[8] = {};
  PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  // IoAllocateMdl leaves MdlFlags 0, none of the flags the mapping requires.
  EXPECT_DEATH(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), "pages are not locked");
  IoFreeMdl(mdl);
}

}  // namespace
