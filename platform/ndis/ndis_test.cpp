// Generic objects, pools, lists and net buffers: their records, failures under the owner's tag,
// the chains drivers build, and what a kernel stop reports.
#include "ndis/ndis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/mdl.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "ndis/control/ledger.h"
#include "ndis_test_support.h"

namespace {

using testing_support::kTag;
using testing_support::list_pool_parameters;
using testing_support::buffer_pool_parameters;
using testing_support::NdisTest;

// Drives the NDIS calls the way a driver does and checks the results through control hooks: pool
// statistics and failure injection under a tag, the ledger of lists, clones and MDLs, holdings,
// list serials and what a kernel stop reports. Most tests work on the fixture's generic object,
// list pool and net buffer pool, and build MDL chains with chain_over. What a test allocates is
// freed in reverse order: net buffers and lists before their pools, pools before their object.
// Death tests check that misuse stops with a message.
TEST_F(NdisTest, TheGenericObjectKeepsItsDriverAndItsExtraBytes) {
  DRIVER_OBJECT* driver = reinterpret_cast<DRIVER_OBJECT*>(0x1000);
  PNDIS_GENERIC_OBJECT object = NdisAllocateGenericObject(driver, km::pool_tag("Gobj"), 24);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->DriverObject, driver);
  EXPECT_EQ(object->Header.Size, sizeof(NDIS_GENERIC_OBJECT));
  // The bytes live under the tag are the object's header size plus the 24 extra bytes asked for.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("Gobj")).live_bytes, sizeof(NDIS_GENERIC_OBJECT) + 24);
  NdisFreeGenericObject(object);
  // Freeing the object leaves no block live under its tag.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("Gobj")).live_blocks, 0u);
}

// The set-up of a driver's pools, failing at each of its allocations in turn, as the pool's
// failure injection makes them fail.
TEST_F(NdisTest, EachAllocationOfASetUpFailsUnderItsTag) {
  // The object, the list pool and the net buffer pool are the first, second and third allocations
  // under Tset. So round 1 gets no object, round 2 no list pool, and round 3 no net buffer pool.
  for (uint64_t nth = 1; nth <= 3; ++nth) {
    km::control::fail_nth_allocation(km::pool_tag("Tset"), nth);
    PNDIS_GENERIC_OBJECT object = NdisAllocateGenericObject(nullptr, km::pool_tag("Tset"), 0);
    EXPECT_EQ(object == nullptr, nth == 1);
    // Without an object nothing else is tried.
    if (object == nullptr) continue;
    NET_BUFFER_LIST_POOL_PARAMETERS lists = list_pool_parameters(true);
    lists.PoolTag = km::pool_tag("Tset");
    NDIS_HANDLE list_pool = NdisAllocateNetBufferListPool(object, &lists);
    EXPECT_EQ(list_pool == nullptr, nth == 2);
    NET_BUFFER_POOL_PARAMETERS buffers = buffer_pool_parameters();
    buffers.PoolTag = km::pool_tag("Tset");
    // The net buffer pool is tried only when the list pool exists. In round 2 it counts as failed
    // without being attempted; in round 3 it is the third allocation and fails.
    NDIS_HANDLE buffer_pool = list_pool == nullptr ? nullptr : NdisAllocateNetBufferPool(object, &buffers);
    EXPECT_EQ(buffer_pool == nullptr, nth >= 2);
    if (buffer_pool != nullptr) NdisFreeNetBufferPool(buffer_pool);
    if (list_pool != nullptr) NdisFreeNetBufferListPool(list_pool);
    NdisFreeGenericObject(object);
    km::control::reset_pool_failures();
  }
  // Every round, failing or not, gave back each block it got.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("Tset")).live_blocks, 0u);
}

// One row of the parameter table: a name for failure messages, a change applied to parameters that
// are otherwise filled as drivers fill them, and whether the pool must then be created.
struct ListPoolParametersCase {
  const char* name;
  void (*change)(NET_BUFFER_LIST_POOL_PARAMETERS&);
  bool accepted;
};

// A later revision with a larger header size is accepted, and so is a context size of 32. Revision
// 0, a header size of 12, an object type other than the default, a context size of 8 and a nonzero
// DataSize are refused.
const ListPoolParametersCase kListPoolParameters[] = {
    {"as drivers fill them", [](NET_BUFFER_LIST_POOL_PARAMETERS&) {}, true},
    {"a later revision, longer", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.Header.Revision = 2, p.Header.Size = 20; },
     true},
    {"an aligned context size", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.ContextSize = 32; }, true},
    {"another object type", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.Header.Type = 0x81; }, false},
    {"revision 0", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.Header.Revision = 0; }, false},
    {"a short size", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.Header.Size = 12; }, false},
    {"an unaligned context size", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.ContextSize = 8; }, false},
    {"data with each list", [](NET_BUFFER_LIST_POOL_PARAMETERS& p) { p.DataSize = 1500; }, false},
};

TEST_F(NdisTest, ListPoolParametersAreCheckedBeforeAnythingIsAllocated) {
  for (const ListPoolParametersCase& c : kListPoolParameters) {
    // These pools have no net buffers, so an accepted case adds exactly one allocation, the pool
    // itself.
    NET_BUFFER_LIST_POOL_PARAMETERS parameters = list_pool_parameters(false);
    parameters.PoolTag = km::pool_tag("Tprm");
    c.change(parameters);
    // The allocation count under Tprm grows by one for an accepted pool and by none for a refused
    // one, so a refusal comes before anything is allocated.
    const uint64_t before = km::control::pool_stats(km::pool_tag("Tprm")).allocations;
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(object_, &parameters);
    EXPECT_EQ(pool != nullptr, c.accepted) << c.name;
    if (pool != nullptr) NdisFreeNetBufferListPool(pool);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("Tprm")).allocations - before, c.accepted ? 1u : 0u) << c.name;
  }
  // Null parameters are refused, and so are net buffer pool parameters with data of their own or a
  // header size of 8.
  EXPECT_EQ(NdisAllocateNetBufferListPool(object_, nullptr), nullptr);
  NET_BUFFER_POOL_PARAMETERS buffers = buffer_pool_parameters();
  buffers.DataSize = 64;
  EXPECT_EQ(NdisAllocateNetBufferPool(object_, &buffers), nullptr);
  buffers = buffer_pool_parameters();
  buffers.Header.Size = 8;
  EXPECT_EQ(NdisAllocateNetBufferPool(object_, &buffers), nullptr);
}

TEST_F(NdisTest, AListComesZeroedWithItsOwnNetBuffer) {
  // The fixture's list pool allocates a net buffer with each list, which is why a first net buffer
  // is expected below.
  PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(list_pool_, 0, 0);
  ASSERT_NE(nbl, nullptr);
  EXPECT_EQ(NET_BUFFER_LIST_NEXT_NBL(nbl), nullptr);
  EXPECT_EQ(nbl->Context, nullptr);
  EXPECT_EQ(nbl->NblFlags, 0u);
  EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
  // The per-list information slots start empty, checked here on the checksum slot.
  EXPECT_EQ(NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo), nullptr);
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(NET_BUFFER_NEXT_NB(nb), nullptr);
  EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), nullptr);
  EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 0u);
  NdisFreeNetBufferList(nbl);
}

// Each list, clones included, has a serial of its own, never given again: a list allocated after
// a freed one (at its address or not) is told from it.
TEST_F(NdisTest, EveryListHasASerialOfItsOwn) {
  PNET_BUFFER_LIST first = NdisAllocateNetBufferList(list_pool_, 0, 0);
  ASSERT_NE(first, nullptr);
  const uint64_t first_serial = ndis::control::list_serial(first);
  // A real list never has serial 0.
  EXPECT_NE(first_serial, 0u);
  PNET_BUFFER_LIST clone = NdisAllocateCloneNetBufferList(first, list_pool_, nullptr, 0);
  ASSERT_NE(clone, nullptr);
  // A clone takes a fresh serial, greater than its parent's.
  EXPECT_GT(ndis::control::list_serial(clone), first_serial);
  const uint64_t clone_serial = ndis::control::list_serial(clone);
  NdisFreeCloneNetBufferList(clone, 0);
  NdisFreeNetBufferList(first);
  // Both earlier lists are freed, so this one may reuse an address; its serial still exceeds the
  // clone's.
  PNET_BUFFER_LIST later = NdisAllocateNetBufferList(list_pool_, 0, 0);
  ASSERT_NE(later, nullptr);
  EXPECT_GT(ndis::control::list_serial(later), clone_serial);
  NdisFreeNetBufferList(later);
}

// Each thread takes its serials from a range of its own: lists of different threads, alive or
// ended, never share one.
TEST_F(NdisTest, ListsOfDifferentThreadsNeverShareASerial) {
  // The vector is shared without a lock. Each thread is joined before the next one starts, so no
  // two push_back calls overlap.
  std::vector<uint64_t> serials;
  auto allocate_two = [&] {
    for (int i = 0; i < 2; ++i) {
      PNET_BUFFER_LIST list = NdisAllocateNetBufferList(list_pool_, 0, 0);
      ASSERT_NE(list, nullptr);
      serials.push_back(ndis::control::list_serial(list));
      NdisFreeNetBufferList(list);
    }
  };
  allocate_two();
  // Three threads, one after another, add two serials each. With the main thread's two before and
  // two after, that makes ten.
  for (int t = 0; t < 3; ++t) std::thread(allocate_two).join();
  allocate_two();
  ASSERT_EQ(serials.size(), 10u);
  // Entries 8 and 9 come from the main thread's second call, after other threads have taken
  // serials, and they still grow.
  EXPECT_LT(serials[8], serials[9]) << "a thread's serials grow";
  std::sort(serials.begin(), serials.end());
  // After sorting, equal serials would sit side by side, so adjacent_find finding none means all
  // ten differ.
  EXPECT_EQ(std::adjacent_find(serials.begin(), serials.end()), serials.end());
}

// Threads allocate and free lists of pools of their own, each thread remembering the pool it
// checked last, while another thread makes and frees pools: every list comes from its thread's
// pool and goes back to it.
TEST_F(NdisTest, ThreadsListsStayWithTheirPoolsWhileAnotherThreadMakesAndFreesPools) {
  // There are three list pools, one per thread. Each thread allocates and frees 200 lists while
  // the main thread makes and frees 200 net buffer pools.
  constexpr int kThreads = 3;
  constexpr int kLists = 200;
  std::vector<NDIS_HANDLE> pools;
  for (int t = 0; t < kThreads; ++t) {
    NET_BUFFER_LIST_POOL_PARAMETERS lists = list_pool_parameters(true);
    pools.push_back(NdisAllocateNetBufferListPool(object_, &lists));
    ASSERT_NE(pools.back(), nullptr);
  }
  std::atomic<int> strays{0};
  std::vector<std::thread> threads;
  for (NDIS_HANDLE pool : pools) {
    // Each thread captures its own pool by value; strays is shared and atomic.
    threads.emplace_back([&strays, pool] {
      for (int i = 0; i < kLists; ++i) {
        PNET_BUFFER_LIST list = NdisAllocateNetBufferList(pool, 0, 0);
        // A list counts as a stray when allocation fails or when it names a pool other than the
        // one it came from.
        if (list == nullptr || list->NdisPoolHandle != pool) ++strays;
        if (list != nullptr) NdisFreeNetBufferList(list);
      }
    });
  }
  // Pools of the other kind are made and freed while the threads allocate lists.
  for (int i = 0; i < kLists; ++i) {
    NET_BUFFER_POOL_PARAMETERS buffers = buffer_pool_parameters();
    NDIS_HANDLE churned = NdisAllocateNetBufferPool(object_, &buffers);
    EXPECT_NE(churned, nullptr);
    if (churned != nullptr) NdisFreeNetBufferPool(churned);
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(strays.load(), 0);
  // Once every thread is joined, the ledger holds no list, so each one was freed. The pools are
  // freed only after that, since freeing a pool with lists out stops.
  EXPECT_EQ(ndis::control::ledger().lists, 0u);
  for (NDIS_HANDLE pool : pools) NdisFreeNetBufferListPool(pool);
}

TEST_F(NdisTest, AListsContextHoldsThePoolsAndTheCallersBytesAfterTheBackfill) {
  // A pool with 16 context bytes of its own and no net buffers.
  NET_BUFFER_LIST_POOL_PARAMETERS parameters = list_pool_parameters(false, 16);
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(object_, &parameters);
  ASSERT_NE(pool, nullptr);
  // This asks for 32 bytes of caller context and 16 of backfill. Size 64 is 16 + 32 + 16, and the
  // data starts after the 16 of backfill, leaving 64 - 16 = 48 bytes for the pool's part and the
  // caller's.
  PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(pool, 32, 16);
  ASSERT_NE(nbl, nullptr);
  EXPECT_EQ(nbl->FirstNetBuffer, nullptr);
  ASSERT_NE(nbl->Context, nullptr);
  EXPECT_EQ(nbl->Context->Size, 64);
  EXPECT_EQ(nbl->Context->Offset, 16);
  EXPECT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl), 48u);
  // The data start after the backfill falls on MEMORY_ALLOCATION_ALIGNMENT.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(NET_BUFFER_LIST_CONTEXT_DATA_START(nbl)) % MEMORY_ALLOCATION_ALIGNMENT, 0u);
  // All 48 reported bytes are written.
  std::memset(NET_BUFFER_LIST_CONTEXT_DATA_START(nbl), 0xAB, NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl));
  EXPECT_EQ(NdisAllocateNetBufferList(pool, 8, 0), nullptr);  // not a multiple of the alignment
  NdisFreeNetBufferList(nbl);
  NdisFreeNetBufferListPool(pool);
}

TEST_F(NdisTest, ListsAndNetBuffersFailUnderThePoolsTag) {
  UCHAR bytes[8] = {};
  std::vector<PMDL> mdls = chain_over(bytes, {8});
  // Each injection makes the next allocation under the fixture's tag fail. The three failures show
  // that lists, net buffers and lists with net buffers are charged to their pool's tag.
  km::control::fail_nth_allocation(kTag, 1);
  EXPECT_EQ(NdisAllocateNetBufferList(list_pool_, 0, 0), nullptr);
  km::control::fail_nth_allocation(kTag, 1);
  EXPECT_EQ(NdisAllocateNetBuffer(buffer_pool_, mdls[0], 0, 8), nullptr);
  km::control::fail_nth_allocation(kTag, 1);
  EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(list_pool_, 0, 0, mdls[0], 0, 8), nullptr);
  EXPECT_EQ(km::control::pool_stats(kTag).failures, 3u);
  free_chain(mdls);
}

// One case: the data offset and length asked for, and the MDL (by index) and the offset within it
// where the data should start.
struct DataStartCase {
  ULONG offset;
  ULONG length;
  size_t current_mdl;  // index in the chain of 10, 0, 20 and 30 bytes
  ULONG current_offset;
};

// The chain covers offsets 0 to 9, then none, then 10 to 29, then 30 to 59. So offset 10 is byte 0
// of MDL 2, offset 29 is 29 - 10 = 19 into MDL 2, and offset 60 is 30 into MDL 3.
const DataStartCase kDataStarts[] = {
    {0, 60, 0, 0},   {0, 0, 0, 0},   {9, 1, 0, 9},   {10, 50, 2, 0},  // the empty MDL is passed over
    {29, 31, 2, 19}, {30, 30, 3, 0}, {59, 1, 3, 29}, {60, 0, 3, 30},  // the end of the chain
};

TEST_F(NdisTest, ANetBufferFindsTheMdlWhereItsDataStarts) {
  UCHAR bytes[60] = {};
  std::vector<PMDL> mdls = chain_over(bytes, {10, 0, 20, 30});
  for (const DataStartCase& c : kDataStarts) {
    PNET_BUFFER nb = NdisAllocateNetBuffer(buffer_pool_, mdls[0], c.offset, c.length);
    ASSERT_NE(nb, nullptr) << c.offset;
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), mdls[0]);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), c.offset);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), c.length);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), mdls[c.current_mdl]) << c.offset;
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), c.current_offset) << c.offset;
    NdisFreeNetBuffer(nb);
  }
  // The chain has 60 bytes, so an offset plus length above 60 is refused: 0 + 61, 61 + 0 and 30 +
  // 31.
  EXPECT_EQ(NdisAllocateNetBuffer(buffer_pool_, mdls[0], 0, 61), nullptr);
  EXPECT_EQ(NdisAllocateNetBuffer(buffer_pool_, mdls[0], 61, 0), nullptr);
  EXPECT_EQ(NdisAllocateNetBuffer(buffer_pool_, mdls[0], 30, 31), nullptr);
  EXPECT_EQ(km::control::pool_stats(kTag).live_blocks, 3u);  // the object and its two pools
  free_chain(mdls);
}

TEST_F(NdisTest, AChainOfListsAndNetBuffersIsBuiltAndFreed) {
  UCHAR frame[100];
  for (int i = 0; i < 100; ++i) frame[i] = static_cast<UCHAR>(i);
  // Bytes 0 to 13 and 14 to 99: a 14-byte header ahead of the rest.
  std::vector<PMDL> mdls = chain_over(frame, {14, 86});
  // The list's own net buffer covers all 100 bytes.
  PNET_BUFFER_LIST first = NdisAllocateNetBufferAndNetBufferList(list_pool_, 0, 0, mdls[0], 0, 100);
  ASSERT_NE(first, nullptr);
  // This net buffer comes from the net buffer pool, because it is chained behind the list's own
  // net buffer rather than coming with a list.
  PNET_BUFFER second_nb = NdisAllocateNetBuffer(buffer_pool_, mdls[0], 14, 86);
  ASSERT_NE(second_nb, nullptr);
  NET_BUFFER_NEXT_NB(NET_BUFFER_LIST_FIRST_NB(first)) = second_nb;
  // This list's own net buffer has no data, so it adds 0 to the total but still counts as a
  // buffer.
  PNET_BUFFER_LIST second = NdisAllocateNetBufferList(list_pool_, 0, 0);
  ASSERT_NE(second, nullptr);
  NET_BUFFER_LIST_NEXT_NBL(first) = second;

  ULONG total = 0;
  int buffers = 0;
  for (PNET_BUFFER_LIST nbl = first; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
      total += NET_BUFFER_DATA_LENGTH(nb);
      ++buffers;
    }
  }
  // 100 + 86 + 0 bytes over three net buffers.
  EXPECT_EQ(total, 186u);
  EXPECT_EQ(buffers, 3);
  // The 20 bytes from offset 14 lie wholly in the second MDL, so a pointer into the frame comes
  // back with no storage given.
  auto* ip = static_cast<UCHAR*>(NdisGetDataBuffer(second_nb, 20, nullptr, 1, 0));
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip, frame + 14);

  // The caller unchains and frees what it allocated itself; each list frees its own net buffer.
  NET_BUFFER_NEXT_NB(NET_BUFFER_LIST_FIRST_NB(first)) = nullptr;
  NdisFreeNetBuffer(second_nb);
  NdisFreeNetBufferList(second);
  NdisFreeNetBufferList(first);
  free_chain(mdls);
  EXPECT_EQ(km::control::pool_stats(kTag).live_blocks, 3u);
}

TEST_F(NdisTest, TheDataStartMovesBackIntoHeadersAndForwardAgain) {
  UCHAR frame[54] = {};
  // The MDLs cover 0 to 13, 14 to 33 and 34 to 53, so the data starts at byte 0 of the third.
  std::vector<PMDL> mdls = chain_over(frame, {14, 20, 20});
  PNET_BUFFER nb = NdisAllocateNetBuffer(buffer_pool_, mdls[0], 34, 20);
  ASSERT_NE(nb, nullptr);
  // Moving back 20 to offset 14 stays inside the chain. The data grows to 40 bytes and starts at
  // the second MDL's first byte.
  ASSERT_EQ(NdisRetreatNetBufferDataStart(nb, 20, 0, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 14u);
  EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 40u);
  EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), mdls[1]);
  EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 0u);
  // Advancing 25 from 14 reaches 39, which is 5 bytes into the third MDL, leaving 40 - 25 = 15
  // bytes.
  NdisAdvanceNetBufferDataStart(nb, 25, FALSE, nullptr);
  EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 39u);
  EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 15u);
  EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), mdls[2]);
  EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 5u);
  // Advancing by all that is left empties the data.
  NdisAdvanceNetBufferDataStart(nb, 15, FALSE, nullptr);
  EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 0u);
  NdisFreeNetBuffer(nb);
  free_chain(mdls);
}

TEST_F(NdisTest, DataThatSpansMdlsIsCopiedIntoTheCallersStorage) {
  UCHAR frame[40];
  // Byte i holds i + 1, so a copy can be checked against the frame.
  for (int i = 0; i < 40; ++i) frame[i] = static_cast<UCHAR>(i + 1);
  // The MDLs cover 0 to 9, 10 to 19 and 20 to 39; the data starts at 5 and is 35 bytes long.
  std::vector<PMDL> mdls = chain_over(frame, {10, 10, 20});
  PNET_BUFFER nb = NdisAllocateNetBuffer(buffer_pool_, mdls[0], 5, 35);
  ASSERT_NE(nb, nullptr);
  UCHAR storage[32] = {};
  EXPECT_EQ(NdisGetDataBuffer(nb, 5, storage, 1, 0), frame + 5);  // within the first MDL
  EXPECT_EQ(NdisGetDataBuffer(nb, 20, nullptr, 1, 0), nullptr);   // spans, nowhere to copy
  // Bytes 5 to 24 take 5 from the first MDL, 10 from the second and 5 from the third, copied in
  // order.
  ASSERT_EQ(NdisGetDataBuffer(nb, 20, storage, 1, 0), storage);   // spans three MDLs
  EXPECT_EQ(std::memcmp(storage, frame + 5, 20), 0);
  EXPECT_EQ(NdisGetDataBuffer(nb, 36, storage, 1, 0), nullptr);  // more than the data
  EXPECT_EQ(NdisGetDataBuffer(nb, 0, storage, 1, 0), nullptr);
  // Let a be the address of frame + 5 modulo 4. This offset is then a + 1 modulo 4, so address
  // plus offset is 2a + 1 modulo 4. That is odd for any a, so never a multiple of 4.
  const ULONG_PTR misalignment = (reinterpret_cast<ULONG_PTR>(frame + 5) + 1) % 4;
  // The 4 bytes lie in one MDL, but they fail the alignment and are copied into storage.
  EXPECT_EQ(NdisGetDataBuffer(nb, 4, storage, 4, static_cast<UINT>(misalignment)), storage);  // not aligned
  NdisFreeNetBuffer(nb);
  free_chain(mdls);
}

TEST_F(NdisTest, DataOfAnMdlThatCannotBeMappedIsNotRead) {
  UCHAR frame[16] = {};
  PMDL mdl = IoAllocateMdl(frame, sizeof frame, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  // Only the locked flag is set and no system address is built, so reading needs a mapping, which
  // is made to fail below.
  mdl->MdlFlags = MDL_PAGES_LOCKED;
  PNET_BUFFER nb = NdisAllocateNetBuffer(buffer_pool_, mdl, 0, 16);
  ASSERT_NE(nb, nullptr);
  km::control::fail_mdl_mappings(true);
  UCHAR storage[16];
  EXPECT_EQ(NdisGetDataBuffer(nb, 8, storage, 1, 0), nullptr);
  // The mapping was asked for at low priority and without execute.
  EXPECT_EQ(km::control::last_mdl_mapping_priority(), LowPagePriority | MdlMappingNoExecute);
  // Mappings succeed again before the net buffer and MDL are freed.
  km::control::fail_mdl_mappings(false);
  NdisFreeNetBuffer(nb);
  IoFreeMdl(mdl);
}

TEST_F(NdisTest, HoldingsCountTheGenericObjectsAndPoolsDriversHold) {
  // Counts of generic objects, list pools and net buffer pools, in that order.
  auto held = [] {
    const ndis::control::Holdings h = ndis::control::holdings();
    return std::vector<size_t>{h.generic_objects, h.list_pools, h.net_buffer_pools};
  };
  EXPECT_EQ(held(), (std::vector<size_t>{1, 1, 1}));  // the fixture's
  PNDIS_GENERIC_OBJECT object = NdisAllocateGenericObject(nullptr, kTag, 0);
  NET_BUFFER_LIST_POOL_PARAMETERS parameters = list_pool_parameters(false);
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(object, &parameters);
  ASSERT_NE(pool, nullptr);
  // One more object and one more list pool; no net buffer pool was added.
  EXPECT_EQ(held(), (std::vector<size_t>{2, 2, 1}));
  NdisFreeNetBufferListPool(pool);
  NdisFreeGenericObject(object);
  NdisFreeNetBufferPool(buffer_pool_);
  // Cleared so TearDown does not free it again.
  buffer_pool_ = nullptr;
  EXPECT_EQ(held(), (std::vector<size_t>{1, 1, 0}));
}

TEST_F(NdisTest, AStopReportsObjectsPoolsClonesMdlsAndWhatIsStillOut) {
  // An object, a list pool, an MDL, a list with its net buffer and a clone, all under Tlkd and
  // none freed before the stop.
  PNDIS_GENERIC_OBJECT object = NdisAllocateGenericObject(nullptr, km::pool_tag("Tlkd"), 0);
  NET_BUFFER_LIST_POOL_PARAMETERS parameters = list_pool_parameters(true);
  parameters.PoolTag = km::pool_tag("Tlkd");
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(object, &parameters);
  UCHAR data[8] = {};
  PMDL mdl = NdisAllocateMdl(object, data, sizeof data);
  PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, sizeof data);
  ASSERT_NE(nbl, nullptr);
  PNET_BUFFER_LIST clone = NdisAllocateCloneNetBufferList(nbl, pool, nullptr, 0);
  ASSERT_NE(clone, nullptr);
  // The list and its clone are counted apart: one list, one clone, one MDL.
  const ndis::control::Ledger ledger = ndis::control::ledger();
  EXPECT_EQ(ledger.lists, 1u);
  EXPECT_EQ(ledger.clones, 1u);
  EXPECT_EQ(ledger.mdls, 1u);
  // The fixture's own object and pools are freed first, so the report is about the leak alone.
  NdisFreeNetBufferPool(buffer_pool_);
  NdisFreeNetBufferListPool(list_pool_);
  NdisFreeGenericObject(object_);
  // Cleared so TearDown frees none of them again.
  buffer_pool_ = list_pool_ = nullptr;
  object_ = nullptr;

  // The list pool's 2 lists out are the list and its clone.
  const std::vector<std::string> problems = km::control::stop_kernel();
  // The kernel is started again with the fixture's configuration before the checks, so the rest of
  // the test runs on a started kernel.
  km::control::start_kernel(kernel_config());
  EXPECT_THAT(problems, ::testing::ElementsAre("1 NDIS generic object(s) still allocated",
                                               "1 net buffer list pool(s) still allocated, with 2 list(s) out",
                                               "1 net buffer list clone(s) still allocated",
                                               "1 MDL(s) still allocated"));
  // The stop emptied the ledger.
  EXPECT_TRUE(ndis::control::ledger().empty());
  // What was left is the pool's to account for; the test gives the blocks back.
  ExFreePool(clone);
  ExFreePool(nbl);
  IoFreeMdl(mdl);
  ExFreePool(pool);
  ExFreePool(object);
  // With the blocks freed directly, none remains under Tlkd.
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("Tlkd")).live_blocks, 0u);
}

using NdisDeathTest = NdisTest;

TEST_F(NdisDeathTest, MisusedPoolsAndBuffersStop) {
  // The threadsafe style runs each death check in a fresh process. The parent keeps its state and
  // still frees nbl at the end.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PNET_BUFFER_LIST nbl = NdisAllocateNetBufferList(list_pool_, 0, 0);
  ASSERT_NE(nbl, nullptr);
  // The list pool has nbl out.
  EXPECT_DEATH(NdisFreeNetBufferListPool(list_pool_), "lists of the pool are not freed");
  // The object still has the fixture's two pools.
  EXPECT_DEATH(NdisFreeGenericObject(object_), "while its pools are allocated");
  // The list's own net buffer came from a list pool, not from a net buffer pool.
  EXPECT_DEATH(NdisFreeNetBuffer(nbl->FirstNetBuffer), "no net buffer pool allocated");
  // The list's net buffer has no data, so advancing by 1 passes its end.
  EXPECT_DEATH(NdisAdvanceNetBufferDataStart(nbl->FirstNetBuffer, 1, FALSE, nullptr), "beyond the net buffer's data");
  // A list pool handle is no net buffer pool.
  EXPECT_DEATH(NdisFreeNetBufferPool(list_pool_), "no net buffer pool");
  NdisFreeNetBufferList(nbl);
}

// A driver allocates from one pool call after call, and the check of its handle takes that into
// account; a pool freed since is still no pool, nor is a pool of the other kind made where it was.
TEST_F(NdisDeathTest, APoolFreedRightAfterItsUseIsNoPoolAnyMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NET_BUFFER_LIST_POOL_PARAMETERS lists = list_pool_parameters(true);
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(object_, &lists);
  ASSERT_NE(pool, nullptr);
  // One allocation and free make this pool the one last used when it is freed.
  NdisFreeNetBufferList(NdisAllocateNetBufferList(pool, 0, 0));
  NdisFreeNetBufferListPool(pool);
  EXPECT_DEATH(NdisAllocateNetBufferList(pool, 0, 0), "NdisAllocateNetBufferList from a handle that is no list pool");
  NET_BUFFER_POOL_PARAMETERS buffers = buffer_pool_parameters();
  // The new net buffer pool may take the freed pool's place; the handle still is no list pool.
  NDIS_HANDLE buffer_pool = NdisAllocateNetBufferPool(object_, &buffers);
  ASSERT_NE(buffer_pool, nullptr);
  EXPECT_DEATH(NdisAllocateNetBufferList(pool, 0, 0), "NdisAllocateNetBufferList from a handle that is no list pool");
  NdisFreeNetBufferPool(buffer_pool);
}

}  // namespace
