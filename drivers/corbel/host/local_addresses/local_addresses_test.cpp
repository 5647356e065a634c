// The local addresses through Corbel's exports: every form of query before and after pushes, the
// loopback and broadcast rules, lists of 30 and 31 addresses, empty lists, each refused push (the
// list kept), what the module leaves after its clean-up, and queries racing pushes.
#include "corbel/local_addresses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/objects.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "local_address_list/list_check.h"
#include "records/local_addresses.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/records/faults.h"

namespace {

using association_records::AttributeListBuilder;
using association_records::Bytes;
using association_records::ipv6_address;
using association_records::Ipv6Bytes;
using association_records::LocalAddressesBuilder;
using association_testing::LocalAddressesFault;

// The pool tag of the module's list allocator (gListAlloc in local_addresses.cpp), so pool
// statistics for it count the pushed list copies the module still holds.
const ULONG kLocalListTag = km::pool_tag("TAal");

constexpr ULONG kHostA = 0xC0A80A05;           // 192.168.10.5
constexpr ULONG kHostABroadcast = 0xC0A80AFF;  // 192.168.10.255
constexpr ULONG kHostB = 0x0A000002;           // 10.0.0.2, no broadcast address given
constexpr ULONG kHostC = 0xAC100009;           // 172.16.0.9, in one attribute list with 2001:db8::9
const Ipv6Bytes kHostIPv6 = ipv6_address(0, 5);
const Ipv6Bytes kBesideHostC = ipv6_address(0, 9);

// The host: two IPv4 addresses, one with its broadcast address, an IPv6 address, and an attribute
// list of both families, which stands for its IPv4 address.
LocalAddressesBuilder host_addresses() {
  // Built anew at each call so a test can chain more onto it (zero_total, gap). The last attribute
  // list holds an IPv6 entry before its IPv4 one, yet the cache keys it by its IPv4 address, which
  // is why kBesideHostC answers not local.
  return LocalAddressesBuilder()
      .ipv4(kHostA, kHostABroadcast)
      .ipv6(kHostIPv6)
      .ipv4(kHostB)
      .attributes(AttributeListBuilder().ipv6(kBesideHostC).ipv4(kHostC).port(445).build());
}

// The push reads the caller's bytes through the header type and keeps a copy of its own, so `list`
// may go away once the call returns.
NTSTATUS push_addresses(const Bytes& list) {
  return AddrInfo_SetLocalAddresses(association_records::as_local_addresses(list));
}

// The address is taken by value so a pointer to it can be passed where the export wants a
// host-order pointer. Loopback defaults to FALSE, so most cases test the list alone.
BOOLEAN local_ipv4(ULONG address, BOOLEAN loopback = FALSE) { return AddrInfo_IsLocalAddress_IPv4(&address, loopback); }
BOOLEAN local_ipv6(const Ipv6Bytes& address, BOOLEAN loopback = FALSE) {
  return AddrInfo_IsLocalAddress_IPv6(address.data(), loopback);
}

// Asks `is_local` of an address of `family` (a NetAddr or a ShortNetAddr) whose first bytes are
// `bytes`: an IPv4 address as a host-order u32, or 16 IPv6 bytes.
template <typename Address, typename Bytes4or16>
BOOLEAN ask_family(BOOLEAN (*is_local)(const Address*, BOOLEAN), USHORT family, const Bytes4or16& bytes,
                   BOOLEAN loopback) {
  // Value-initialised, so the bytes past the 4 or 16 that are copied stay zero and the answer
  // depends only on `family` and `bytes`.
  Address address{};
  // For a ULONG this puts the host-order value in the first four bytes, which is_local_of_family
  // reads back with read_le32 on a little-endian host.
  std::memcpy(address.address, &bytes, sizeof bytes);
  address.family = family;
  return is_local(&address, loopback);
}

// The NetAddr and ShortNetAddr helpers differ only in the export they call. The "6" forms copy 16
// IPv6 bytes instead of a 4-byte IPv4 value.
BOOLEAN local_na(USHORT family, ULONG ipv4, BOOLEAN loopback = FALSE) {
  return ask_family(AddrInfo_IsLocalAddress_NA, family, ipv4, loopback);
}
BOOLEAN local_na6(USHORT family, const Ipv6Bytes& ipv6, BOOLEAN loopback = FALSE) {
  return ask_family(AddrInfo_IsLocalAddress_NA, family, ipv6, loopback);
}
BOOLEAN local_sna(USHORT family, ULONG ipv4, BOOLEAN loopback = FALSE) {
  return ask_family(AddrInfo_IsLocalAddress_SNA, family, ipv4, loopback);
}
BOOLEAN local_sna6(USHORT family, const Ipv6Bytes& ipv6, BOOLEAN loopback = FALSE) {
  return ask_family(AddrInfo_IsLocalAddress_SNA, family, ipv6, loopback);
}

BOOLEAN local_ca(const Bytes& attributes, BOOLEAN loopback = FALSE) {
  return AddrInfo_IsLocalAddress_CA(reinterpret_cast<const AddressAttributeList*>(attributes.data()), loopback);
}
BOOLEAN broadcast_ca(const Bytes& attributes) {
  return AddrInfo_IsLocalBroadcastAddress_CA(reinterpret_cast<const AddressAttributeList*>(attributes.data()));
}
// Protocol and port entries sit beside the address, so the query must pick the address out from
// among the other attributes.
Bytes ca_ipv4(ULONG address) { return AttributeListBuilder().ipv4(address).protocol(6).port(80).build(); }
Bytes ca_ipv6(const Ipv6Bytes& address) { return AttributeListBuilder().ipv6(address).protocol(6).port(80).build(); }
// Unlike a pushed list, a queried attribute list asks about both of its families: the cases below
// find it local when either address is local.
Bytes ca_both(ULONG ipv4, const Ipv6Bytes& ipv6) { return AttributeListBuilder().ipv6(ipv6).ipv4(ipv4).build(); }

// Zeroes the total field in place. The CA export then reads the list as holding no address, as in
// the case "attribute list whose total is 0 holds nothing".
Bytes without_total(Bytes attributes) {
  write_le32(attributes.data() + offsetof(AddressAttributeList, total), 0);
  return attributes;
}

const Ipv6Bytes kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Whether each of the host's addresses answers as local (through the IPv4 and IPv6 exports).
bool host_addresses_local() {
  // kHostC is asked only as IPv4, since the IPv6 address beside it in its attribute list is not
  // local.
  return local_ipv4(kHostA) && local_ipv4(kHostB) && local_ipv4(kHostC) && local_ipv6(kHostIPv6);
}

class LocalAddressesTest : public corbel_testing::CorbelTest {};

// ---- Queries

TEST_F(LocalAddressesTest, BeforeAnyPushOnlyLoopbackWhenAskedAndTheLimitedBroadcastAnswerTrue) {
  // Before any push the cache has never been rebuilt and so answers undecided, and is_local then
  // finds no current list and returns FALSE. Only the loopback check, which runs before the cache,
  // and the 0xFFFFFFFF check answer TRUE.
  EXPECT_FALSE(local_ipv4(kHostA));
  EXPECT_FALSE(local_ipv6(kHostIPv6));
  EXPECT_FALSE(local_ca(ca_both(kHostA, kHostIPv6)));
  EXPECT_FALSE(local_ipv4(0x7F000001));
  EXPECT_TRUE(local_ipv4(0x7F000001, TRUE));
  EXPECT_TRUE(local_ipv6(kIPv6Loopback, TRUE));
  EXPECT_FALSE(broadcast_ca(ca_ipv4(kHostABroadcast)));
  EXPECT_TRUE(broadcast_ca(ca_ipv4(0xFFFFFFFF)));
}

TEST_F(LocalAddressesTest, EveryFormOfQueryAnswersForTheHostsAddresses) {
  ASSERT_EQ(push_addresses(host_addresses().build()), STATUS_SUCCESS);
  constexpr USHORT v4 = kNetAddrFamilyIPv4;
  constexpr USHORT v6 = kNetAddrFamilyIPv6;
  const ULONG same_last_octet = 0x0A000105;  // 10.0.1.5 ends as 192.168.10.5 does
  const Ipv6Bytes same_last_byte = ipv6_address(1, 5);
  struct Case {
    const char* what;
    BOOLEAN answer;
    BOOLEAN expected;
  };
  // Each answer is computed while the array is built, so every query runs after the push above and
  // before any expectation is checked.
  const Case cases[] = {
      {"IPv4: an address of the host", local_ipv4(kHostA), TRUE},
      {"IPv4: another of the host's", local_ipv4(kHostB), TRUE},
      {"IPv4: another address", local_ipv4(0xC0A80A06), FALSE},
      {"IPv4: another address with a host address's last octet", local_ipv4(same_last_octet), FALSE},
      {"IPv4: a broadcast address is no address of the host", local_ipv4(kHostABroadcast), FALSE},
      {"IPv4: of the attribute list that holds both families", local_ipv4(kHostC), TRUE},
      {"IPv6: an address of the host", local_ipv6(kHostIPv6), TRUE},
      {"IPv6: another address with its last byte", local_ipv6(same_last_byte), FALSE},
      {"IPv6: beside an IPv4 address in one attribute list, not the list's address", local_ipv6(kBesideHostC), FALSE},
      {"IPv4: loopback without the flag", local_ipv4(0x7F000001), FALSE},
      {"IPv4: loopback with the flag", local_ipv4(0x7F000001, TRUE), TRUE},
      {"IPv4: any 127.x.x.x with the flag", local_ipv4(0x7FFE0009, TRUE), TRUE},
      {"IPv6: ::1 without the flag", local_ipv6(kIPv6Loopback), FALSE},
      {"IPv6: ::1 with the flag", local_ipv6(kIPv6Loopback, TRUE), TRUE},
      {"NetAddr IPv4", local_na(v4, kHostA), TRUE},
      {"NetAddr IPv4, another", local_na(v4, same_last_octet), FALSE},
      {"NetAddr IPv4 loopback with the flag", local_na(v4, 0x7F000001, TRUE), TRUE},
      {"NetAddr IPv6", local_na6(v6, kHostIPv6), TRUE},
      {"NetAddr IPv6 loopback with the flag", local_na6(v6, kIPv6Loopback, TRUE), TRUE},
      {"NetAddr IPv6 loopback without the flag", local_na6(v6, kIPv6Loopback), FALSE},
      {"NetAddr of family 0 asks nothing", local_na(kNetAddrFamilyUnset, kHostA, TRUE), FALSE},
      {"NetAddr of family 0 asks nothing, not even loopback", local_na(kNetAddrFamilyUnset, 0x7F000001, TRUE), FALSE},
      {"NetAddr of another family", local_na(17, kHostA, TRUE), FALSE},
      {"short address IPv4", local_sna(v4, kHostB), TRUE},
      {"short address IPv6", local_sna6(v6, kHostIPv6), TRUE},
      {"short address IPv6, another", local_sna6(v6, same_last_byte), FALSE},
      {"short address of another family", local_sna(0, kHostB, TRUE), FALSE},
      {"attribute list IPv4", local_ca(ca_ipv4(kHostA)), TRUE},
      {"attribute list IPv6", local_ca(ca_ipv6(kHostIPv6)), TRUE},
      {"attribute list of both, the IPv4 local", local_ca(ca_both(kHostB, same_last_byte)), TRUE},
      {"attribute list of both, the IPv6 local", local_ca(ca_both(same_last_octet, kHostIPv6)), TRUE},
      {"attribute list of both, neither local", local_ca(ca_both(same_last_octet, same_last_byte)), FALSE},
      {"attribute list of both, loopback IPv6 with the flag", local_ca(ca_both(same_last_octet, kIPv6Loopback), TRUE),
       TRUE},
      {"attribute list without an address", local_ca(AttributeListBuilder().port(80).build(), TRUE), FALSE},
      {"attribute list whose total is 0 holds nothing", local_ca(without_total(ca_ipv4(kHostA))), FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.what;
  ULONG ipv4 = kHostA;
  // A null pointer answers FALSE even with the loopback flag, because each export tests for null
  // before it calls is_local.
  EXPECT_FALSE(AddrInfo_IsLocalAddress_IPv4(nullptr, TRUE));
  EXPECT_TRUE(AddrInfo_IsLocalAddress_IPv4(&ipv4, FALSE));
  EXPECT_FALSE(AddrInfo_IsLocalAddress_IPv6(nullptr, TRUE));
  EXPECT_FALSE(AddrInfo_IsLocalAddress_NA(nullptr, TRUE));
  EXPECT_FALSE(AddrInfo_IsLocalAddress_SNA(nullptr, TRUE));
  EXPECT_FALSE(AddrInfo_IsLocalAddress_CA(nullptr, TRUE));
  EXPECT_FALSE(AddrInfo_IsLocalBroadcastAddress_CA(nullptr));
}

TEST_F(LocalAddressesTest, BroadcastAddressesAreTheLimitedOneAndThoseOfTheHostsIPv4Addresses) {
  struct Case {
    const char* what;
    Bytes query;
    BOOLEAN without_list;
    BOOLEAN with_list;
  };
  const Case cases[] = {
      {"255.255.255.255", ca_ipv4(0xFFFFFFFF), TRUE, TRUE},
      {"255.255.255.255 beside an IPv6 address", ca_both(0xFFFFFFFF, kHostIPv6), TRUE, TRUE},
      {"the broadcast address of 192.168.10.5", ca_ipv4(kHostABroadcast), FALSE, TRUE},
      {"an address of the host", ca_ipv4(kHostA), FALSE, FALSE},
      {"another subnet's broadcast address", ca_ipv4(0x0AFFFFFF), FALSE, FALSE},
      {"no IPv4 address", ca_ipv6(kHostIPv6), FALSE, FALSE},
  };
  // Without a list only the limited broadcast address answers TRUE, since
  // AddrInfo_IsLocalBroadcastAddress_CA checks 0xFFFFFFFF before it looks for a current list.
  for (const Case& c : cases) EXPECT_EQ(broadcast_ca(c.query), c.without_list) << c.what;
  ASSERT_EQ(push_addresses(host_addresses().build()), STATUS_SUCCESS);
  for (const Case& c : cases) EXPECT_EQ(broadcast_ca(c.query), c.with_list) << c.what;
  // A push replaces the list whole, so the broadcast address given with kHostA in the earlier list
  // is gone.
  ASSERT_EQ(push_addresses(LocalAddressesBuilder().ipv4(kHostA).build()), STATUS_SUCCESS);
  EXPECT_FALSE(broadcast_ca(ca_ipv4(kHostABroadcast))) << "a list without broadcast addresses";
}

// 30 addresses of a family fit the cache, 31 do not: the answers are the same either way, for the
// first, the 30th and the 31st address, and for misses that share their last byte.
TEST_F(LocalAddressesTest, ListsOf1And30And31And1000AddressesAnswerAlike) {
  // A count of 30 leaves the cache deciding, while 31 and 1000 leave it undecided, so those
  // queries walk the list. The IPv6 address splits n across two bytes: for example, 1000 is 0x3E8,
  // giving high byte 3 and low byte 0xE8, so no two n share an address.
  for (uint32_t count : {1u, 30u, 31u, 1000u}) {
    SCOPED_TRACE(count);
    LocalAddressesBuilder list;
    for (uint32_t n = 1; n <= count; ++n)
      list.ipv4(0x0A010000 + n).ipv6(ipv6_address(static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)));
    ASSERT_EQ(push_addresses(list.build()), STATUS_SUCCESS);
    for (uint32_t n : {1u, 30u, 31u, 1000u}) {
      const bool held = n <= count;
      EXPECT_EQ(local_ipv4(0x0A010000 + n), held) << n;
      EXPECT_EQ(local_ipv6(ipv6_address(static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n))), held) << n;
      // The misses in 10.2.0.x and under the 0x80 high byte end in the same bytes as the hits, so
      // matching on a last byte alone would fail here.
      EXPECT_FALSE(local_ipv4(0x0A020000 + n)) << n;
      EXPECT_FALSE(local_ipv6(ipv6_address(0x80, static_cast<uint8_t>(n)))) << n;
    }
  }
}

// ---- Pushes

TEST_F(LocalAddressesTest, APushOfDataSize0OrOfATotalOf0LeavesNoAddress) {
  // A data size of 0: the push allocates at least kSmallestListBytes and leaves the bytes it does
  // not copy zero, so the check passes on a list that holds nothing.
  const Bytes header_alone = LocalAddressesBuilder().build();
  ASSERT_EQ(header_alone.size(), sizeof(AddressAttributeList)) << "only the header is read";
  // Each empty list replaces the full host list, so the loop first pushes the host list again and
  // checks that it answers.
  for (const Bytes& empty : {header_alone, host_addresses().zero_total().build()}) {
    ASSERT_EQ(push_addresses(host_addresses().build()), STATUS_SUCCESS);
    ASSERT_TRUE(host_addresses_local());
    ASSERT_EQ(push_addresses(empty), STATUS_SUCCESS);
    EXPECT_FALSE(local_ipv4(kHostA));
    EXPECT_FALSE(local_ipv6(kHostIPv6));
    EXPECT_FALSE(broadcast_ca(ca_ipv4(kHostABroadcast)));
    EXPECT_TRUE(local_ipv4(0x7F000001, TRUE));
  }
  // The push releases the previous list after the exchange, so only the last, empty list stays
  // alive, and it takes no more bytes than the full host list would.
  const km::control::TagStats lists = km::control::pool_stats(kLocalListTag);
  EXPECT_EQ(lists.live_blocks, 1u);
  EXPECT_LE(lists.live_bytes, sizeof(ObjHeader) + host_addresses().build().size()) << "the last list alone";
}

// The list is a copy: the caller's buffer may change or go once the push returns.
TEST_F(LocalAddressesTest, APushCopiesTheBuffer) {
  Bytes buffer = host_addresses().build();
  const Bytes before = buffer;
  ASSERT_EQ(push_addresses(buffer), STATUS_SUCCESS);
  EXPECT_EQ(buffer, before) << "only read";
  // The bytes are overwritten and then freed: the answers below can only come from the module's
  // own copy.
  std::fill(buffer.begin(), buffer.end(), 0xFF);
  buffer.clear();
  buffer.shrink_to_fit();
  EXPECT_TRUE(host_addresses_local());
}

TEST_F(LocalAddressesTest, EachMalformedPushIsRefusedWithALineAndTheListKept) {
  ASSERT_EQ(push_addresses(host_addresses().build()), STATUS_SUCCESS);
  struct Case {
    LocalAddressesFault fault;
    const char* line;
  };
  const Case cases[] = {
      {LocalAddressesFault::IndexBeyondEnd, "Local addresses refused: index outside the data"},
      {LocalAddressesFault::IndexCountWraps, "Local addresses refused: index outside the data"},
      {LocalAddressesFault::ListBeyondEnd, "Local addresses refused: attribute list outside the data"},
      {LocalAddressesFault::ListOffsetWraps, "Local addresses refused: attribute list outside the data"},
      {LocalAddressesFault::ListShorterThanHeader, "Local addresses refused: attribute list shorter than its header"},
      {LocalAddressesFault::AttrIndexBeyondEnd,
       "Local addresses refused: attribute list index outside the attribute list"},
      {LocalAddressesFault::AttrIndexCountWraps,
       "Local addresses refused: attribute list index outside the attribute list"},
      {LocalAddressesFault::AttrEntryBeyondEnd,
       "Local addresses refused: attribute list entry outside the attribute list"},
      {LocalAddressesFault::AttrEntryShorterThanType,
       "Local addresses refused: attribute list entry shorter than its type"},
      {LocalAddressesFault::AddressOfAnotherLength,
       "Local addresses refused: attribute list entry of another length than its type"},
  };
  // Fails when a fault kind is added without a case here.
  ASSERT_EQ(std::size(cases), association_testing::all_local_addresses_faults().size()) << "every fault has its case";
  // The refused lists use 11.0.0.x, so 0x0B000001 answering not local shows that no refused list
  // ever reached the current pointer or the cache.
  const LocalAddressesBuilder other = LocalAddressesBuilder().ipv4(0x0B000001, 0x0B0000FF).ipv6(ipv6_address(7, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared per case, so count_lines sees only the line logged by this push.
    clear_debug_lines();
    EXPECT_EQ(push_addresses(association_testing::broken(other, c.fault)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(count_lines(c.line), 1u);
    EXPECT_TRUE(host_addresses_local());
    EXPECT_FALSE(local_ipv4(0x0B000001));
    EXPECT_TRUE(broadcast_ca(ca_ipv4(kHostABroadcast)));
  }
  // A null buffer is refused before anything is allocated, which is why one live block remains.
  EXPECT_EQ(AddrInfo_SetLocalAddresses(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(host_addresses_local());
  EXPECT_EQ(km::control::pool_stats(kLocalListTag).live_blocks, 1u) << "the current list alone";
}

TEST_F(LocalAddressesTest, APushThatCannotBeCopiedFailsWithTheAllocationsStatusAndKeepsTheList) {
  ASSERT_EQ(push_addresses(host_addresses().build()), STATUS_SUCCESS);
  // With allocations for the tag failing, obj_create_n fails and its status is returned as is,
  // before the current list or the cache is touched.
  km::control::fail_allocations(kLocalListTag, true);
  const NTSTATUS status = push_addresses(LocalAddressesBuilder().ipv4(0x0B000001).build());
  km::control::fail_allocations(kLocalListTag, false);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(km::control::pool_stats(kLocalListTag).failures, 1u);
  km::control::reset_pool_failures();
  EXPECT_TRUE(host_addresses_local());
  EXPECT_FALSE(local_ipv4(0x0B000001));
}

TEST_F(LocalAddressesTest, SettingNoListLeavesNoAddress) {
  ASSERT_EQ(push_addresses(host_addresses().build()), STATUS_SUCCESS);
  // The current list is exchanged for null and the cache is rebuilt from null, which decides every
  // query as not local. The holder's reference was the last one, so no block remains.
  EXPECT_EQ(IntAddrInfo_SetLocalAddressesObj(nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(local_ipv4(kHostA));
  EXPECT_FALSE(local_ca(ca_ipv6(kHostIPv6)));
  EXPECT_EQ(km::control::pool_stats(kLocalListTag).live_blocks, 0u);
}

// The clean-up takes the list; a Corbel started again knows no address until the next push.
TEST_F(LocalAddressesTest, NothingIsLeftAfterTheCleanUp) {
  ASSERT_EQ(push_addresses(host_addresses().build()), STATUS_SUCCESS);
  // The second list, laid out with a gap, replaces the first. The clean-up sets no list, so
  // afterwards no block of the tag is left alive.
  ASSERT_EQ(push_addresses(host_addresses().gap(1).build()), STATUS_SUCCESS);
  unload_corbel();
  EXPECT_EQ(km::control::pool_stats(kLocalListTag).live_blocks, 0u);
  ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  EXPECT_FALSE(local_ipv4(kHostA));
  EXPECT_FALSE(local_ipv6(kHostIPv6));
  EXPECT_FALSE(broadcast_ca(ca_ipv4(kHostABroadcast)));
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
}

// ---- Many threads at once

// One thread pushes lists of 3, 30, 31 and 300 addresses in turn (the cache decides some, the walk
// the others), each with the shared address and the shared IPv6 address; the others ask all the
// while. The shared addresses are always local, the stranger never, loopback always when asked.
constexpr ULONG kSharedIPv4 = 0x0A090909;
// Differs from kSharedIPv4 in its last octet only.
constexpr ULONG kStranger = 0x0A090908;
const Ipv6Bytes kSharedIPv6 = ipv6_address(9, 9);
constexpr ULONG kRacePushes = 200;

// Each list holds `size` addresses of each family: size - 1 numbered ones plus the shared one.
// Pushes 1, 5, 9 and so on (30 each) stay cached, while pushes 2, 6, 10 and so on (31 each) need
// the walk. Adding push * 1000 keeps each push's IPv4 addresses apart, and gap(push % 3) varies
// the layout.
Bytes race_list(ULONG push) {
  static constexpr uint32_t kSizes[] = {3, 30, 31, 300};
  const uint32_t size = kSizes[push % 4];
  LocalAddressesBuilder list;
  for (uint32_t n = 1; n < size; ++n) list.ipv4(0x0A000000 + push * 1000 + n);
  list.ipv4(kSharedIPv4).ipv6(kSharedIPv6);
  // For n below 300 the high byte is at most 1, so no numbered IPv6 address equals 9:9 or the
  // unlisted 9:8.
  for (uint32_t n = 1; n < size; ++n) list.ipv6(ipv6_address(static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)));
  return list.gap(push % 3).build();
}

struct AddressRaceThread {
  ULONG index;  // 0 pushes
  std::atomic<bool>* pushing_done;
  std::atomic<ULONG>* wrong;
};

VOID run_address_race_thread(PVOID context) {
  auto* thread = static_cast<AddressRaceThread*>(context);
  if (thread->index == 0) {
    // The pushing thread's only work; it sets pushing_done after the last push.
    for (ULONG push = 0; push < kRacePushes; ++push) EXPECT_EQ(push_addresses(race_list(push)), STATUS_SUCCESS);
    thread->pushing_done->store(true);
    return;
  }
  // Pairs the stranger's IPv4 with the shared IPv6, so the query is local only through its IPv6
  // side, whichever of cache and walk decides each family.
  const Bytes shared_both = ca_both(kStranger, kSharedIPv6);
  const Bytes stranger = ca_ipv4(kStranger);
  while (!thread->pushing_done->load()) {
    const bool right = local_ipv4(kSharedIPv4) && local_ipv6(kSharedIPv6) && !local_ipv4(kStranger) &&
                       local_ca(shared_both) && !local_ca(stranger) && local_ipv4(0x7F000001, TRUE) &&
                       !local_ipv6(ipv6_address(9, 8));
    // A wrong answer is counted rather than checked here; the test checks the total once every
    // thread has returned.
    if (!right) thread->wrong->fetch_add(1);
  }
}

TEST_F(LocalAddressesTest, ConcurrentQueriesDuringPushesAreAlwaysRight) {
  // Pushed first so the shared addresses are already local when the askers start. Push 200 gives
  // 200 % 4 = 0, so this list holds 3 addresses of each family.
  ASSERT_EQ(push_addresses(race_list(kRacePushes)), STATUS_SUCCESS);
  std::atomic<bool> pushing_done{false};
  std::atomic<ULONG> wrong{0};
  std::vector<AddressRaceThread> threads;
  // Index 0 pushes; indexes 1 to 3 ask.
  for (ULONG index = 0; index < 4; ++index) threads.push_back({index, &pushing_done, &wrong});
  common_testing::run_system_threads(run_address_race_thread, threads);
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_TRUE(local_ipv4(kSharedIPv4));
  // Each push released its predecessor, so only the last list remains.
  EXPECT_EQ(km::control::pool_stats(kLocalListTag).live_blocks, 1u);
}

}  // namespace
