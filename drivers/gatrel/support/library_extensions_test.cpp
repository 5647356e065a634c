/*
 * Tests the GUID text, membuf_get, the recursive lock taken at DISPATCH_LEVEL, the no-execute
 * mapping flag and the buffer-list pool against the simulated kernel and NDIS. The GUID cases fix
 * the registry form byte by byte. The lock tests check the saved IRQL that the last release
 * returns to. The mapping test rebuilds the memory module for each system version it sets.
 */
#include "support/library_extensions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/mdl.h"
#include "km/status.h"
#include "ndis/control/ledger.h"
#include "testing/common/mem_test_support.h"

namespace {

struct GuidCase {
  const char* why;
  GUID guid;
  const char* text;
};

// Data1 to Data3 print as numbers, while Data4 prints byte by byte in storage order, split two and
// six. %X gives upper case, so lower-case inputs still print in upper case.
const GuidCase kGuidCases[] = {
    {"mixed digits",
     {0x6BA7B810, 0x9DAD, 0x11D1, {0x80, 0xB4, 0x00, 0xC0, 0x4F, 0xD4, 0x30, 0xC8}},
     "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}"},
    {"leading zeros kept",
     {0x00000001, 0x0002, 0x0003, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}},
     "{00000001-0002-0003-0004-000000000005}"},
    {"all zero", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
    {"all ones",
     {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
     "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    {"the last group's bytes in order",
     {0xabcdef01, 0xabcd, 0xef01, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}},
     "{ABCDEF01-ABCD-EF01-1234-56789ABCDEF0}"},
};

using GuidTextTest = testing_support::KernelTest;

TEST_F(GuidTextTest, AGuidIsWrittenInItsRegistryForm) {
  for (const GuidCase& c : kGuidCases) {
    SCOPED_TRACE(c.why);
    char buffer[kGuidTextLength];
    // Filling with 'x' shows the terminator is written: the 38-character text (32 digits, 4
    // dashes, 2 braces) plus its zero fills kGuidTextLength exactly.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(guid_to_astr(&c.guid, buffer), buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(std::strlen(buffer), kGuidTextLength - 1) << "the text fills the buffer";
  }
}

TEST_F(GuidTextTest, ANullGuidIsEmptyAndANullBufferGivesNull) {
  char buffer[kGuidTextLength];
  EXPECT_EQ(guid_to_astr(nullptr, buffer), buffer);
  EXPECT_STREQ(buffer, "<empty>");
  const GUID guid = kGuidCases[0].guid;
  // A null buffer returns null before the GUID is looked at.
  EXPECT_EQ(guid_to_astr(&guid, nullptr), nullptr);
  EXPECT_EQ(guid_to_astr(nullptr, nullptr), nullptr);
}

using MemBufGetTest = mem_testing::MemUtilsTest;

TEST_F(MemBufGetTest, AnEmptyBufferGetsTheDefaultSizeFirst) {
  MemBuf buffer = {};
  PVOID block = nullptr;
  SIZE_T size = 0;
  // An empty buffer reserves kMemBufDefaultSize on first use; later calls find the block already
  // held and reserve nothing.
  ASSERT_EQ(membuf_get(&buffer, &block, &size), STATUS_SUCCESS);
  EXPECT_NE(block, nullptr);
  EXPECT_EQ(block, buffer.block);
  EXPECT_EQ(size, kMemBufDefaultSize);
  EXPECT_EQ(buffer.size, kMemBufDefaultSize);
  // Asked again, it hands out the same block; the size is optional.
  PVOID again = nullptr;
  EXPECT_EQ(membuf_get(&buffer, &again, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(again, block);
  membuf_free(&buffer);
}

TEST_F(MemBufGetTest, ABufferThatHoldsABlockKeepsItsSize) {
  MemBuf buffer = {};
  // A block already reserved is handed out as is, with its larger size.
  ASSERT_EQ(membuf_reserve(&buffer, 3 * kMemBufDefaultSize), STATUS_SUCCESS);
  const PVOID held = buffer.block;
  PVOID block = nullptr;
  SIZE_T size = 0;
  ASSERT_EQ(membuf_get(&buffer, &block, &size), STATUS_SUCCESS);
  EXPECT_EQ(block, held);
  EXPECT_EQ(size, 3 * kMemBufDefaultSize);
  membuf_free(&buffer);
}

TEST_F(MemBufGetTest, AFailedReservationIsReturnedAndLeavesTheBufferEmpty) {
  MemBuf buffer = {};
  PVOID block = reinterpret_cast<PVOID>(0x1234);
  SIZE_T size = 77;
  // Failing this pool tag makes the first-use reservation fail, and membuf_get returns before
  // writing either output.
  km::control::fail_allocations(km::pool_tag("tbtf"), true);
  EXPECT_EQ(membuf_get(&buffer, &block, &size), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tbtf"), false);
  EXPECT_EQ(buffer.block, nullptr);
  EXPECT_EQ(block, reinterpret_cast<PVOID>(0x1234)) << "nothing handed out";
  EXPECT_EQ(size, 77u);
}

TEST_F(MemBufGetTest, MissingArgumentsAreRefused) {
  MemBuf buffer = {};
  PVOID block = nullptr;
  EXPECT_EQ(membuf_get(nullptr, &block, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(membuf_get(&buffer, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(buffer.block, nullptr);
}

using SpinLockAtDispatchTest = testing_support::KernelTest;

TEST_F(SpinLockAtDispatchTest, ACallerAtDispatchLevelKeepsItsLevelThroughTheLastRelease) {
  RecursiveSpinLock lock = {};
  KIRQL old_irql;
  KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  // Taken with the flag at DISPATCH_LEVEL, the lock saves DISPATCH_LEVEL, so the last release
  // stays there. Both later calls, with and without the flag, re-enter through the owner check and
  // only count depth.
  recursive_spinlock_acquire_ex(&lock, TRUE);
  EXPECT_EQ(lock.owner, KeGetCurrentThread());
  EXPECT_EQ(lock.depth, 1u);
  EXPECT_EQ(lock.saved_irql, DISPATCH_LEVEL);
  recursive_spinlock_acquire_ex(&lock, TRUE);
  recursive_spinlock_acquire_ex(&lock, FALSE);
  EXPECT_EQ(lock.depth, 3u) << "re-entered";
  recursive_spinlock_release(&lock);
  recursive_spinlock_release(&lock);
  recursive_spinlock_release(&lock);
  EXPECT_EQ(lock.owner, nullptr);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeLowerIrql(old_irql);
}

TEST_F(SpinLockAtDispatchTest, WithoutTheFlagItRaisesAndRestoresAsThePlainAcquire) {
  RecursiveSpinLock lock = {};
  // Without the flag, the plain acquire raises to DISPATCH_LEVEL and saves PASSIVE_LEVEL. The
  // flagged re-entry leaves that saved level alone, so the last release lowers back to it.
  recursive_spinlock_acquire_ex(&lock, FALSE);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(lock.saved_irql, PASSIVE_LEVEL);
  recursive_spinlock_acquire_ex(&lock, TRUE);
  EXPECT_EQ(lock.depth, 2u);
  recursive_spinlock_release(&lock);
  recursive_spinlock_release(&lock);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(lock.owner, nullptr);
}

struct MappingFlagsCase {
  const char* name;
  ULONG major;
  ULONG minor;
  ULONG flags;
};

// Version 6.1 leaves no-execute off, while 6.2 and 10.0 get MdlMappingNoExecute, following the
// memory module's choice of NonPagedPoolNx.
const MappingFlagsCase kMappingFlagsCases[] = {
    {"Windows7", 6, 1, 0},
    {"Windows8", 6, 2, MdlMappingNoExecute},
    {"Windows10", 10, 0, MdlMappingNoExecute},
};

using MdlMappingFlagsTest = mem_testing::LibraryPiecesTest;

TEST_F(MdlMappingFlagsTest, TheMemoryModuleFixesThemFromTheSystemsVersion) {
  for (const MappingFlagsCase& c : kMappingFlagsCases) {
    SCOPED_TRACE(c.name);
    km::control::set_os_version(c.major, c.minor, 1000);
    Cleanup_Utils_Early();  // the version is read afresh
    // InitializeMemUtils makes the pool choice again from the version just set.
    ASSERT_EQ(InitializeMemUtils(), STATUS_SUCCESS);
    EXPECT_EQ(MdlMappingFlags(), c.flags);
  }
}

using ListPoolTest = testing_support::KernelTest;

TEST_F(ListPoolTest, EachListComesWithOneNetBufferAndNoContext) {
  PNDIS_GENERIC_OBJECT owner = NdisAllocateGenericObject(nullptr, km::pool_tag("tTst"), 0);
  ASSERT_NE(owner, nullptr);
  // The pool is made with fAllocateNetBuffer set, so each list comes with one net buffer. The
  // ledger counts live pools: 1 after the allocation and 0 after the free.
  NDIS_HANDLE pool = AllocateNetBufferListPoolWithBuffers(owner, km::pool_tag("tTsl"));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ndis::control::holdings().list_pools, 1u);

  // A context size of 0 leaves Context null.
  PNET_BUFFER_LIST list = NdisAllocateNetBufferList(pool, 0, 0);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(NET_BUFFER_LIST_FIRST_NB(list), nullptr);
  EXPECT_EQ(NET_BUFFER_LIST_FIRST_NB(list)->Next, nullptr);
  EXPECT_EQ(list->Context, nullptr);

  NdisFreeNetBufferList(list);
  NdisFreeNetBufferListPool(pool);
  NdisFreeGenericObject(owner);
  EXPECT_EQ(ndis::control::holdings().list_pools, 0u);
}

}  // namespace
