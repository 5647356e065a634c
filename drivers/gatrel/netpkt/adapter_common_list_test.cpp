// The adapter GUID list: one node per GUID with a new index for every registration, the GUID
// request's sizes and buffer, refusals while the list is not initialized or a node cannot be
// allocated, and the destructor's removal, which never waits above PASSIVE_LEVEL.

#include "adapter_common_list.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "km/control/pool.h"
#include "km/irql.h"
#include "km/status.h"
#include "netpkt/adapter_host.h"
#include "netpkt/netpkt_test_support.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

constexpr GUID kFirst = {0x11111111, 0x1111, 0x1111, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kSecond = {0x22222222, 0x2222, 0x2222, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr GUID kThird = {0x33333333, 0x3333, 0x3333, {0, 0, 0, 0, 0, 0, 0, 3}};

// The index fields start with this value, so a test can tell whether a registration wrote them at
// all.
constexpr USHORT kUnwritten = 0xBEEF;

struct Indices {
  NTSTATUS status;
  USHORT index = kUnwritten;
  USHORT index2 = kUnwritten;
};

// The first argument goes unused by the registration, so null is passed.
Indices register_adapter(const GUID& guid) {
  Indices out = {};
  out.status = AdapterCommonList_RegisterAdapter(nullptr, &guid, &out.index, &out.index2);
  return out;
}

struct Listed {
  NTSTATUS status;
  ULONG needed = 0;
  std::vector<UCHAR> buffer;
};

// The buffer is filled with 0xCC so a test can see that the request zeroes all of buffer_size
// before anything else, refusals included.
Listed list_guids(ULONG size) {
  Listed listed = {};
  listed.buffer.assign(size, 0xCC);
  const AdapterGUIDsRequest request = {listed.buffer.data(), size, &listed.needed};
  listed.status = AdapterCommonList_GetGUIDs(&request);
  return listed;
}

// The bytes of these GUIDs one after the other.
std::vector<UCHAR> guids(std::initializer_list<GUID> list) {
  std::vector<UCHAR> bytes(list.size() * sizeof(GUID));
  // An empty list gives an empty vector; skipping the copy keeps a possibly null data pointer away
  // from memcpy.
  if (list.size() != 0) std::memcpy(bytes.data(), list.begin(), bytes.size());
  return bytes;
}

// The GUIDs the list holds, in order, through the GUID request.
std::vector<UCHAR> listed_guids() {
  // 4 + 16 * 8 = 132 bytes hold the count and up to eight GUIDs, more than any test here
  // registers. A ninth GUID would make the request fail with STATUS_BUFFER_TOO_SMALL.
  Listed listed = list_guids(4 + 16 * 8);
  EXPECT_EQ(listed.status, STATUS_SUCCESS);
  ULONG count;
  std::memcpy(&count, listed.buffer.data(), sizeof(count));
  // Skips the leading ULONG count and returns only the count * 16 GUID bytes that follow it.
  return std::vector<UCHAR>(listed.buffer.begin() + 4, listed.buffer.begin() + 4 + count * sizeof(GUID));
}

using AdapterCommonListTest = netpkt_testing::NetPktTest;

TEST_F(AdapterCommonListTest, OneGuidRegisteredTwiceIsListedOnceWithTwoIndices) {
  const Indices first = register_adapter(kFirst);
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.index, 1) << "indices start at 1";
  EXPECT_EQ(first.index2, 1);
  // find_link finds the existing node, so no node is added. The index counter still increments on
  // every successful registration, giving 2.
  const Indices again = register_adapter(kFirst);
  EXPECT_EQ(again.status, STATUS_SUCCESS);
  EXPECT_EQ(again.index, 2);
  EXPECT_EQ(again.index2, 2);
  EXPECT_EQ(listed_guids(), guids({kFirst}));
  EXPECT_EQ(AdapterCommonList.count, 1u);
}

TEST_F(AdapterCommonListTest, GuidsAreListedInRegistrationOrder) {
  // Each new node goes at the null end that find_link returns, so the listing keeps the order of
  // registration.
  for (const GUID& guid : {kSecond, kFirst, kThird}) ASSERT_EQ(register_adapter(guid).status, STATUS_SUCCESS);
  EXPECT_EQ(listed_guids(), guids({kSecond, kFirst, kThird}));
}

struct SizeCase {
  ULONG size;
  NTSTATUS status;
  const char* why;
};

TEST_F(AdapterCommonListTest, TheRequestTellsTheNeededSizeAndFillsOnlyABufferThatHoldsIt) {
  ASSERT_EQ(register_adapter(kFirst).status, STATUS_SUCCESS);
  ASSERT_EQ(register_adapter(kSecond).status, STATUS_SUCCESS);
  // Two GUIDs need 2 * 16 + 4 = 36 bytes. With 35 bytes the request fails, and the buffer stays
  // all zero because the zeroing ran first. With 64 bytes, bytes 36 to 63 keep the zeros from that
  // same zeroing.
  const SizeCase cases[] = {
      {4, STATUS_BUFFER_TOO_SMALL, "the count alone"},
      {35, STATUS_BUFFER_TOO_SMALL, "one byte short"},
      {36, STATUS_SUCCESS, "exactly"},
      {64, STATUS_SUCCESS, "room to spare stays zero"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.why);
    const Listed listed = list_guids(c.size);
    EXPECT_EQ(listed.status, c.status);
    // The needed size is written whether or not the buffer is large enough.
    EXPECT_EQ(listed.needed, 36u);
    std::vector<UCHAR> expected(c.size, 0);
    if (c.status == STATUS_SUCCESS) {
      // The ULONG count 2 fills bytes 0 to 3, with its low byte at 0. The GUIDs follow at offsets
      // 4 and 20, in registration order.
      expected[0] = 2;
      std::memcpy(&expected[4], &kFirst, sizeof(GUID));
      std::memcpy(&expected[20], &kSecond, sizeof(GUID));
    }
    EXPECT_EQ(listed.buffer, expected);
  }
}

TEST_F(AdapterCommonListTest, AnEmptyListNeedsFourBytes) {
  // With no nodes, 0 * 16 + 4 = 4 bytes, just a zero count, and that succeeds.
  const Listed listed = list_guids(4);
  EXPECT_EQ(listed.status, STATUS_SUCCESS);
  EXPECT_EQ(listed.needed, 4u);
  EXPECT_EQ(listed.buffer, std::vector<UCHAR>(4, 0));
}

TEST_F(AdapterCommonListTest, ARequestWithoutBufferOrSizeIsRefused) {
  ULONG needed = 0x77;
  UCHAR buffer[8] = {};
  const AdapterGUIDsRequest no_buffer = {nullptr, 8, &needed};
  const AdapterGUIDsRequest no_size = {buffer, 8, nullptr};
  for (const AdapterGUIDsRequest* request : {static_cast<const AdapterGUIDsRequest*>(nullptr), &no_buffer, &no_size}) {
    EXPECT_EQ(AdapterCommonList_GetGUIDs(request), STATUS_INVALID_PARAMETER);
  }
  // The null checks come before the zeroing and the size, so the needed size keeps 0x77.
  EXPECT_EQ(needed, 0x77u);
}

TEST_F(AdapterCommonListTest, ARegistrationWithoutGuidOrIndexIsRefused) {
  USHORT index = kUnwritten;
  USHORT index2 = kUnwritten;
  EXPECT_EQ(AdapterCommonList_RegisterAdapter(nullptr, nullptr, &index, &index2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterCommonList_RegisterAdapter(nullptr, &kFirst, nullptr, &index2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AdapterCommonList_RegisterAdapter(nullptr, &kFirst, &index, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(index, kUnwritten);
  EXPECT_EQ(index2, kUnwritten);
  // The argument checks come before the lock and the counter, so no index was used and the next
  // registration still gets 1.
  EXPECT_EQ(register_adapter(kFirst).index, 1) << "no index was used";
}

TEST_F(AdapterCommonListTest, ANodeThatCannotBeAllocatedGivesNoIndex) {
  // Makes the first allocation with tag tb01 fail, which here is the node's. The counter
  // increments only after the node is linked, so this failure uses no index.
  km::control::fail_nth_allocation(km::pool_tag("tb01"), 1);
  const Indices failed = register_adapter(kFirst);
  EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(failed.index, kUnwritten);
  EXPECT_EQ(failed.index2, kUnwritten);
  EXPECT_TRUE(listed_guids().empty());

  const Indices next = register_adapter(kFirst);
  EXPECT_EQ(next.status, STATUS_SUCCESS);
  EXPECT_EQ(next.index, 1) << "the failure used no index";
  EXPECT_EQ(listed_guids(), guids({kFirst}));
}

TEST_F(AdapterCommonListTest, RemovalTakesTheFirstNodeOfTheGuidOnly) {
  for (const GUID& guid : {kFirst, kSecond, kThird}) ASSERT_EQ(register_adapter(guid).status, STATUS_SUCCESS);
  // find_link unlinks only the first node holding the GUID. A GUID that is not listed, or a null
  // one, leaves the list and the count as they are.
  AdapterCommonList_RemoveAdapter(&kSecond);
  EXPECT_EQ(listed_guids(), guids({kFirst, kThird}));
  EXPECT_EQ(AdapterCommonList.count, 2u);
  AdapterCommonList_RemoveAdapter(&kSecond);
  AdapterCommonList_RemoveAdapter(nullptr);
  EXPECT_EQ(listed_guids(), guids({kFirst, kThird})) << "an unlisted GUID changes nothing";
  AdapterCommonList_RemoveAdapter(&kFirst);
  AdapterCommonList_RemoveAdapter(&kThird);
  EXPECT_TRUE(listed_guids().empty());
  // Removal never lowers the counter. After three registrations, the next one gets 4 even though
  // the list is empty.
  EXPECT_EQ(register_adapter(kFirst).index, 4) << "indices only grow";
}

// Who holds the list's lock when the removal runs.
enum class Holder { Nobody, Caller, OtherThread };

struct RemovalCase {
  KIRQL irql;
  Holder holder;
  bool removed;
  const char* why;
};

TEST_F(AdapterCommonListTest, RemovalAbovePassiveLevelNeverWaitsForTheLock) {
  const RemovalCase cases[] = {
      {DISPATCH_LEVEL, Holder::Nobody, true, "a free lock is taken"},
      {DISPATCH_LEVEL, Holder::Caller, true, "the caller's own lock is taken again"},
      {DISPATCH_LEVEL, Holder::OtherThread, false, "another thread's lock leaves the node"},
      {APC_LEVEL, Holder::OtherThread, false, "any level above PASSIVE_LEVEL"},
  };
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case registers kFirst again. The removal at the end of the loop, at PASSIVE_LEVEL,
    // clears whatever node is left, so every case starts from an empty list.
    ASSERT_EQ(register_adapter(kFirst).status, STATUS_SUCCESS);
    KEVENT held;
    KEVENT let_go;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&let_go, NotificationEvent, FALSE);
    std::unique_ptr<testing_support::BackgroundThread> other;
    if (c.holder == Holder::OtherThread) {
      // The thread takes the lock, signals `held`, then keeps the lock until `let_go` is set. That
      // gives the removal a lock held by someone else.
      other = std::make_unique<testing_support::BackgroundThread>([&] {
        recursive_waitlock_acquire(&AdapterCommonList.lock);
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&let_go, Executive, KernelMode, FALSE, nullptr);
        recursive_waitlock_release(&AdapterCommonList.lock);
      });
      // Runs the thread until it blocks on `let_go`, so the lock is held before the removal is
      // tried.
      run_until_idle();
      ASSERT_EQ(KeReadStateEvent(&held), 1) << "the other thread holds the lock";
    }
    // The lock is recursive, so the removal's try-acquire succeeds for a thread that already holds
    // it.
    if (c.holder == Holder::Caller) recursive_waitlock_acquire(&AdapterCommonList.lock);
    {
      // The raised level lasts only for the removal. The release and the join after this block run
      // back at the test's own level.
      mem_testing::AtIrql at(c.irql, 0);
      AdapterCommonList_RemoveAdapter(&kFirst);
    }
    if (c.holder == Holder::Caller) recursive_waitlock_release(&AdapterCommonList.lock);
    if (other) {
      // The other thread must release the lock and be joined before listing, because the listing
      // waits for the lock at PASSIVE_LEVEL.
      KeSetEvent(&let_go, IO_NO_INCREMENT, FALSE);
      other->join();
    }
    EXPECT_EQ(listed_guids(), c.removed ? guids({}) : guids({kFirst}));
    AdapterCommonList_RemoveAdapter(&kFirst);
  }
}

TEST_F(AdapterCommonListTest, RemovalAtPassiveLevelWaitsForTheLock) {
  ASSERT_EQ(register_adapter(kFirst).status, STATUS_SUCCESS);
  recursive_waitlock_acquire(&AdapterCommonList.lock);
  testing_support::BackgroundThread remover([] { AdapterCommonList_RemoveAdapter(&kFirst); });
  // The remover blocks on the lock that the test holds, so running until idle leaves it unfinished
  // and the node still listed.
  run_until_idle();
  EXPECT_FALSE(remover.finished()) << "it waits";
  EXPECT_EQ(AdapterCommonList.count, 1u);
  recursive_waitlock_release(&AdapterCommonList.lock);
  // Once the lock is released, the waiting removal goes ahead; joining ensures it has finished
  // before the list is read.
  remover.join();
  EXPECT_TRUE(listed_guids().empty());
}

// Before the start and after the stop the list refuses everything and writes nothing.
using AdapterCommonListNotInitializedTest = gatrel_testing::GatrelTest;

// This fixture never loads Gatrel by itself. The first pass sees the list before its start, and
// the second sees it after a load and a registration, followed by an unload that runs the
// clean-up.
TEST_F(AdapterCommonListNotInitializedTest, EveryOperationIsRefusedBeforeTheStartAndAfterTheStop) {
  for (bool after_stop : {false, true}) {
    SCOPED_TRACE(after_stop ? "after the stop" : "before the start");
    if (after_stop) {
      ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
      ASSERT_EQ(register_adapter(kFirst).status, STATUS_SUCCESS);
      open_unload_gate();
      ASSERT_EQ(unload_gatrel(), STATUS_SUCCESS);
    }
    const Indices refused = register_adapter(kSecond);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.index, kUnwritten);
    EXPECT_EQ(refused.index2, kUnwritten);
    // The zeroing runs before the initialized check, so even a refused request clears all 40
    // bytes. It returns before the size is worked out, so the needed size stays 0.
    const Listed listed = list_guids(40);
    EXPECT_EQ(listed.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(listed.needed, 0u) << "no size is told";
    EXPECT_EQ(listed.buffer, std::vector<UCHAR>(40, 0)) << "the buffer is zeroed";
    // Removal returns at once when the list is not initialized. After the stop, the clean-up has
    // already freed every node and reset the count.
    AdapterCommonList_RemoveAdapter(&kFirst);
    EXPECT_EQ(AdapterCommonList.head, nullptr);
    EXPECT_EQ(AdapterCommonList.count, 0u);
  }
}

}  // namespace
