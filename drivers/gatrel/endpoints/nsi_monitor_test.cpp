// The endpoint-table monitor with Gatrel loaded: the routines found in NETIO.SYS or not, the reads
// of both tables, the snapshots, and when the monitor runs: once at the registration where the
// resource-release layer exists, every period where it does not.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/objects.h"
#include "endpoints_test_support.h"
#include "km/status.h"

namespace {

using namespace endpoints_testing;

// A profile named custom whose TCP dynamic entry size is `bytes`, the other fields left at their
// defaults.
wfp::control::OsProfile with_tcp_entries_of(ULONG bytes) {
  wfp::control::OsProfile profile;
  profile.name = "custom";
  profile.tcp_dynamic_entry_size = bytes;
  return profile;
}

// system_entry_size is the dynamic entry size the simulated TCP table accepts; sizes_asked is the
// sequence of sizes the read is expected to try.
struct EntrySizeCase {
  const char* name;
  ULONG system_entry_size;
  std::vector<ULONG> sizes_asked;
};

class NsiTableEntrySizeTest : public EndpointsTest, public ::testing::WithParamInterface<EntrySizeCase> {
 protected:
  wfp::control::OsProfile os_profile() const override { return with_tcp_entries_of(GetParam().system_entry_size); }
};

// Older accepts 12 at once; Newer refuses 12 and the retry asks 16, yet both count one TCP read
// and no failure.
TEST_P(NsiTableEntrySizeTest, ATcpReadRefusedForItsEntrySizeIsRetriedOnceWithTheOther) {
  tcp_listener(server_pid(), SocketAddress::v4(10, 0, 0, 5, 443));
  load();
  EXPECT_EQ(table_reads().dynamic_sizes(), GetParam().sizes_asked);
  EXPECT_EQ(table_reads().tcp, 1);
  EXPECT_EQ(table_reads().udp, 1);
  EXPECT_TRUE(gatrel_failures().empty());
  // The listener's owner comes from the snapshot published at the registration.
  EXPECT_EQ(owner_pid(owner_of(Protocol::kTcp, "10.0.0.5:443")), server_pid());
  // The current snapshot keeps its two tables until the monitor stops.
  EXPECT_EQ(netio::control::tables_outstanding(), 2u);
  unload();
  // Unloading drops the current snapshot, so both its tables go back to NsiFreeTable.
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Systems, NsiTableEntrySizeTest,
                         ::testing::Values(EntrySizeCase{"Older", 12, {12}}, EntrySizeCase{"Newer", 16, {12, 16}}),
                         [](const ::testing::TestParamInfo<EntrySizeCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// What the system lacks of NETIO.SYS, and where the monitor replaces the release layer.
struct LookupCase {
  const char* name;
  const char* missing_export;  // null: the whole module is missing
  bool resource_release;
  const char* line;
};

// With resource_release the default profile keeps the release layer; otherwise the monitor must
// replace it.
class NsiLookupTest : public EndpointsTest, public ::testing::WithParamInterface<LookupCase> {
 protected:
  wfp::control::OsProfile os_profile() const override {
    return GetParam().resource_release ? wfp::control::OsProfile{} : without_resource_release();
  }
};

TEST_P(NsiLookupTest, WithoutTheRoutinesTheModuleStartsAndEveryReadFails) {
  const LookupCase& c = GetParam();
  // A null missing_export removes NETIO.SYS itself; otherwise that one export is set to null, so
  // its lookup fails.
  if (c.missing_export == nullptr) {
    ASSERT_TRUE(km::control::remove_module(kNetioModuleFileName));
  } else {
    ASSERT_TRUE(km::control::set_module_export(kNetioModuleFileName, c.missing_export, nullptr));
  }
  if (c.resource_release) {
    load();
    // With the layer, the registration's single run of the routine logs the read failure once, and
    // the start still succeeds.
    EXPECT_EQ(lines_with("NSIEnumTCPConnections failed: 0xC0000002"), 1u) << "the snapshot at the registration";
    EXPECT_EQ(lines_with("NsiAllocateAndGetTable(TCP) failed: 0xC0000002"), 1u);
  } else {
    // The monitor cannot replace the missing layer: the registration, and so the start, fails.
    EXPECT_EQ(load_gatrel(), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(lines_with("TakeCurrentSnapshot failed: 0xC0000002"), 1u);
    EXPECT_EQ(lines_with("ActivateNSINetMonitor failed: 0xC0000002"), 1u);
  }
  // The routines are looked up once, at the module start, so the lookup failure is logged once.
  EXPECT_EQ(lines_with(c.line), 1u);
  // No read reaches the tables: a missing routine ends each read before NETIO.SYS is asked.
  EXPECT_EQ(table_reads().tcp + table_reads().udp, 0);
  // The thread never runs: with the layer nothing starts it, and without it the activation fails
  // before the start.
  EXPECT_FALSE(NSINetMonitorIsActive());
}

INSTANTIATE_TEST_SUITE_P(
    Systems, NsiLookupTest,
    ::testing::Values(LookupCase{"NoModule", nullptr, true, "KeQueryKernelModuleHandle(NETIO.SYS) failed: 0xC0000225"},
                      LookupCase{"NoReadRoutine", "NsiAllocateAndGetTable", true,
                                 "MmGetKernelModuleRoutineAddress(NsiAllocateAndGetTable) failed: 0xC0000225"},
                      LookupCase{"NoFreeRoutine", "NsiFreeTable", true,
                                 "MmGetKernelModuleRoutineAddress(NsiFreeTable) failed: 0xC0000225"},
                      LookupCase{"NoModuleNorReleaseLayer", nullptr, false,
                                 "KeQueryKernelModuleHandle(NETIO.SYS) failed: 0xC0000225"},
                      LookupCase{"NoFreeRoutineNorReleaseLayer", "NsiFreeTable", false,
                                 "MmGetKernelModuleRoutineAddress(NsiFreeTable) failed: 0xC0000225"}),
    [](const ::testing::TestParamInfo<LookupCase>& param_info) { return std::string(param_info.param.name); });

using NsiSnapshotTest = EndpointsTest;

TEST_F(NsiSnapshotTest, ASnapshotIsSortedWithTheSocketsOfOneEndpointMerged) {
  const std::array<UINT8, 16> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  // Two sockets of the server on one address, port and protocol are one endpoint.
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  udp_socket(server_pid(), SocketAddress::v6(v6, 5353));
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  tcp_listener(server_pid(), SocketAddress::v4(10, 0, 0, 5, 443));
  netio::control::add_tcp_entry({SocketAddress::v4(10, 0, 0, 5, 49152), SocketAddress::v4(192, 0, 2, 7, 80),
                                 client_pid(), netio::control::TcpState::kEstablished});
  load();

  NsiSnapshot* snapshot = nullptr;
  // A snapshot taken directly, apart from the monitor's current one; the test releases its
  // reference.
  ASSERT_EQ(TakeCurrentSnapshot(&snapshot), STATUS_SUCCESS);
  // Only the local address of a connection is kept, and of an IPv6 address nothing after it.
  std::vector<NsiEndpointEntry> expected = {
      nsi_v4_entry(server_pid(), 17, {0, 0, 0, 0}, 53),
      nsi_v6_entry(server_pid(), 17, v6, 5353),
      nsi_v4_entry(server_pid(), 6, {10, 0, 0, 5}, 443),
      nsi_v4_entry(client_pid(), 6, {10, 0, 0, 5}, 49152),
  };
  // The snapshot's entries are in memory order, so the expectation is sorted the same way.
  std::sort(expected.begin(), expected.end(), in_memory_order);
  ASSERT_EQ(snapshot->count, expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // The whole 36 bytes are compared, so the zero bytes after each address are checked too.
    EXPECT_EQ(std::memcmp(&snapshot->entries[i], &expected[i], sizeof(NsiEndpointEntry)), 0) << "entry " << i;
  }
  obj_release(snapshot);
}

TEST_F(NsiSnapshotTest, AFailedReadEndsTheSnapshotAndFreesWhatWasRead) {
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  load();
  // Only the next UDP read fails, after the load's snapshot already stands.
  netio::control::fail_next_reads(1, STATUS_INSUFFICIENT_RESOURCES, netio::control::ReadKind::kUdp);
  NsiSnapshot* snapshot = nullptr;
  EXPECT_EQ(TakeCurrentSnapshot(&snapshot), STATUS_INSUFFICIENT_RESOURCES);
  // The failed snapshot hands nothing out, and both the table read and the snapshot log their
  // failure.
  EXPECT_EQ(snapshot, nullptr);
  EXPECT_EQ(lines_with("NsiAllocateAndGetTable(UDP) failed: 0xC000009A"), 1u);
  EXPECT_EQ(lines_with("NSIEnumUDPConnections failed: 0xC000009A"), 1u);
  EXPECT_EQ(netio::control::tables_outstanding(), 2u) << "only the current snapshot's tables";
}

TEST_F(NsiSnapshotTest, ADeactivationPublishesAnEmptyNewSnapshot) {
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  tcp_listener(server_pid(), SocketAddress::v4(10, 0, 0, 5, 443));
  load();
  ChangeRecorder& recorder = record_changes();
  // The one change reports both previous entries, no new ones, and has_new false for the all-ones
  // sequence.
  DeactivateNSINetMonitor();
  const std::vector<Change> changes = recorder.changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].previous.size(), 2u);
  EXPECT_TRUE(changes[0].current.empty());
  EXPECT_FALSE(changes[0].has_new);
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
  // The snapshot is already gone, so this second call publishes nothing.
  DeactivateNSINetMonitor();
  EXPECT_EQ(recorder.changes().size(), 1u) << "no snapshot, nothing to publish";
}

// ---- When the monitor runs

TEST_F(NsiSnapshotTest, WithTheReleaseLayerOneSnapshotIsPublishedAtTheRegistrationAndNoneAfter) {
  // The registration's run of the routine reads each table once.
  load();
  EXPECT_EQ(table_reads().udp, 1);
  // Where the release layer exists the thread is never started and the replacement line is not
  // logged.
  EXPECT_FALSE(NSINetMonitorIsActive());
  EXPECT_EQ(lines_with("Using NSI resource monitor"), 0u);
  // Four periods later still no further read has happened.
  advance(4 * kMonitorPeriod);
  run_until_idle();
  EXPECT_EQ(table_reads().udp, 1);
}

class NsiMonitorWithoutReleaseLayerTest : public EndpointsTest {
 protected:
  wfp::control::OsProfile os_profile() const override { return without_resource_release(); }
};

TEST_F(NsiMonitorWithoutReleaseLayerTest, TheMonitorPublishesAtOnceThenOncePerPeriod) {
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  // Loading activates the monitor: its trial snapshot and the kicked first run make two UDP reads.
  load();
  run_until_idle();
  EXPECT_EQ(lines_with("Using NSI resource monitor as ALE_RESOURCE_RELEASE_V4 replacement"), 1u);
  EXPECT_TRUE(NSINetMonitorIsActive());
  // The activation's trial snapshot, then the first published one.
  EXPECT_EQ(table_reads().udp, 2);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:53")), server_pid());
  // One tick short of the period gives no read; the tick that completes it gives the third.
  advance(kMonitorPeriod - 1);
  run_until_idle();
  EXPECT_EQ(table_reads().udp, 2);
  advance(1);
  run_until_idle();
  EXPECT_EQ(table_reads().udp, 3);
  // The following full period gives the fourth read.
  advance(kMonitorPeriod);
  run_until_idle();
  EXPECT_EQ(table_reads().udp, 4);
  // Unloading stops the thread and frees the current snapshot's tables.
  unload();
  EXPECT_FALSE(NSINetMonitorIsActive());
  EXPECT_EQ(netio::control::tables_outstanding(), 0u);
}

TEST_F(NsiMonitorWithoutReleaseLayerTest, AFailedPeriodicReadKeepsThePreviousSnapshot) {
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  load();
  run_until_idle();
  ChangeRecorder& recorder = record_changes();
  // The next TCP read fails, so this period's snapshot is skipped and nothing is published.
  netio::control::fail_next_reads(1, STATUS_INSUFFICIENT_RESOURCES, netio::control::ReadKind::kTcp);
  advance(kMonitorPeriod);
  run_until_idle();
  EXPECT_EQ(lines_with("NSIEnumTCPConnections failed: 0xC000009A"), 1u);
  EXPECT_TRUE(recorder.changes().empty());
  // The owner records of the kept snapshot still answer.
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:53")), server_pid());

  // A new listener that the next successful period will see.
  tcp_listener(client_pid(), SocketAddress::v4(10, 0, 0, 5, 8080));
  advance(kMonitorPeriod);
  run_until_idle();
  const std::vector<Change> changes = recorder.changes();
  ASSERT_EQ(changes.size(), 1u);
  // The change goes from the snapshot before the failure (one entry) to the new one (two), with a
  // new sequence.
  EXPECT_EQ(changes[0].previous.size(), 1u) << "the snapshot before the failed read";
  EXPECT_EQ(changes[0].current.size(), 2u);
  EXPECT_TRUE(changes[0].has_new);
}

}  // namespace
