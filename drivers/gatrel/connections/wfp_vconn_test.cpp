// The glue between Gatrel and the virtual-connection manager, with Gatrel loaded as the system
// loads it and the manager's double: the connection helper (component 6) for as long as Gatrel
// runs, and never over another driver's registration; request 0 from the connecting list, the
// manager and the endpoint owners, also as Corbel's access checks ask it; and the pre-check.

#include "connections/wfp_vconn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/registry.h"
#include "common/objects.h"
#include "common/recursive_locks.h"
#include "connections/connection_lists.h"
#include "corbel/access_checks.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/service_ids.h"
#include "corbel/state_stats.h"
#include "km/control/process.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/access_rule_writer.h"
#include "settings/gatrel_test_support.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"
#include "testing/sd87/net_addr.h"
#include "testing/vconn_helper/vconn_helper_client.h"
#include "testing/vconn_manager/vconn_manager_double.h"
#include "vconn/vconn.h"

namespace {

using sd87_testing::net_addr;
using vconn_testing::AddressAnswer;
using vconn_testing::Call;
using vconn_testing::VconnManagerDouble;

// The lookup seeds the manager's direction from this field, so a case that leaves the direction
// unchecked may read it back unchanged.
constexpr ULONG kNoDirection = 0xEE;  // what the request's direction holds before the call

// Only the filled mark and the process id are set; the session stays zeroed, and the checks here
// compare just these two fields.
ConnClientInfo client_of(ULONG pid) {
  ConnClientInfo client = {};
  client.filled = 1;
  client.process_id = pid;
  return client;
}

// Stands for another driver's registration; tests compare routine addresses to tell whose routine
// the registry holds.
NTSTATUS other_helper(const ComponentDescriptor*, PVOID) { return STATUS_SUCCESS; }

// What request 0 answered.
struct Answer {
  // The registry call's own result, with the direction and both client records copied out of the
  // arguments once the call returns.
  NTSTATUS status;
  ULONG direction;
  ConnClientInfo clients[2];
};

// Gatrel not loaded yet, with the manager's double installed for the whole test.
class WFPVconnTest : public gatrel_testing::GatrelTest {
 protected:
  // The double is emplaced before any test loads Gatrel, so Initialize_Vconn and every later
  // manager call made during the test are recorded by it.
  void SetUp() override {
    GatrelTest::SetUp();
    manager_.emplace();
  }

  // Gatrel is unloaded while the double still exists, so the closes and the Cleanup_Vconn made by
  // Cleanup_WFPVconn reach it; only then is the double reset.
  void TearDown() override {
    if (driver() != nullptr) unload();
    manager_.reset();
    GatrelTest::TearDown();
  }

  VconnManagerDouble& manager() { return *manager_; }

  // When the driver object has no DriverUnload set, the unload gate is opened first; either way
  // the unload must return success.
  void unload() {
    if (driver()->DriverUnload == nullptr) open_unload_gate();
    EXPECT_EQ(unload_gatrel(), STATUS_SUCCESS);
  }

  // The helper's status in the registry, or the registry's failure.
  static NTSTATUS helper_status(ULONG* status) {
    *status = 0;
    // Zeroed first so a failed lookup leaves 0 rather than the caller's value.
    return Component_Mgmt_Get_Status(&kVConnHelperComponent, status);
  }

  // The lock taken by the lookup is handed back at once; only the routine's address is kept, for
  // comparison, and it stays nullptr when the lookup gives none.
  static ComponentUserControlFn helper_routine() {
    ComponentObject* component = nullptr;
    ComponentUserControlFn routine = nullptr;
    Component_Get_User_Control_Fn(&kVConnHelperComponent, &component, &routine);
    Component_Unlock(&component);
    return routine;
  }

  // A connection object in the connecting list, which holds its only reference.
  static ConnObj* add_connecting(const NetAddr& local, const NetAddr& remote, ULONG outbound,
                                 const ConnClientInfo& client) {
    ConnectionInfo info = {};
    info.protocol = remote.protocol;
    info.local = local;
    info.remote = remote;
    info.outbound = outbound;
    // Protocol 6 is TCP; the lookup's key compares neither this mark nor the direction, so only
    // the addresses decide a match.
    info.not_tcp = remote.protocol != 6 ? 1 : 0;
    ConnObj* connection = nullptr;
    EXPECT_EQ(CreateConnection(&info, &client, &connection), STATUS_SUCCESS);
    if (connection == nullptr) return nullptr;
    AddConnectionToConnectingList(connection);
    // The creation's reference is dropped after the list takes the object, so the returned pointer
    // stays usable only while the object remains in the connecting list.
    obj_release(connection);
    return connection;
  }

  // Request 0 through the component registry, as another driver asks it.
  static Answer ask(const NetAddr& local, const NetAddr& remote) {
    ConnInfoByAddressesRequest arguments = {};
    arguments.local = &local;
    arguments.remote = &remote;
    // With no hint, the endpoint owners are asked with 0 rather than 1 for the direction.
    arguments.direction_hint = kVConnHelperNoDirectionHint;
    arguments.direction = kNoDirection;
    VConnHelperRequest request = {kVConnHelperConnectionInfoByAddresses, &arguments};
    Answer answer = {};
    // Going through the registry takes the component's lock and reaches
    // WFPVConnHelperUserControlFn, which sends code 0 to WFPGetConnectionInfoByAddresses, as
    // another driver's call would.
    answer.status = Component_Lock_And_Call_User_Control_Fn(&kVConnHelperComponent, &request);
    answer.direction = arguments.direction;
    std::memcpy(answer.clients, arguments.clients, sizeof answer.clients);
    return answer;
  }

 private:
  // Optional so the double is built in SetUp and destroyed in TearDown after the unload.
  std::optional<VconnManagerDouble> manager_;
};

// ---- The component for as long as Gatrel runs

TEST_F(WFPVconnTest, TheHelperIsActivatedAtStartAndWithdrawnAfterTheListsAreEmptied) {
  ULONG status = 0;
  // Before the load nothing is registered under the helper's descriptor.
  EXPECT_EQ(helper_status(&status), STATUS_NOT_FOUND);
  // Only what Gatrel's load and unload log counts: Corbel's start logs the policy it lacks when its
  // own log mask is on, and in its shared library that mask keeps what a refresh of an earlier case
  // of this process read from "TraceMask".
  clear_debug_lines();
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  EXPECT_EQ(helper_status(&status), STATUS_SUCCESS);
  EXPECT_EQ(status, ULONG{COMPONENT_ACTIVATED});
  EXPECT_EQ(helper_routine(), &WFPVConnHelperUserControlFn);

  // A connection announced CONNECTING holds a virtual connection, which the unload closes before
  // the manager stops.
  ConnObj* connection = add_connecting(net_addr("10.0.0.1", 49152, 6), net_addr("192.0.2.7", 80, 6), 1, client_of(100));
  ASSERT_NE(connection, nullptr);
  // The request is marked under the pump lock; ProcessConnectionNotifications then acts on it and
  // creates one virtual connection through the manager.
  recursive_spinlock_acquire(&connection->pump_lock);
  connection->connecting_requested = 1;
  recursive_spinlock_release(&connection->pump_lock);
  ProcessConnectionNotifications(connection);
  ASSERT_EQ(manager().creations().size(), 1u);

  // Cleanup_WFPVconn deactivates and unregisters the helper, then Cleanup_ConnLists closes the
  // virtual connection, then Cleanup_Vconn stops the manager, which is why the calls end with
  // Close then Cleanup.
  unload();
  EXPECT_EQ(helper_status(&status), STATUS_NOT_FOUND);
  const std::vector<Call> calls = manager().calls();
  // At least Initialize, the creation, the Close and the Cleanup.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls.front(), Call::kInitialize);
  EXPECT_EQ(std::vector<Call>(calls.end() - 2, calls.end()), (std::vector<Call>{Call::kClose, Call::kCleanup}));
  ASSERT_EQ(manager().cleanups().size(), 1u);
  EXPECT_EQ(manager().cleanups()[0].closed, 0u) << "nothing was left for the manager to close";
  EXPECT_EQ(manager().references_held(), 0);
  // Both status changes and the unregistration succeeded, so nothing was logged as failed.
  EXPECT_EQ(count_lines_containing("failed"), 0u);
}

TEST_F(WFPVconnTest, GatrelsStartIsRefusedWhileAnotherDriverHoldsTheHelper) {
  // Another registration is left at COMPONENT_LOADED before Gatrel starts.
  const ComponentControl other = {nullptr, nullptr, other_helper};
  ASSERT_EQ(Component_Notify_Loaded(&kVConnHelperComponent, &other), STATUS_SUCCESS);
  EXPECT_EQ(load_gatrel(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count_lines("VConnHelper component is already loaded (status: 0X1)"), 1u);
  EXPECT_EQ(count_lines("RegisterVConnHelperReqHandler failed: 0xC0000001"), 1u);
  // The registration never succeeded, so gVConnHelperRegistered stayed FALSE and Cleanup_WFPVconn
  // logged no change to the helper's status.
  EXPECT_EQ(count_lines_containing("(VConnHelper"), 0u) << "the other registration was not touched";

  ULONG status = 0;
  EXPECT_EQ(helper_status(&status), STATUS_SUCCESS);
  EXPECT_EQ(status, ULONG{COMPONENT_LOADED});
  EXPECT_EQ(helper_routine(), &other_helper);
  // The refused start still ran Cleanup_WFPVconn, which stops the manager it had started.
  EXPECT_EQ(manager().calls(), (std::vector<Call>{Call::kInitialize, Call::kCleanup}));
  // The test withdraws the other registration itself.
  EXPECT_EQ(Component_Notify_Unloaded(&kVConnHelperComponent), STATUS_SUCCESS);
}

TEST_F(WFPVconnTest, AManagerThatFailsToStartLeavesNothingRegistered) {
  // Initialize_WFPVconn gives up before registering the helper but still calls Cleanup_WFPVconn,
  // hence Cleanup follows Initialize.
  manager().initialize_returns(STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(load_gatrel(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(count_lines("Initialize_Vconn failed: 0xC000009A"), 1u);
  ULONG status = 0;
  EXPECT_EQ(helper_status(&status), STATUS_NOT_FOUND);
  EXPECT_EQ(manager().calls(), (std::vector<Call>{Call::kInitialize, Call::kCleanup}));
}

// ---- Request 0

TEST_F(WFPVconnTest, RequestZeroAsksTheConnectingListThenTheManager) {
  enum class Object { None, KnownClient, UnknownClient };
  struct Case {
    const char* what;
    Object object;
    ULONG object_outbound;
    std::optional<AddressAnswer> manager_finds;  // else it fails with manager_failure
    NTSTATUS manager_failure;
    NTSTATUS status;
    std::optional<ULONG> direction;  // not checked when none
    ULONG pids[2];                   // 0: the record is not filled
    bool manager_asked;
  };
  // A client no case's answer should show, so any answer that comes from the connecting list
  // proves the manager's answer was not used.
  const AddressAnswer elsewhere = {kVconnOutbound, {client_of(999), {}}};
  // clang-format off
  const Case cases[] = {
      {"incoming, its client known", Object::KnownClient, 0, elsewhere, 0, STATUS_SUCCESS, 0, {100, 100}, false},
      {"outgoing, its client known", Object::KnownClient, 1, elsewhere, 0, STATUS_SUCCESS, 1, {100, 0}, false},
      {"its client unknown, the manager's direction is not taken", Object::UnknownClient, 0,
       AddressAnswer{kVconnOutbound, {client_of(42), {}}}, 0, STATUS_SUCCESS, 0, {42, 0}, true},
      {"no object, the manager knows it", Object::None, 0, AddressAnswer{kVconnInbound, {client_of(43), client_of(43)}},
       0, STATUS_SUCCESS, 0, {43, 43}, true},
      {"its client unknown to all", Object::UnknownClient, 1, std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND,
       STATUS_SUCCESS, 1, {0, 0}, true},
      {"the manager knows it without a client", Object::None, 0, AddressAnswer{kVconnOutbound, {}}, 0, STATUS_SUCCESS,
       std::nullopt, {0, 0}, true},
      {"known to nobody", Object::None, 0, std::nullopt, STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND,
       std::nullopt, {0, 0}, true},
  };
  // clang-format on
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  // Incremented before each use: the first case uses local port 50001.
  USHORT port = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case its own address pair, so the objects of earlier cases stay out of it.
    const NetAddr local = net_addr("10.0.0.1", ++port, 6);
    const NetAddr remote = net_addr("192.0.2.7", 443, 6);
    if (c.object != Object::None) {
      // A zeroed record has filled 0, so the connecting list gives the direction but does not
      // answer the request.
      const ConnClientInfo client = c.object == Object::KnownClient ? client_of(100) : ConnClientInfo{};
      ASSERT_NE(add_connecting(local, remote, c.object_outbound, client), nullptr);
    }
    if (c.manager_finds) {
      manager().find_by_addresses(*c.manager_finds);
    } else {
      manager().find_by_addresses_fails(c.manager_failure);
    }
    // Counted before the call, so the check below sees whether this case reached the manager.
    const size_t queries = manager().address_queries().size();

    // Example, the third case: the inbound object writes direction 0 without answering; the
    // manager answers outbound with pid 42, but because the object was found its direction 0 is
    // kept, and the filled client ends the lookup with {42, 0}. In the fifth case the manager
    // fails and the owners give nothing, yet the object makes the answer a success with direction
    // 1.
    const Answer answer = ask(local, remote);
    EXPECT_EQ(answer.status, c.status);
    if (c.direction) {
      EXPECT_EQ(answer.direction, *c.direction);
    }
    for (int i = 0; i < 2; ++i) {
      // A record counts as filled only where the case expects a nonzero pid.
      EXPECT_EQ(answer.clients[i].filled, c.pids[i] != 0 ? 1 : 0) << i;
      EXPECT_EQ(ULONG{answer.clients[i].process_id}, c.pids[i]) << i;
    }
    const std::vector<vconn_testing::AddressRecord> asked = manager().address_queries();
    ASSERT_EQ(asked.size(), queries + (c.manager_asked ? 1 : 0));
    if (c.manager_asked) {
      EXPECT_EQ(std::memcmp(&asked.back().local, &local, sizeof local), 0);
      EXPECT_EQ(std::memcmp(&asked.back().remote, &remote, sizeof remote), 0);
    }
  }
}

// Other drivers ask from their classify routines too.
TEST_F(WFPVconnTest, RequestZeroIsAnsweredAtDispatchLevel) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  const NetAddr local = net_addr("10.0.0.1", 50000, 17);
  const NetAddr remote = net_addr("192.0.2.7", 53, 17);
  // A UDP object with an unknown client, so the lookup must go on to the manager at the raised
  // IRQL.
  ASSERT_NE(add_connecting(local, remote, 1, ConnClientInfo{}), nullptr);
  manager().find_by_addresses({kVconnOutbound, {client_of(55), {}}});
  const KIRQL irql = KeRaiseIrqlToDpcLevel();
  const Answer answer = ask(local, remote);
  KeLowerIrql(irql);
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  // The direction comes from the object, since it sits in the connecting list.
  EXPECT_EQ(answer.direction, 1u);
  EXPECT_EQ(ULONG{answer.clients[0].process_id}, 55u);
}

TEST_F(WFPVconnTest, OtherCodesGoToTheManagerAndMissingArgumentsAreRefused) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  ULONG64 cookie = 7;
  // Any code but 0 is passed whole to VconnHelperDispatchRequest; here the double answers
  // STATUS_NOT_IMPLEMENTED and records the code and the argument pointer.
  VConnHelperRequest disconnect = {3, &cookie};
  EXPECT_EQ(Component_Lock_And_Call_User_Control_Fn(&kVConnHelperComponent, &disconnect), STATUS_NOT_IMPLEMENTED);
  const std::vector<vconn_testing::HelperRecord> requests = manager().helper_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, 3u);
  EXPECT_EQ(requests[0].arguments, &cookie);

  // A null request is refused by the user-control routine itself.
  EXPECT_EQ(Component_Lock_And_Call_User_Control_Fn(&kVConnHelperComponent, nullptr), STATUS_INVALID_PARAMETER);
  // Null arguments reach WFPGetConnectionInfoByAddresses, which refuses them before asking anyone.
  VConnHelperRequest no_arguments = {kVConnHelperConnectionInfoByAddresses, nullptr};
  EXPECT_EQ(Component_Lock_And_Call_User_Control_Fn(&kVConnHelperComponent, &no_arguments), STATUS_INVALID_PARAMETER);
  const NetAddr local = net_addr("10.0.0.1", 50000, 6);
  ConnInfoByAddressesRequest no_remote = {};
  no_remote.local = &local;
  VConnHelperRequest without_remote = {kVConnHelperConnectionInfoByAddresses, &no_remote};
  EXPECT_EQ(Component_Lock_And_Call_User_Control_Fn(&kVConnHelperComponent, &without_remote), STATUS_INVALID_PARAMETER);
  // None of the refused requests reached the manager.
  EXPECT_TRUE(manager().address_queries().empty());
}

// A component's client reaches the manager through the registry, with a use taken and given back.
TEST_F(WFPVconnTest, AComponentsClientReachesTheManagerThroughTheRegistry) {
  VConnHelperStatus status = {};
  // Before the load the registry has no helper to call.
  EXPECT_EQ(vconn_helper_testing::call_vconn_helper(kVConnHelperStatusSnapshot, &status), STATUS_NOT_FOUND);
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  manager().helper_dispatch_status(STATUS_SUCCESS);
  EXPECT_EQ(vconn_helper_testing::call_vconn_helper(kVConnHelperStatusSnapshot, &status), STATUS_SUCCESS);
  const std::vector<vconn_testing::HelperRecord> requests = manager().helper_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, kVConnHelperStatusSnapshot);
  EXPECT_EQ(requests[0].arguments, &status);
}

// ---- Corbel's state record asks for request 4

TEST_F(WFPVconnTest, TheStateRecordsRequestFourReachesTheManagerWhichDoesNotServeItYet) {
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  GetInternalState(TRUE);  // Corbel's own log mask takes "TraceMask" at an update
  clear_debug_lines();
  std::vector<UCHAR> buffer(1024);
  ULONG64 size = 0;
  // The record is built even though the manager does not serve the snapshot: its status block
  // stays zeroed, slot 0 takes the emergency status and the no-helper flag, and the failure is
  // logged once.
  ASSERT_EQ(CommonDrv_GetStateAndStats(buffer.data(), buffer.size(), &size), STATUS_SUCCESS);

  const std::vector<vconn_testing::HelperRecord> requests = manager().helper_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, kVConnHelperStatusSnapshot);
  EXPECT_NE(requests[0].arguments, nullptr) << "the block to fill";
  EXPECT_EQ(requests[0].status, STATUS_NOT_IMPLEMENTED);
  StateStatsRecord record;
  std::memcpy(&record, buffer.data(), sizeof record);
  EXPECT_EQ(record.components[COMPONENT_VCONN_HELPER], 1);
  EXPECT_EQ(std::vector<UCHAR>(std::begin(record.vconn_helper_status), std::end(record.vconn_helper_status)),
            std::vector<UCHAR>(kStateStatsStatusBlockSize, 0));
  EXPECT_EQ(ULONG{record.slots[0].status}, kStateStatsEmergencyStatus);
  EXPECT_NE(ULONG{record.slots[0].flags} & STATE_STATS_SLOT_NO_VCONN_HELPER, 0u);
  EXPECT_EQ(count_lines("Getting WFP stats failed: 0xC0000002"), 1u);
}

// ---- Corbel's access checks ask it

// The user's program, started by System, whose process record Corbel builds.
km::control::ProcessSpec app_spec(PVOID token) {
  km::control::ProcessSpec spec;
  spec.parent_process_id = 4;
  spec.token = token;
  spec.image_file = u"C:\\Program Files\\App\\app.exe";
  spec.command_line = u"app.exe";
  // The image is loaded at creation so that Corbel can build the process record checked by the
  // program's rule.
  spec.load_image_at_creation = true;
  return spec;
}

// Publishes the rules of "TDI&WFP" as the policy service does: one for the program, one for
// everything else, told apart by their result words.
void publish_rules() {
  using sd87::writer::AccessRuleRecord;
  using sd87_testing::ConditionBuilder;
  auto rule = [](uint32_t result) {
    return AccessRuleRecord()
        .service(u"TDI&WFP")
        .directions({0, 1})
        .local(ConditionBuilder::any())
        .remote(ConditionBuilder::any())
        .action(1)
        .result(result);
  };
  sd87::writer::ContainerBuilder container;
  container.add(sd87::writer::ConfigInformationRecord());
  // Result 1 marks the program's rule, result 2 the rule for everything else.
  container.add(rule(1).application_include({u"*\\APP.EXE"}));
  container.add(rule(2));
  const char* name = "{00000000-0000-0000-0000-000000000001}";
  // The container is stored under this value name, "USN" names it, and the refresh reads it from
  // there.
  ASSERT_EQ(platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build()),
            platform::RegStatus::Ok);
  ASSERT_EQ(platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name), platform::RegStatus::Ok);
  ASSERT_EQ(Config_Refresh(), STATUS_SUCCESS);
}

// The result word of the rule that decides a check that names no process.
ULONG decided_by(const NetAddr& local, const NetAddr& remote) {
  ServiceIdEntry* service = nullptr;
  EXPECT_EQ(Config_RegisterDicServiceID(u"TDI&WFP", &service), STATUS_SUCCESS);
  AccessCheckRequest request = {};
  request.local = &local;
  request.remote = &remote;
  request.ether_type = kEtherTypeIPv4;
  UCHAR allowed = 0;
  ULONG result = 0;
  CfgReleaseClosure closure = {};
  // No process is named, so Corbel learns it from the address pair through request 0.
  EXPECT_EQ(Config_AccessRule_CheckEx2(nullptr, service, nullptr, 1, &request, nullptr, nullptr, &allowed, &result,
                                       nullptr, nullptr, &closure),
            STATUS_SUCCESS);
  // Runs the release the check left in the closure.
  CfgReleaseClosure_Run(&closure);
  return result;
}

TEST_F(WFPVconnTest, AnAccessCheckLearnsTheProcessOfAConnectingObject) {
  testing_support::ObjectHolder token =
      testing_support::make_token(testing_support::interactive_token_spec(LUID{0x3E7A, 0}));
  ASSERT_NE(token, nullptr);
  testing_support::TestProcess process(app_spec(token.get()));
  ASSERT_NE(process.get(), nullptr);
  publish_rules();
  ASSERT_EQ(load_gatrel(), STATUS_SUCCESS);
  GetInternalState(TRUE);  // Corbel's log lines too, from its "TraceMask"

  const NetAddr local = net_addr("10.0.0.1", 445, 6);
  const NetAddr remote = net_addr("192.0.2.20", 50000, 6);
  // Without a connection no process is found, so the catch-all rule decides.
  EXPECT_EQ(decided_by(local, remote), 2u) << "no connection: the program's rule cannot apply";
  EXPECT_EQ(count_lines("Unable to retrieve process information"), 1u);

  // An inbound object carrying the test process's id; request 0 now answers from the connecting
  // list.
  ASSERT_NE(add_connecting(local, remote, 0, client_of(static_cast<ULONG>(process.id()))), nullptr);
  const size_t queries = manager().address_queries().size();
  EXPECT_EQ(decided_by(local, remote), 1u);
  EXPECT_EQ(manager().address_queries().size(), queries) << "answered from the connecting list";
}

// ---- The pre-check

TEST_F(WFPVconnTest, ThePreCheckAllowsOnFailure) {
  struct Case {
    const char* what;
    std::optional<UCHAR> verdict;  // else the check fails
    ULONG answer;
    size_t logged;
  };
  const Case cases[] = {
      {"allowed", 1, kWFPVconnAllowed, 0},
      {"refused", 0, kWFPVconnRefused, 0},
      {"failing", std::nullopt, kWFPVconnAllowed, 1},
  };
  // An inbound UDP connection whose client is pid 321.
  ConnectionInfo info = {};
  info.protocol = 17;
  info.local = net_addr("10.0.0.1", 53, 17);
  info.remote = net_addr("192.0.2.53", 53000, 17);
  info.outbound = 0;
  info.client = client_of(321);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_debug_lines();
    if (c.verdict) {
      manager().allow(*c.verdict);
    } else {
      manager().allow_fails(STATUS_INSUFFICIENT_RESOURCES);
    }
    // A failing check is logged and still allows the connection.
    EXPECT_EQ(WFPVconnIsConnectionAllowed(&info), c.answer);
    EXPECT_EQ(count_lines("VconnIsConnectionAllowed failed: 0xC000009A"), c.logged);
  }
  const std::vector<vconn_testing::AllowedRecord> checks = manager().allowed_checks();
  // All three checks reached the manager, the failing one included.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(std::memcmp(&checks[0].local, &info.local, sizeof info.local), 0);
  EXPECT_EQ(std::memcmp(&checks[0].remote, &info.remote, sizeof info.remote), 0);
  // The inbound direction reaches the manager as kVconnInbound.
  EXPECT_EQ(checks[0].direction, kVconnInbound);
  ASSERT_TRUE(checks[0].client.has_value());
  EXPECT_EQ(ULONG{checks[0].client->process_id}, 321u);
}

}  // namespace
