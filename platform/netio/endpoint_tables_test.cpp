// NETIO.SYS's endpoint tables: what a read copies out, the entry sizes it holds callers to, the
// failures a test switches on, the module list that carries the routines, and the accounting of
// the tables handed out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "km/control/kernel.h"
#include "km/control/modules.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/status.h"
#include "netio/control/endpoints.h"
#include "netio/nsi.h"
#include "testing/kernel/background_thread.h"
#include "testing/kernel/kernel_fixture.h"
#include "wfp/control/os_profile.h"

namespace {

using netio::control::SocketAddress;
using netio::control::TcpEntry;
using netio::control::TcpState;
using netio::control::UdpEntry;

constexpr std::array<UINT8, 16> kV6Address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};

// Both routines are looked up in NETIO.SYS's module list on each call, so a test that takes an
// export away or removes the module sees null here.
NsiAllocateAndGetTableFn allocate_and_get() {
  return reinterpret_cast<NsiAllocateAndGetTableFn>(km::control::module_export("NETIO.SYS", "NsiAllocateAndGetTable"));
}
NsiFreeTableFn free_table() {
  return reinterpret_cast<NsiFreeTableFn>(km::control::module_export("NETIO.SYS", "NsiFreeTable"));
}

// One read's outcome: the parts copied out of the pool blocks, which are freed at once.
struct Read {
  // STATUS_PENDING marks a read that never got an answer; any status the routine returns replaces
  // it.
  NTSTATUS status = STATUS_PENDING;
  ULONG count = 0;
  // Each holds size times count bytes of its part, or nothing when the part was not asked for or
  // the read failed.
  std::vector<UINT8> keys, dynamic_part, static_part;
};

// What one request asks for: the parts (a size of 0 asks for none) and the rest of the arguments.
struct Request {
  // The defaults ask the TCP connection table for keys, 16-byte dynamic entries and static
  // entries, and never for the read-write part.
  ULONG store = NsiActive;
  const NPI_MODULEID* module = &NPI_MS_TCP_MODULEID;
  ULONG table = kNsiTcpConnectionTable;
  ULONG key_size = kNsiTcpKeyBytes;
  ULONG dynamic_size = 16;
  ULONG static_size = kNsiTcpStaticBytes;
  bool read_write = false;
};

Request tcp_request(ULONG dynamic_size = 16) {
  Request request;
  request.dynamic_size = dynamic_size;
  return request;
}

Request udp_request() {
  Request request;
  request.module = &NPI_MS_UDP_MODULEID;
  request.table = kNsiUdpEndpointTable;
  request.key_size = kNsiUdpKeyBytes;
  // The UDP table has no dynamic part, and asking for one is refused, as
  // BadRequestsAreRefusedWithNothingAllocated checks.
  request.dynamic_size = 0;
  request.static_size = kNsiUdpStaticBytes;
  return request;
}

Read read(const Request& request) {
  PVOID keys = nullptr;
  PVOID read_write = nullptr;
  PVOID dynamic_part = nullptr;
  PVOID static_part = nullptr;
  Read out;
  // A size of 0 passes a null pointer for that part, so the routine allocates only the parts asked
  // for; the read-write part always goes with a size of 0.
  out.status = allocate_and_get()(
      request.store, request.module, request.table, request.key_size != 0 ? &keys : nullptr, request.key_size,
      request.read_write ? &read_write : nullptr, 0, request.dynamic_size != 0 ? &dynamic_part : nullptr,
      request.dynamic_size, request.static_size != 0 ? &static_part : nullptr, request.static_size, &out.count, 0);
  // A refused or failed read must leave every out pointer null, so nothing is left to free.
  if (!NT_SUCCESS(out.status)) {
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(dynamic_part, nullptr);
    EXPECT_EQ(static_part, nullptr);
    return out;
  }
  auto copy = [&out](PVOID part, ULONG size, std::vector<UINT8>& into) {
    // Copies before the free below gives the blocks back; size times count is the part's whole
    // length.
    if (part != nullptr) into.assign(static_cast<UINT8*>(part), static_cast<UINT8*>(part) + size * out.count);
  };
  copy(keys, request.key_size, out.keys);
  copy(dynamic_part, request.dynamic_size, out.dynamic_part);
  copy(static_part, request.static_size, out.static_part);
  // Frees every part in one call, null ones included, so each successful read leaves no table
  // outstanding.
  free_table()(keys, read_write, dynamic_part, static_part);
  return out;
}

std::vector<UINT8> slice(const std::vector<UINT8>& bytes, size_t offset, size_t length) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
          bytes.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

// memcpy reads the u32 whatever the alignment of the offset, in host byte order.
ULONG u32_at(const std::vector<UINT8>& bytes, size_t offset) {
  ULONG value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A key's socket address as the tables lay it out.
std::vector<UINT8> v4_key(UINT8 a, UINT8 b, UINT8 c, UINT8 d, USHORT port) {
  // Family 2 (kFamilyV4) at byte 0, the port big-endian at bytes 2 and 3, the address at byte 4,
  // and the rest of the 28 bytes zero.
  std::vector<UINT8> key(28, 0);
  key[0] = 2;
  key[2] = static_cast<UINT8>(port >> 8);
  key[3] = static_cast<UINT8>(port);
  key[4] = a;
  key[5] = b;
  key[6] = c;
  key[7] = d;
  return key;
}

std::vector<UINT8> v6_key(const std::array<UINT8, 16>& address, USHORT port, ULONG flow_info) {
  std::vector<UINT8> key(28, 0);
  // Family 23 (kFamilyV6), the port big-endian, then the flow information in host order at byte 4
  // and the 16 address bytes at byte 8.
  key[0] = 23;
  key[2] = static_cast<UINT8>(port >> 8);
  key[3] = static_cast<UINT8>(port);
  std::memcpy(key.data() + 4, &flow_info, 4);
  std::memcpy(key.data() + 8, address.data(), 16);
  return key;
}

class EndpointTablesTest : public testing_support::KernelTest {
 protected:
  static ULONG live_blocks() {
    // Blocks still allocated under the tables' pool tag; 0 means every part handed out was freed.
    return static_cast<ULONG>(km::control::pool_stats(netio::control::kTablePoolTag).live_blocks);
  }
};

TEST_F(EndpointTablesTest, ReadsCopyEveryEntryOfBothFamilies) {
  SocketAddress v6_local = SocketAddress::v6(kV6Address, 443);
  v6_local.flow_info = 0x01020304;
  netio::control::add_tcp_entry(
      {SocketAddress::v4(10, 0, 0, 5, 50000), SocketAddress::v4(192, 168, 1, 9, 80), 0x104, TcpState::kEstablished});
  // A listener: its remote has family kFamilyV6 and everything else zero, which the fourth key
  // slot checks.
  netio::control::add_tcp_entry({v6_local, SocketAddress{netio::control::kFamilyV6}, 0x108, TcpState::kListen});
  netio::control::add_udp_entry({SocketAddress::v4(0, 0, 0, 0, 53), 0x10c});
  netio::control::add_udp_entry({SocketAddress::v6(kV6Address, 5353), 0x110});

  const Read tcp = read(tcp_request());
  ASSERT_EQ(tcp.status, STATUS_SUCCESS);
  ASSERT_EQ(tcp.count, 2u);
  // Each TCP key is 56 bytes, the local address and then the remote one, so the second entry's key
  // starts at 56.
  EXPECT_EQ(slice(tcp.keys, 0, 28), v4_key(10, 0, 0, 5, 50000));
  EXPECT_EQ(slice(tcp.keys, 28, 28), v4_key(192, 168, 1, 9, 80));
  EXPECT_EQ(slice(tcp.keys, 56, 28), v6_key(kV6Address, 443, 0x01020304));
  EXPECT_EQ(slice(tcp.keys, 84, 28), v6_key({}, 0, 0));
  // Static entries sit 32 bytes apart, each holding its entry's process id at byte 12.
  EXPECT_EQ(u32_at(tcp.static_part, 12), 0x104u);
  EXPECT_EQ(u32_at(tcp.static_part, 32 + 12), 0x108u);
  // Each 16-byte dynamic entry opens with the state: 5 is kEstablished and 2 is kListen.
  EXPECT_EQ(u32_at(tcp.dynamic_part, 0), 5u);
  EXPECT_EQ(u32_at(tcp.dynamic_part, 16), 2u);

  const Read udp = read(udp_request());
  ASSERT_EQ(udp.status, STATUS_SUCCESS);
  ASSERT_EQ(udp.count, 2u);
  // Each UDP key is one 28-byte address, and the process id opens each 32-byte static entry.
  EXPECT_EQ(slice(udp.keys, 0, 28), v4_key(0, 0, 0, 0, 53));
  EXPECT_EQ(slice(udp.keys, 28, 28), v6_key(kV6Address, 5353, 0));
  EXPECT_EQ(u32_at(udp.static_part, 0), 0x10cu);
  EXPECT_EQ(u32_at(udp.static_part, 32), 0x110u);
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
}

TEST_F(EndpointTablesTest, EqualEntriesStayDistinctAndLeaveOneByOne) {
  const UdpEntry entry{SocketAddress::v4(10, 0, 0, 5, 53), 0x104};
  const netio::control::EntryId first = netio::control::add_udp_entry(entry);
  const netio::control::EntryId second = netio::control::add_udp_entry(entry);
  // Ids come from a counter, so adding an equal entry twice still gives two entries.
  EXPECT_NE(first, second);
  EXPECT_EQ(read(udp_request()).count, 2u);
  EXPECT_TRUE(netio::control::remove_entry(first));
  // A second removal of the same id finds nothing and answers false.
  EXPECT_FALSE(netio::control::remove_entry(first));
  EXPECT_EQ(netio::control::udp_entries(), std::vector<UdpEntry>{entry});
  EXPECT_TRUE(netio::control::tcp_entries().empty());
  EXPECT_TRUE(netio::control::remove_entry(second));
  const Read empty = read(udp_request());
  // An empty table still reads successfully, with a count of 0.
  EXPECT_EQ(empty.status, STATUS_SUCCESS);
  EXPECT_EQ(empty.count, 0u);
}

struct SizeCase {
  const char* profile;
  ULONG dynamic_size;
  NTSTATUS status;
};

TEST_F(EndpointTablesTest, TheTcpDynamicEntrySizeIsTheOsProfiles) {
  netio::control::add_tcp_entry({SocketAddress::v4(10, 0, 0, 5, 1), SocketAddress::v4(10, 0, 0, 6, 2), 0x104});
  // The TCP dynamic entry size must match the applied profile exactly: 16 for the first profile
  // and 12 for the other two. The other size, whether larger or smaller, is answered
  // STATUS_BUFFER_TOO_SMALL.
  const SizeCase cases[] = {
      {"10.0.19045", 16, STATUS_SUCCESS}, {"10.0.19045", 12, STATUS_BUFFER_TOO_SMALL},
      {"6.1.7601", 12, STATUS_SUCCESS},   {"6.1.7601", 16, STATUS_BUFFER_TOO_SMALL},
      {"6.0.6002", 12, STATUS_SUCCESS},   {"6.0.6002", 16, STATUS_BUFFER_TOO_SMALL},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.profile << ", " << c.dynamic_size);
    wfp::control::OsProfile profile = *wfp::control::named_os_profile(c.profile);
    // Only the entry size matters here; the layers stay as the fresh engine has them.
    profile.resource_release = profile.endpoint_closure = profile.mac_frame = true;
    wfp::control::apply_os_profile(profile);
    const Read tcp = read(tcp_request(c.dynamic_size));
    EXPECT_EQ(tcp.status, c.status);
    // A refused read copies nothing, so its dynamic part stays empty.
    EXPECT_EQ(tcp.dynamic_part.size(), NT_SUCCESS(c.status) ? c.dynamic_size : 0u);
  }
  // No read in the loop, refused or not, leaves a block behind.
  EXPECT_EQ(live_blocks(), 0u);
}

struct BadRequestCase {
  const char* what;
  Request request;
  NTSTATUS status;
};

TEST_F(EndpointTablesTest, BadRequestsAreRefusedWithNothingAllocated) {
  const NPI_MODULEID other_module = {sizeof(NPI_MODULEID), MIT_GUID, {0xeb004a01, 0x9b1a, 0x11d4, {0x91, 0x23}}};
  NPI_MODULEID by_luid = NPI_MS_TCP_MODULEID;
  by_luid.Type = MIT_IF_LUID;
  NPI_MODULEID short_id = NPI_MS_TCP_MODULEID;
  short_id.Length = 4;
  // Copies a valid request and changes one field, so each case differs from a good request in a
  // single argument.
  auto with = [](Request request, auto change) {
    change(request);
    return request;
  };
  // Argument errors answer STATUS_INVALID_PARAMETER. A key or static size other than the table's
  // own answers STATUS_BUFFER_TOO_SMALL, whether it is smaller (the TCP cases) or larger (the UDP
  // cases).
  const BadRequestCase cases[] = {
      {"store 0", with(tcp_request(), [](Request& r) { r.store = 0; }), STATUS_INVALID_PARAMETER},
      {"no module", with(tcp_request(), [](Request& r) { r.module = nullptr; }), STATUS_INVALID_PARAMETER},
      {"another module", with(tcp_request(), [&](Request& r) { r.module = &other_module; }), STATUS_INVALID_PARAMETER},
      {"module by LUID", with(tcp_request(), [&](Request& r) { r.module = &by_luid; }), STATUS_INVALID_PARAMETER},
      {"short module id", with(tcp_request(), [&](Request& r) { r.module = &short_id; }), STATUS_INVALID_PARAMETER},
      {"TCP table 1", with(tcp_request(), [](Request& r) { r.table = 1; }), STATUS_INVALID_PARAMETER},
      {"UDP table 3", with(udp_request(), [](Request& r) { r.table = 3; }), STATUS_INVALID_PARAMETER},
      {"read-write part", with(tcp_request(), [](Request& r) { r.read_write = true; }), STATUS_INVALID_PARAMETER},
      {"UDP dynamic part", with(udp_request(), [](Request& r) { r.dynamic_size = 16; }), STATUS_INVALID_PARAMETER},
      {"TCP keys of 28", with(tcp_request(), [](Request& r) { r.key_size = 28; }), STATUS_BUFFER_TOO_SMALL},
      {"UDP keys of 56", with(udp_request(), [](Request& r) { r.key_size = 56; }), STATUS_BUFFER_TOO_SMALL},
      {"TCP static of 16", with(tcp_request(), [](Request& r) { r.static_size = 16; }), STATUS_BUFFER_TOO_SMALL},
      {"UDP static of 48", with(udp_request(), [](Request& r) { r.static_size = 48; }), STATUS_BUFFER_TOO_SMALL},
  };
  // Both tables hold an entry, so no refusal here can come from an empty table.
  netio::control::add_tcp_entry({SocketAddress::v4(10, 0, 0, 5, 1), SocketAddress::v4(10, 0, 0, 6, 2), 0x104});
  netio::control::add_udp_entry({SocketAddress::v4(10, 0, 0, 5, 53), 0x104});
  for (const BadRequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.request).status, c.status);
  }
  // Starts at 7 so the check below proves the routine wrote the count.
  ULONG count = 7;
  // Without a count pointer, even a request for no part is refused.
  EXPECT_EQ(allocate_and_get()(NsiActive, &NPI_MS_UDP_MODULEID, kNsiUdpEndpointTable, nullptr, 0, nullptr, 0, nullptr,
                               0, nullptr, 0, nullptr, 0),
            STATUS_INVALID_PARAMETER);
  // No part asked for: only the count.
  EXPECT_EQ(allocate_and_get()(NsiActive, &NPI_MS_UDP_MODULEID, kNsiUdpEndpointTable, nullptr, 0, nullptr, 0, nullptr,
                               0, nullptr, 0, &count, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  // Refused requests allocate nothing and record no table.
  EXPECT_EQ(live_blocks(), 0u);
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
}

TEST_F(EndpointTablesTest, OnlyThePartsAskedForAreAllocatedAndATableCountsUntilItsLastPartIsFreed) {
  netio::control::add_tcp_entry({SocketAddress::v4(10, 0, 0, 5, 1), SocketAddress::v4(10, 0, 0, 6, 2), 0x104});
  PVOID keys = nullptr;
  PVOID static_part = nullptr;
  ULONG count = 0;
  // Only keys and static parts are asked for: the dynamic size is passed with a null pointer, so
  // no dynamic part is made.
  ASSERT_EQ(allocate_and_get()(NsiActive, &NPI_MS_TCP_MODULEID, kNsiTcpConnectionTable, &keys, kNsiTcpKeyBytes, nullptr,
                               0, nullptr, 16, &static_part, kNsiTcpStaticBytes, &count, 0),
            STATUS_SUCCESS);
  // Two blocks, one per part asked for, are recorded as a single table.
  EXPECT_EQ(live_blocks(), 2u);
  EXPECT_EQ(netio::control::tables_outstanding(), 1u);
  // An empty table is a table too.
  netio::control::remove_entry(netio::control::add_udp_entry({}));
  PVOID udp_keys = nullptr;
  ASSERT_EQ(allocate_and_get()(NsiActive, &NPI_MS_UDP_MODULEID, kNsiUdpEndpointTable, &udp_keys, kNsiUdpKeyBytes,
                               nullptr, 0, nullptr, 0, nullptr, 0, &count, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(count, 0u);
  // Even with no entries, a part asked for is allocated and the table is recorded.
  EXPECT_NE(udp_keys, nullptr);
  EXPECT_EQ(netio::control::tables_outstanding(), 2u);

  free_table()(keys, nullptr, nullptr, nullptr);
  // A table stays outstanding until its last part is freed: freeing the keys alone leaves the TCP
  // table's static part.
  EXPECT_EQ(netio::control::tables_outstanding(), 2u);
  // Parts of one table may be freed in separate calls.
  free_table()(nullptr, nullptr, nullptr, static_part);
  free_table()(udp_keys, nullptr, nullptr, nullptr);
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
  EXPECT_EQ(live_blocks(), 0u);
}

TEST_F(EndpointTablesTest, AFailedAllocationLeavesNothing) {
  netio::control::add_tcp_entry({SocketAddress::v4(10, 0, 0, 5, 1), SocketAddress::v4(10, 0, 0, 6, 2), 0x104});
  // A TCP request allocates three parts. With n from 1 to 3, the failure lands on each part in
  // turn; the parts allocated before it must be released and no table recorded.
  for (uint64_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    km::control::fail_nth_allocation(netio::control::kTablePoolTag, n);
    EXPECT_EQ(read(tcp_request()).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(live_blocks(), 0u);
    EXPECT_EQ(netio::control::tables_outstanding(), 0u);
  }
  km::control::reset_pool_failures();
  // Once failures are reset, the same request succeeds.
  EXPECT_EQ(read(tcp_request()).status, STATUS_SUCCESS);
}

TEST_F(EndpointTablesTest, SwitchedOnFailuresAnswerTheNextReadsOfTheirKind) {
  const NTSTATUS failure = STATUS_INSUFFICIENT_RESOURCES;
  // Sets two failures for UDP reads only, so the TCP read that follows does not consume one.
  netio::control::fail_next_reads(2, failure, netio::control::ReadKind::kUdp);
  EXPECT_EQ(read(tcp_request()).status, STATUS_SUCCESS);
  // A request refused for its entry size takes no failure.
  Request wrong_size = udp_request();
  wrong_size.static_size = 48;
  EXPECT_EQ(read(wrong_size).status, STATUS_BUFFER_TOO_SMALL);
  // Neither the TCP read nor the refused one took a failure, so both are still there for these two
  // UDP reads.
  EXPECT_EQ(read(udp_request()).status, failure);
  EXPECT_EQ(read(udp_request()).status, failure);
  // With both failures consumed, the third UDP read succeeds.
  EXPECT_EQ(read(udp_request()).status, STATUS_SUCCESS);

  // Without a kind, the failures answer reads of any kind, UDP and TCP alike.
  netio::control::fail_next_reads(2, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(read(udp_request()).status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(read(tcp_request()).status, STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(read(tcp_request()).status, STATUS_SUCCESS);

  netio::control::fail_next_reads(5, failure, netio::control::ReadKind::kTcp);
  // Each call replaces the whole switch, so a count of 0 turns off the five TCP failures set just
  // before.
  netio::control::fail_next_reads(0, failure);
  EXPECT_EQ(read(tcp_request()).status, STATUS_SUCCESS);
  EXPECT_EQ(live_blocks(), 0u);
}

TEST_F(EndpointTablesTest, TheRoutinesAreNetioExportsATestCanTakeAway) {
  // The routines ride in the module list the kernel builds at start.
  EXPECT_THAT(km::control::loaded_modules(), ::testing::Contains(std::string(kNetioModulePath)));
  EXPECT_THAT(km::control::module_export_names(kNetioModuleFileName),
              ::testing::IsSupersetOf({"NsiAllocateAndGetTable", "NsiFreeTable"}));
  // Nulling one export leaves the other to be found; removing the module takes both away.
  ASSERT_TRUE(km::control::set_module_export(kNetioModuleFileName, "NsiFreeTable", nullptr));
  EXPECT_EQ(free_table(), nullptr);
  EXPECT_NE(allocate_and_get(), nullptr);
  ASSERT_TRUE(km::control::remove_module(kNetioModuleFileName));
  EXPECT_EQ(allocate_and_get(), nullptr);
}

TEST_F(EndpointTablesTest, TheKernelsStopReportsTablesNotFreedAndTheNextStartBeginsEmpty) {
  netio::control::add_udp_entry({SocketAddress::v4(10, 0, 0, 5, 53), 0x104});
  // The switched-on failure is consumed by this read, so the read after it hands out a table.
  netio::control::fail_next_reads(1, STATUS_NOT_IMPLEMENTED);
  ASSERT_EQ(read(udp_request()).status, STATUS_NOT_IMPLEMENTED);
  PVOID keys = nullptr;
  ULONG count = 0;
  // The keys are kept and not freed, so the stop has a table to report.
  ASSERT_EQ(allocate_and_get()(NsiActive, &NPI_MS_UDP_MODULEID, kNsiUdpEndpointTable, &keys, kNsiUdpKeyBytes, nullptr,
                               0, nullptr, 0, nullptr, 0, &count, 0),
            STATUS_SUCCESS);
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  EXPECT_THAT(problems, ::testing::Contains("1 endpoint table(s) of NETIO.SYS not freed"));
  // Its block stays with the pool's leak accounting until someone frees it.
  EXPECT_EQ(live_blocks(), 1u);
  // After the restart no table holds this block any more, so it goes straight back to the pool
  // under its tag instead of through NsiFreeTable.
  ExFreePoolWithTag(keys, netio::control::kTablePoolTag);
  // The new kernel begins with no table recorded and no entries.
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
  EXPECT_TRUE(netio::control::udp_entries().empty());
  netio::control::add_udp_entry({SocketAddress::v4(10, 0, 0, 5, 53), 0x104});
  EXPECT_EQ(read(udp_request()).status, STATUS_SUCCESS);  // the failure switch was reset too
}

// Readers on system threads while the host thread adds and removes entries: each read is one
// consistent table, and every table is freed.
class ConcurrentEndpointTablesTest : public EndpointTablesTest {};

TEST_F(ConcurrentEndpointTablesTest, ReadsWhileEntriesComeAndGoSeeWholeTables) {
  constexpr int kRounds = 200;
  // Each reader checks that a table's parts agree with its count and that every entry read is
  // whole, while the host thread changes the table.
  auto reader = [] {
    for (int round = 0; round < kRounds; ++round) {
      const Read udp = read(udp_request());
      ASSERT_EQ(udp.status, STATUS_SUCCESS);
      ASSERT_EQ(udp.keys.size(), udp.count * size_t{kNsiUdpKeyBytes});
      for (ULONG i = 0; i < udp.count; ++i) EXPECT_EQ(u32_at(udp.static_part, i * kNsiUdpStaticBytes), 0x104u);
    }
  };
  testing_support::BackgroundThread first(reader);
  testing_support::BackgroundThread second(reader);
  // Adds an entry each round and removes every second one at once, so the table both grows and
  // shrinks while the readers run.
  for (int round = 0; round < kRounds; ++round) {
    const netio::control::EntryId id =
        netio::control::add_udp_entry({SocketAddress::v4(10, 0, 0, 5, static_cast<USHORT>(1000 + round)), 0x104});
    if (round % 2 == 0) netio::control::remove_entry(id);
  }
  first.join();
  second.join();
  // After both joins, every table the readers took has been freed.
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
  EXPECT_EQ(live_blocks(), 0u);
}

using EndpointTablesDeathTest = EndpointTablesTest;

TEST_F(EndpointTablesDeathTest, AReadAbovePassiveLevelAndAFreeOfAForeignBlockStop) {
  // The threadsafe style runs each death statement in a fresh run of the test binary instead of a
  // plain fork, which matters when threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A read at APC_LEVEL must stop the program with this message instead of reading.
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(APC_LEVEL, &old_irql);
        read(udp_request());
      },
      "NsiAllocateAndGetTable above PASSIVE_LEVEL");
  // A block under the tables' own tag that no read handed out must still be refused.
  EXPECT_DEATH(
      {
        PVOID foreign = ExAllocatePoolWithTag(NonPagedPoolNx, 8, netio::control::kTablePoolTag);
        free_table()(nullptr, nullptr, nullptr, foreign);
      },
      "NsiFreeTable of a block no endpoint table handed out");
}

}  // namespace
