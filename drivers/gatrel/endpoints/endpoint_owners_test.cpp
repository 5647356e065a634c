// The endpoint owners with Gatrel loaded: records made at resource assignment and by the first
// snapshot, removed at release, by later snapshots, when the monitor stops and when their process
// ends; the owner queries, also as request 0 of the connection helper asks them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corbel/components.h"
#include "endpoints_test_support.h"
#include "km/status.h"
#include "vconn/vconn.h"
#include "wfp_res.h"

namespace {

using namespace endpoints_testing;

using EndpointOwnersTest = EndpointsTest;

// load runs the first snapshot, which inserts one record per table entry: the UDP socket and the
// TCP listener.
TEST_F(EndpointOwnersTest, TheFirstSnapshotFillsTheStoreAndLaterOnesOnlyRemove) {
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  const netio::control::EntryId listener = tcp_listener(server_pid(), SocketAddress::v4(10, 0, 0, 5, 443));
  load();
  EXPECT_EQ(lines_with("Inserted WfpRes object (NSI Endpoint): "), 2u);
  const Owner dns = owner_of(Protocol::kUdp, "192.168.1.5:53");
  ASSERT_EQ(dns.status, STATUS_SUCCESS) << "a socket bound to 0.0.0.0 owns every address of its port";
  EXPECT_EQ(owner_pid(dns), server_pid());
  // The record also carries the owning process's session details.
  EXPECT_EQ(UCHAR{dns.inbound.filled}, 1) << "the server's session was found";

  // The store changes after load: a new socket appears and the listener goes away.
  udp_socket(client_pid(), SocketAddress::v4(10, 0, 0, 5, 5353));
  ASSERT_TRUE(netio::control::remove_entry(listener));
  NSINetMonitorRoutine(nullptr);
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:5353").status, STATUS_NOT_FOUND) << "a later snapshot adds nothing";
  EXPECT_EQ(owner_of(Protocol::kTcp, "10.0.0.5:443").status, STATUS_NOT_FOUND);
  // The single removal is the listener's record.
  EXPECT_EQ(lines_with("(by NSI monitor)"), 1u);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:53")), server_pid());
}

TEST_F(EndpointOwnersTest, AnEndpointAssignedWithoutAHandleIsFoundAtReleaseByItsAddress) {
  load();
  // Handle 0 means no handle metadata is set, so these records carry no handle. Three assignments
  // that differ by address or protocol make three records.
  classify(assignment(Protocol::kUdp, "10.0.0.5:5000", client_pid(), 0));
  classify(assignment(Protocol::kUdp, "10.0.0.6:5000", client_pid(), 0));
  classify(assignment(Protocol::kTcp, "10.0.0.5:5000", client_pid(), 0));
  EXPECT_EQ(lines_with("New WfpRes object "), 3u);
  const std::string pid = std::to_string(client_pid());
  // With no handle given, the log line shows this handle value.
  EXPECT_EQ(lines_with("Entering function (HvALEResourceAssignClassify) Detected resource assignment: PID: " + pid +
                       "; Endpoint: 0xffffffffffffffff; Proto: 17; Local(type1): 10.0.0.5:5000; "
                       "inMetaValues.currentMetadataValues: 0x20; layerData: "),
            1u);

  // No record has handle 0x1000, so the handle lookup fails and the record is then found and
  // removed by its address.
  classify(release(Protocol::kUdp, "10.0.0.5:5000", client_pid(), 0x1000));
  EXPECT_EQ(lines_with("Entering function (HvALEResourceReleaseClassify) Detected resource release: PID: " + pid +
                       "; Endpoint: 0x1000; Proto: 17; Local(type1): 10.0.0.5:5000; "
                       "inMetaValues.currentMetadataValues: 0x8020; "),
            1u);
  // The failed handle lookup is logged, yet the removal still happens.
  EXPECT_EQ(lines_with("Lookup for transportEndpointHandle failed: 0xC0000225"), 1u);
  EXPECT_EQ(lines_with("(by Callback)"), 1u);
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:5000").status, STATUS_NOT_FOUND);
  // The other endpoints of the port keep their records: the address and the protocol decide too.
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.6:5000")), client_pid());
  EXPECT_EQ(owner_pid(owner_of(Protocol::kTcp, "10.0.0.5:5000")), client_pid());

  classify(release(Protocol::kUdp, "10.0.0.7:5000", client_pid(), 0x1008));
  EXPECT_EQ(lines_with("Lookup for NetAddr failed: 0xC0000225"), 1u);
  EXPECT_EQ(lines_with("(by Callback)"), 1u);
}

// Identical assignments are not merged. Each release removes one record, and the handle lookup
// finds a record both times.
TEST_F(EndpointOwnersTest, TwoAssignmentsOfOneEndpointMakeTwoRecordsAndOneReleaseRemovesOne) {
  load();
  classify(assignment(Protocol::kUdp, "10.0.0.5:6000", client_pid(), 0x2000));
  classify(assignment(Protocol::kUdp, "10.0.0.5:6000", client_pid(), 0x2000));
  EXPECT_EQ(lines_with("Inserted WfpRes object: "), 2u);
  classify(release(Protocol::kUdp, "10.0.0.5:6000", client_pid(), 0x2000));
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:6000")), client_pid());
  classify(release(Protocol::kUdp, "10.0.0.5:6000", client_pid(), 0x2000));
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:6000").status, STATUS_NOT_FOUND);
  EXPECT_EQ(lines_with("(by Callback)"), 2u);
  EXPECT_EQ(lines_with("Lookup for transportEndpointHandle failed"), 0u);
}

TEST_F(EndpointOwnersTest, AProcessExitRemovesEveryRecordOfTheProcess) {
  load();
  classify(assignment(Protocol::kUdp, "10.0.0.5:53", server_pid(), 0x3000));
  classify(assignment(Protocol::kTcp, "10.0.0.5:443", server_pid(), 0x3008));
  classify(assignment(Protocol::kUdp, "[2001:db8::5]:53", server_pid(), 0));
  classify(assignment(Protocol::kUdp, "10.0.0.5:7000", client_pid(), 0x3010));
  // Resetting the server's TestProcess ends the process; run_until_idle lets the exit
  // notification's work finish.
  end_server();
  run_until_idle();
  // Three removals: the server's two handled records and the one without a handle. The client's
  // record is not touched.
  EXPECT_EQ(lines_with("(by process monitor)"), 3u);
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:53").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_of(Protocol::kTcp, "10.0.0.5:443").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_of(Protocol::kUdp, "[2001:db8::5]:53").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:7000")), client_pid());
}

// What a query finds, in order: the default direction it offers, and what it should answer.
struct Query {
  // The local address queried.
  const char* local;
  // The direction offered with the query.
  UCHAR default_direction;
  // The status the query should return.
  NTSTATUS status;
  // The direction the query should report.
  UCHAR direction;
};

struct QueryCase {
  const char* name;
  Protocol protocol;
  const char* bound;  // the record's address
  std::vector<Query> queries;
};

class EndpointOwnerQueryTest : public EndpointsTest, public ::testing::WithParamInterface<QueryCase> {};

// The first successful query fixes the record's direction, and later queries report it whatever
// default they offer. For example, in OneAddressInboundFirst the first query offers 0 and gets 0,
// and the second offers 1 but still gets 0.
TEST_P(EndpointOwnerQueryTest, TheFirstQueryFixesTheDirection) {
  const QueryCase& c = GetParam();
  load();
  classify(assignment(c.protocol, c.bound, server_pid(), 0x4000));
  for (const Query& query : c.queries) {
    SCOPED_TRACE(query.local);
    const Owner owner = owner_of(c.protocol, query.local, query.default_direction);
    ASSERT_EQ(owner.status, query.status);
    EXPECT_EQ(owner.direction, query.direction);
    // The reported direction picks which ConnClientInfo carries the owner; the other must stay
    // empty.
    const ConnClientInfo& chosen = query.direction != 0 ? owner.outbound : owner.inbound;
    const ConnClientInfo& other = query.direction != 0 ? owner.inbound : owner.outbound;
    EXPECT_EQ(ULONG{chosen.process_id}, query.status == STATUS_SUCCESS ? server_pid() : 0u);
    EXPECT_EQ(ULONG{other.process_id}, 0u);
  }
  // "Found" is logged once for each successful query and never for a miss.
  EXPECT_EQ(lines_with("Found WfpRes object "), static_cast<size_t>(std::count_if(
                                                    c.queries.begin(), c.queries.end(),
                                                    [](const Query& q) { return q.status == STATUS_SUCCESS; })));
}

INSTANTIATE_TEST_SUITE_P(Records, EndpointOwnerQueryTest,
                         ::testing::Values(QueryCase{"AnyAddressOutboundFirst",
                                                     Protocol::kUdp,
                                                     "0.0.0.0:53",
                                                     {{"192.168.1.5:53", 1, STATUS_SUCCESS, 1},
                                                      {"10.0.0.5:53", 0, STATUS_SUCCESS, 1},
                                                      {"10.0.0.5:54", 0, STATUS_NOT_FOUND, 0}}},
                                           QueryCase{"OneAddressInboundFirst",
                                                     Protocol::kTcp,
                                                     "10.0.0.5:443",
                                                     {{"10.0.0.5:443", 0, STATUS_SUCCESS, 0},
                                                      {"10.0.0.5:443", 1, STATUS_SUCCESS, 0},
                                                      {"10.0.0.6:443", 1, STATUS_NOT_FOUND, 0},
                                                      {"0.0.0.0:443", 1, STATUS_NOT_FOUND, 0}}},
                                           QueryCase{"AnyIPv6Address",
                                                     Protocol::kUdp,
                                                     "[::]:5353",
                                                     {{"[2001:db8::5]:5353", 0, STATUS_SUCCESS, 0},
                                                      {"10.0.0.5:5353", 0, STATUS_NOT_FOUND, 0}}}),
                         [](const ::testing::TestParamInfo<QueryCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(EndpointOwnersTest, ClassificationsWithoutTheirMetadataChangeNothing) {
  load();
  // Process id 0 leaves out the process-id metadata, so the assignment is logged and no record is
  // made.
  classify(assignment(Protocol::kUdp, "10.0.0.5:53", 0, 0x5000));
  EXPECT_EQ(lines_with("There is no FIELD_PROCESS_ID in inMetaValues"), 1u);
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:53").status, STATUS_NOT_FOUND);

  classify(assignment(Protocol::kUdp, "10.0.0.5:53", client_pid(), 0x5000));
  // Handle 0 leaves out the handle metadata, so the release is logged and ignored, and the record
  // stays.
  classify(release(Protocol::kUdp, "10.0.0.5:53", client_pid(), 0));
  EXPECT_EQ(lines_with("There is no TRANSPORT_ENDPOINT_HANDLE in inMetaValues"), 1u);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:53")), client_pid());
  // Null arguments are rejected before any lookup.
  EXPECT_EQ(FindWfpResClientInfo(nullptr, 0, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(EndpointOwnersTest, RecordsOfOtherFamiliesSurviveSnapshotsButNotTheMonitorsStop) {
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  load();
  WfpRes* record = nullptr;
  // A record built by hand whose family is left unset, so it matches no snapshot entry.
  ASSERT_EQ(CreateWfpRes(client_pid(), &record), STATUS_SUCCESS);
  record->local.protocol = 17;
  record->local.port = 9;
  record->endpoint_handle = 0x6000;
  ASSERT_EQ(InsertWfpResObjInHashLists(record), STATUS_SUCCESS);
  obj_release(record);
  NetAddr unset{};
  unset.protocol = 17;
  unset.port = 9;
  Owner owner{};

  // The snapshot leaves this record alone, so the hand-built record is still found with no removal
  // logged.
  NSINetMonitorRoutine(nullptr);
  EXPECT_EQ(FindWfpResClientInfo(&unset, 0, &owner.outbound, &owner.inbound, &owner.direction), STATUS_SUCCESS);
  EXPECT_EQ(lines_with("(by NSI monitor)"), 0u);

  // Deactivating the monitor empties the store. The two removals are this record and the DNS
  // record from load.
  DeactivateNSINetMonitor();
  EXPECT_EQ(FindWfpResClientInfo(&unset, 0, &owner.outbound, &owner.inbound, &owner.direction), STATUS_NOT_FOUND);
  EXPECT_EQ(lines_with("(by NSI monitor)"), 2u);
}

TEST_F(EndpointOwnersTest, AnEngineRestartRefillsTheStore) {
  udp_socket(server_pid(), SocketAddress::v4(10, 0, 0, 5, 53));
  load();
  classify(assignment(Protocol::kUdp, "10.0.0.5:7000", client_pid(), 0x7000));
  // Stopping the filter engine service stops the monitor, which empties the store, assignment
  // records included.
  wfp::control::stop_service();
  run_until_idle();
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:53").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:7000").status, STATUS_NOT_FOUND) << "the monitor's stop empties all";
  wfp::control::start_service();
  run_until_idle();
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:53")), server_pid());
  // Two inserts in total: one from load's first snapshot and one from the first snapshot after the
  // restart.
  EXPECT_EQ(lines_with("Inserted WfpRes object (NSI Endpoint): "), 2u);
}

TEST_F(EndpointOwnersTest, ASnapshotRemovesNoRecordMadeAfterItsTablesWereRead) {
  load();
  // Bound before the tables are read, but in none of them: gone.
  classify(assignment(Protocol::kTcp, "10.0.0.5:8080", client_pid(), 0x8000));
  // Bound once the tables are read, while the snapshot is being published.
  table_reads().after_udp_read = [this] { classify(assignment(Protocol::kUdp, "10.0.0.5:7777", client_pid(), 0x8008)); };
  NSINetMonitorRoutine(nullptr);
  // The TCP record existed before the reads and matches no table entry, so the snapshot removes
  // it.
  EXPECT_EQ(owner_of(Protocol::kTcp, "10.0.0.5:8080").status, STATUS_NOT_FOUND);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:7777")), client_pid());
}

TEST_F(EndpointOwnersTest, RequestZeroForAListenersAddressIsAnsweredByTheStore) {
  tcp_listener(server_pid(), SocketAddress::v4(10, 0, 0, 5, 443));
  load();
  const NetAddr local = local_addr(Protocol::kTcp, "10.0.0.5:443");
  const NetAddr remote = local_addr(Protocol::kTcp, "198.51.100.9:50123");
  ConnInfoByAddressesRequest arguments = {};
  arguments.local = &local;
  arguments.remote = &remote;
  arguments.direction_hint = 0;
  // Preset to a value the request must overwrite, so the check below shows the direction was
  // actually written.
  arguments.direction = 0xEE;
  VConnHelperRequest request = {kVConnHelperConnectionInfoByAddresses, &arguments};
  EXPECT_EQ(Component_Lock_And_Call_User_Control_Fn(&kVConnHelperComponent, &request), STATUS_SUCCESS);
  EXPECT_EQ(ULONG{arguments.direction}, 0u);
  // With direction 0 the owner arrives in clients[1], and clients[0] stays empty.
  EXPECT_EQ(UCHAR{arguments.clients[0].filled}, 0);
  EXPECT_EQ(UCHAR{arguments.clients[1].filled}, 1);
  EXPECT_EQ(ULONG{arguments.clients[1].process_id}, server_pid());
}

class EndpointOwnersWithoutReleaseLayerTest : public EndpointsTest {
 protected:
  // A profile without the resource-release layer, so no release classification reaches Gatrel.
  wfp::control::OsProfile os_profile() const override { return without_resource_release(); }
};

// With no release layer, a closed endpoint's record goes only at the next periodic snapshot, which
// advancing one monitor period brings about.
TEST_F(EndpointOwnersWithoutReleaseLayerTest, EachSnapshotRemovesTheRecordsOfClosedEndpoints) {
  const netio::control::EntryId dns = udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  load();
  run_until_idle();
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:53")), server_pid());
  ASSERT_TRUE(netio::control::remove_entry(dns));
  advance(kMonitorPeriod);
  run_until_idle();
  EXPECT_EQ(owner_of(Protocol::kUdp, "10.0.0.5:53").status, STATUS_NOT_FOUND);
  EXPECT_EQ(lines_with("(by NSI monitor)"), 1u);
}

}  // namespace
