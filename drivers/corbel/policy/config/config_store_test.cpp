// Config_Refresh and the store's start: what a refresh loads and logs, every way a blob is refused
// with the diagnostics the walk hands back, safe mode, and the life of snapshots across swaps.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config_store_internal.h"
#include "config_test_support.h"
#include "km/control/pool.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "sd87/record_layout.h"
#include "testing/common/log_mask.h"
#include "testing/sd87/faults.h"

namespace {

using config_testing::Bytes;
using config_testing::config_blob;
using config_testing::ConfigInformationRecord;
using config_testing::ConfigTest;
using config_testing::ContainerBuilder;
using config_testing::CurrentServerPolicyRecord;
using config_testing::HeldCfg;
using config_testing::le32;
using sd87::writer::RecordBuilder;
using sd87_testing::ContainerFault;
using sd87_testing::RecordFault;

// Offset into a server policy copy where the tests read UDPVirtualConnectionLifeTime as a
// little-endian 32-bit value: the value given to config_blob or to UDPVirtualConnectionLifeTime()
// comes back at this offset.
constexpr ULONG kStoreUdpLifetimeOffset = 5;

// Rebuilds the info line load_and_activate logs after a successful load. The arguments follow that
// line's order: access, auth, server auth, current server policy, ConfigInformation.
std::string loaded_line(unsigned access, unsigned auth, unsigned server_auth, unsigned current, unsigned info) {
  return "Loaded new configuration: AccessRules(" + std::to_string(access) + "); AuthRules(" + std::to_string(auth) +
         "); ServerAuthPolicies(" + std::to_string(server_auth) + "); CurrentServerPolicies(" +
         std::to_string(current) + "); ConfigInformationRecords(" + std::to_string(info) + ")";
}

using ConfigStoreTest = ConfigTest;

TEST_F(ConfigStoreTest, RunsWithTheDefaultsWhenThereIsNoUsnValueAtStart) {
  // The fixture's start found no "USN": Corbel runs with the start-up snapshot.
  HeldCfg cfg;
  // AuthModCfg_IsStartup only compares the pointer with the start-up snapshot in gConfigStore, so
  // this holds only while no load has succeeded.
  EXPECT_TRUE(AuthModCfg_IsStartup(cfg.get()));
  // A null snapshot makes Config_Get_Active_Features take and release the active one. The start-up
  // snapshot's ConfigInformation is a zeroed block, so its features read as 0.
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0u);
  EXPECT_TRUE(std::equal(kDefaultServerPolicy.begin(), kDefaultServerPolicy.end(), cfg.server_policy()));
  EXPECT_TRUE(std::equal(kDefaultIDSConfig.begin(), kDefaultIDSConfig.end(), cfg.ids_config()));
  // No record has been read into the start-up snapshot, so these fields keep the zeroes its
  // construction starts from.
  EXPECT_EQ(cfg->flags, 0u);
  EXPECT_EQ(cfg->ids_exclusion_entries, nullptr);
}

// Corbel as the system starts it, with what its start logged.
using ConfigStoreStartTest = corbel_testing::CorbelTest;

// Keeps only the error lines, each cut to the text after its last "| ". That drops the prefix and
// leaves the message alone.
TEST_F(ConfigStoreStartTest, LogsTheFailedLoadAndStartsAnyway) {
  std::vector<std::string> failures;
  for (const std::string& line : debug_lines()) {
    if (line.find("| err  |") != std::string::npos) failures.push_back(line.substr(line.rfind("| ") + 2));
  }
  // The same failure is logged three times as it climbs: the query, the reader, then
  // Initialize_Config. Initialize_Config still returns STATUS_SUCCESS, which is why the start goes
  // on.
  EXPECT_EQ(failures, (std::vector<std::string>{"ZwQueryValueKey(USN)1 failed: 0xC0000034",
                                                "Config_ReadConfigValueFromRegistry failed: 0xC0000034",
                                                "Config_Refresh failed: 0xC0000034"}));
}

TEST_F(ConfigStoreTest, LoadsABlobAndSaysWhatItLoaded) {
  ASSERT_EQ(load(config_blob(0x1234, 4321)), STATUS_SUCCESS);
  // config_blob yields one ConfigInformation and one current server policy record, hence the
  // counts 1 and 1. No error line means the load took no failure path.
  EXPECT_EQ(lines_at("info"), (std::vector<std::string>{loaded_line(0, 0, 0, 1, 1)}));
  EXPECT_TRUE(lines_at("err ").empty());

  HeldCfg cfg;
  EXPECT_FALSE(AuthModCfg_IsStartup(cfg.get()));
  // The active snapshot now answers with the features config_blob wrote, whether it is taken
  // implicitly or held.
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0x1234u);
  EXPECT_EQ(Config_Get_Active_Features(cfg.get()), 0x1234u);
  EXPECT_EQ(le32(cfg.server_policy() + kStoreUdpLifetimeOffset), 4321u);
}

// Interleaves two record kinds to show that each record of a kind adds one to that kind's count.
TEST_F(ConfigStoreTest, CountsEveryRecordOfEachKindInItsLine) {
  ContainerBuilder blob;
  blob.add(ConfigInformationRecord().active_features(1))
      .add(CurrentServerPolicyRecord())
      .add(ConfigInformationRecord().active_features(2))
      .add(CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(7))
      .add(ConfigInformationRecord().active_features(3));
  ASSERT_EQ(load(blob.build()), STATUS_SUCCESS);
  EXPECT_EQ(lines_at("info"), (std::vector<std::string>{loaded_line(0, 0, 0, 2, 3)}));
  HeldCfg cfg;
  // Five records in: each ConfigInformation replaces the last, so features 3 wins over 1 and 2.
  EXPECT_EQ(Config_Get_Active_Features(cfg.get()), 3u) << "the last ConfigInformation is the one answered";
  EXPECT_EQ(le32(cfg.server_policy() + kStoreUdpLifetimeOffset), 7u) << "and the last server policy the one kept";
}

// An empty container still builds and activates a new snapshot. It holds only what
// AuthModCfg_Construct puts there, so it is not the start-up one but carries the same defaults.
TEST_F(ConfigStoreTest, AnEmptyContainerLoadsTheDefaults) {
  ASSERT_EQ(load(ContainerBuilder().build()), STATUS_SUCCESS);
  EXPECT_EQ(lines_at("info"), (std::vector<std::string>{loaded_line(0, 0, 0, 0, 0)}));
  HeldCfg cfg;
  EXPECT_FALSE(AuthModCfg_IsStartup(cfg.get()));
  EXPECT_EQ(Config_Get_Active_Features(cfg.get()), 0u);
  EXPECT_TRUE(std::equal(kDefaultServerPolicy.begin(), kDefaultServerPolicy.end(), cfg.server_policy()));
  EXPECT_TRUE(std::equal(kDefaultIDSConfig.begin(), kDefaultIDSConfig.end(), cfg.ids_config()));
}

// Config_Refresh returns STATUS_SUCCESS on the safe-boot check before it takes the subscriber lock
// or reads anything.
TEST_F(ConfigStoreTest, InSafeModeNothingIsLoaded) {
  km::control::set_safe_boot_mode(1);
  EXPECT_EQ(load(config_blob(5)), STATUS_SUCCESS);
  EXPECT_EQ(lines_at("info"), (std::vector<std::string>{"We are in safe mode => all rules are turned off"}));
  HeldCfg cfg;
  EXPECT_TRUE(AuthModCfg_IsStartup(cfg.get()));
  // No blob allocation shows that the check comes before Config_ReadConfigValueFromRegistry.
  EXPECT_EQ(blob_allocations(), 0u) << "not even the blob is read";
  km::control::set_safe_boot_mode(0);
}

// Corbel started in safe mode with a configuration waiting in the registry.
class ConfigStoreSafeModeTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Any nonzero value counts as safe mode, since Config_Refresh only tests for zero. A
    // configuration is published first, so the start has something it could have loaded.
    km::control::set_safe_boot_mode(2);
    config_testing::publish(config_blob(9), 1);
    corbel_testing::enable_every_log_level();
    ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  }
  void TearDown() override {
    // DllUnload runs the module stops; TearDown then restores the mode and the log mask so later
    // tests start clean.
    EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
    km::control::set_safe_boot_mode(0);
    common_testing::set_log_mask(0);
    KernelTest::TearDown();
  }

  // Counts the lines ending with the message, whichever file logged them.
  size_t count_lines(const std::string& message) const {
    const auto lines = debug_lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(message); }));
  }
};

TEST_F(ConfigStoreSafeModeTest, LoadsNothingAtStart) {
  // The store's own line; the starts of the IDS signature bases and the packet-signature base log
  // the same words.
  const auto lines = debug_lines();
  // Matching the file name as well isolates the store's own safe-mode line from the other modules'
  // lines with the same words.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("config_store.cpp:") != std::string::npos &&
                                   line.ends_with("We are in safe mode => all rules are turned off");
                          }),
            1);
  // Config_Refresh returns STATUS_SUCCESS in safe mode, so Initialize_Config logs no failure.
  EXPECT_EQ(count_lines("Config_Refresh failed: 0x00000000"), 0u);
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0u);
}

TEST_F(ConfigStoreTest, ARefreshAbovePassiveLevelIsRefusedAndChangesNothing) {
  config_testing::publish(config_blob(5), 1);
  KIRQL irql;
  // Raises and lowers around the call alone, so the checks after it run at the test's usual level.
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const NTSTATUS status = Config_Refresh();
  KeLowerIrql(irql);
  EXPECT_EQ(status, STATUS_INVALID_LEVEL);
  // The IRQL check comes first in Config_Refresh, so the published blob is never read. Nothing is
  // logged, and features stay at the start-up 0.
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0u);
  EXPECT_TRUE(lines_at("err ").empty());
  EXPECT_TRUE(lines_at("info").empty());
}

// ---- Refused blobs

// A blob the walk refuses, with where it stops.
struct RefusedBlob {
  // Label for SCOPED_TRACE, so a failing instance names its case.
  const char* why;
  Bytes blob;
  // The numbers the walk reports for the refusal, printed in the debug line as "stage
  // {index-type}".
  unsigned stage, index, type;
};

// Two records, as the faults of the container need something to break.
Bytes two_records(ContainerFault fault) {
  // Two valid records give the container faults something to miscount or resize.
  return broken(ContainerBuilder().add(ConfigInformationRecord().active_features(77)).add(CurrentServerPolicyRecord()),
                fault);
}

// Puts a valid ConfigInformation at index 0, so the record under test is index 1; the cases below
// expect that index.
Bytes with_record(uint8_t type, const Bytes& payload) {
  return ContainerBuilder().add(ConfigInformationRecord().active_features(77)).add(type, payload).build();
}

// Built afresh on each call. The instantiation below calls it once only to learn the count, and
// each test calls it again to take its own case.
std::vector<RefusedBlob> refused_blobs() {
  return {
      {"shorter than the header", two_records(ContainerFault::TooShort), 1, 0, 0},
      {"wrong magic", two_records(ContainerFault::BadMagic), 2, 0, 0},
      {"size field one more than the blob", two_records(ContainerFault::SizeFieldOneMore), 2, 0, 0},
      {"size field one less than the blob", two_records(ContainerFault::SizeFieldOneLess), 2, 0, 0},
      {"checksum off by one bit", two_records(ContainerFault::BadChecksum), 3, 0, 0},
      {"one record counted that is not there", two_records(ContainerFault::CountOneMore), 10, 2, 0},
      {"a record head of 4 bytes", two_records(ContainerFault::RecordSizeBelowHead), 10, 0, 0},
      // Its 5-byte head is there to read; only its size is wrong.
      {"a record reaching beyond the blob", two_records(ContainerFault::RecordSizeBeyondEnd), 10, 1, 1},
      {"a record left over", two_records(ContainerFault::CountOneLess), 20, 0, 0},
      {"a byte left over", two_records(ContainerFault::TrailingByte), 20, 1, 1},
      {"a record type the container does not have", with_record(7, Bytes(64)), 11, 1, 7},
      {"an access rule of 319 bytes",
       with_record(AUTHMODCFG_ACCESS_RULE, broken(RecordBuilder(kLayoutAccessRule), RecordFault::BelowMinimumSize)), 11,
       1, 2},
      {"an auth rule of 207 bytes",
       with_record(AUTHMODCFG_AUTH_RULE, broken(RecordBuilder(kLayoutAuthRule), RecordFault::BelowMinimumSize)), 11, 1,
       3},
      {"a server authentication policy whose reference ends past its variable part",
       with_record(AUTHMODCFG_SERVER_AUTH_POLICY,
                   broken(RecordBuilder(kLayoutServerAuthPolicy).blob(95, Bytes(4)), RecordFault::ReferenceBeyondEnd)),
       11, 1, 4},
      {"a translation rule of 187 bytes", with_record(AUTHMODCFG_TRANSLATION_RULE, Bytes(187)), 11, 1, 5},
      {"a stream filtration rule of 63 bytes", with_record(AUTHMODCFG_STREAM_FILTRATION_RULE, Bytes(63)), 11, 1, 6},
      {"a ConfigInformation one byte short",
       with_record(AUTHMODCFG_CONFIG_INFORMATION, broken(ConfigInformationRecord(), RecordFault::BelowMinimumSize)), 11,
       1, 0},
      {"a ConfigInformation whose array overruns its variable part",
       with_record(AUTHMODCFG_CONFIG_INFORMATION,
                   broken(ConfigInformationRecord().array(28, {Bytes(3)}), RecordFault::ArrayCountCannotFit)),
       11, 1, 0},
      {"a server policy of 204 bytes",
       with_record(AUTHMODCFG_CURRENT_SERVER_POLICY,
                   broken(CurrentServerPolicyRecord(), RecordFault::BelowMinimumSize)),
       11, 1, 1},
      {"a server policy whose variable-part length is 2^30",
       with_record(AUTHMODCFG_CURRENT_SERVER_POLICY,
                   broken(CurrentServerPolicyRecord(), RecordFault::VariableLengthAtLimit)),
       11, 1, 1},
      {"a server policy whose reference wraps in 32 bits",
       with_record(AUTHMODCFG_CURRENT_SERVER_POLICY,
                   broken(CurrentServerPolicyRecord(), RecordFault::ReferenceOffsetWraps)),
       11, 1, 1},
  };
}

// A plain counter, because the callback gets only the snapshot and no context of its own.
int subscriber_calls = 0;
VOID count_call(AuthModCfg*) { ++subscriber_calls; }

// The parameter is an index into refused_blobs().
class ConfigStoreRefusalTest : public ConfigTest, public testing::WithParamInterface<size_t> {};

TEST_P(ConfigStoreRefusalTest, IsReportedAndLeavesTheActiveSnapshotUntouched) {
  const RefusedBlob refused = refused_blobs()[GetParam()];
  SCOPED_TRACE(refused.why);
  // A good blob is loaded first, so the test can tell a refusal leaves this loaded snapshot active
  // rather than falling back to the start-up one.
  ASSERT_EQ(load(config_blob(0x55, 2222)), STATUS_SUCCESS);
  HeldCfg before;
  // Copies the policy bytes while the snapshot is held, so the later comparison checks the same
  // snapshot's contents rather than a pointer.
  const std::vector<UCHAR> policy_before(before.server_policy(), before.server_policy() + before->server_policy_size);
  subscriber_calls = 0;
  ASSERT_EQ(Config_Subscribe_Cfg_Updated(count_call, 0), STATUS_SUCCESS);
  clear_debug_lines();

  // A refused walk fails before load_and_activate makes anything active. The new snapshot is
  // released, and refresh_locked skips Config_NotifySubscribers.
  EXPECT_EQ(load(refused.blob), STATUS_UNSUCCESSFUL);

  // For example, stage 11, index 1, type 7 gives "...error info: 11 {1-7}".
  const std::string error_info = "Auth configuration deserialization error info: " + std::to_string(refused.stage) +
                                 " {" + std::to_string(refused.index) + "-" + std::to_string(refused.type) + "}";
  EXPECT_EQ(lines_at("dbg "), (std::vector<std::string>{error_info}));
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"DeserializeAuthModConfiguration failed: 0xC0000001"}));
  EXPECT_TRUE(lines_at("info").empty());
  EXPECT_EQ(subscriber_calls, 0) << "subscribers hear only of successful refreshes";

  HeldCfg after;
  // The same object before and after: AuthModCfgSetActive never ran.
  EXPECT_EQ(after.get(), before.get());
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0x55u);
  EXPECT_TRUE(std::equal(policy_before.begin(), policy_before.end(), after.server_policy()));
  // refresh_locked releases the blob on every path after a successful read, the failing one
  // included.
  EXPECT_EQ(live_blobs(), 0u) << "the refused blob is released";
  // Unsubscribing keeps count_call from outliving this instance into the next.
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(count_call), STATUS_SUCCESS);
}

// One instance per entry of refused_blobs(), indexed 0 to size-1.
INSTANTIATE_TEST_SUITE_P(Config, ConfigStoreRefusalTest, testing::Range<size_t>(0, refused_blobs().size()));

// ---- Other failed steps

TEST_F(ConfigStoreTest, AFailedReadIsReportedAndChangesNothing) {
  ASSERT_EQ(load(config_blob(0x66)), STATUS_SUCCESS);
  HeldCfg before;
  // Repoints "USN" at a value the reader turns down on its second query. The status it returns is
  // STATUS_INVALID_PARAMETER, which shows in the log as 0xC000000D.
  config_testing::point("USN", "{gone}");
  clear_debug_lines();
  EXPECT_EQ(Config_Refresh(), STATUS_INVALID_PARAMETER) << "a pointer shorter than 76 bytes";
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"ZwQueryValueKey(USN)2 failed: 0xC000000D",
                                                        "Config_ReadConfigValueFromRegistry failed: 0xC000000D"}));
  HeldCfg after;
  // A failed read returns before load_and_activate, so the active snapshot stays the one held.
  EXPECT_EQ(after.get(), before.get());
}

TEST_F(ConfigStoreTest, ASnapshotThatCannotBeMadeIsReportedAndChangesNothing) {
  ASSERT_EQ(load(config_blob(0x66)), STATUS_SUCCESS);
  HeldCfg before;
  clear_debug_lines();
  // The default IDSConfig copy is the snapshot's first allocation of its tag that reaches the pool.
  km::control::fail_allocations(km::pool_tag("tAcf"), true);
  // With "tAcf" allocations failing, AuthModCfg_Construct fails at its first copy and undoes what
  // it built. obj_create then fails, and load_and_activate logs only "AuthModCfg_Create". The blob
  // itself is read under another tag.
  const NTSTATUS status = load(config_blob(0x67));
  km::control::fail_allocations(km::pool_tag("tAcf"), false);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"AuthModCfg_Create failed: 0xC000009A"}));
  HeldCfg after;
  EXPECT_EQ(after.get(), before.get());
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0x66u);
}

TEST_F(ConfigStoreTest, ABlobThatCannotBeHeldIsReported) {
  // Failing the "tArc" tag makes the blob read fail for want of memory. No snapshot is built, so
  // the start-up one's 0 features remain.
  km::control::fail_allocations(km::pool_tag("tArc"), true);
  const NTSTATUS status = load(config_blob(0x67));
  km::control::fail_allocations(km::pool_tag("tArc"), false);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"Config_ReadConfigValueFromRegistry failed: 0xC000009A"}));
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0u);
}

// ---- The getters' arguments

TEST_F(ConfigStoreTest, GettersRefuseNullArguments) {
  // A null out-pointer or snapshot is refused; the release calls must simply return on null.
  EXPECT_EQ(Config_Get_Active_Cfg(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(AuthModCfgSetActive(nullptr), STATUS_INVALID_PARAMETER);
  Config_Release_Cfg(nullptr);
  Config_ReleaseCfgRef(nullptr);

  HeldCfg cfg;
  // A non-null sentinel shows that hand_out_copy clears *out before it checks the snapshot.
  const UCHAR* out = reinterpret_cast<const UCHAR*>(1);
  EXPECT_EQ(Config_Get_Current_Server_Policy(nullptr, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Config_Get_Current_Server_Policy(cfg.get(), nullptr), STATUS_INVALID_PARAMETER);
  out = reinterpret_cast<const UCHAR*>(1);
  EXPECT_EQ(Config_Get_Current_Server_Policy_IDSConfig(nullptr, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  // The null out-pointer is refused before the snapshot is looked at.
  EXPECT_EQ(Config_Get_Current_Server_Policy_IDSConfig(cfg.get(), nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ConfigStoreTest, TheStartUpSnapshotCarriesNoReference) {
  AuthModCfg* first = nullptr;
  AuthModCfg* second = nullptr;
  // Both calls return the start-up snapshot's address; it is built in place rather than created
  // with a reference.
  ASSERT_EQ(Config_Get_Active_Cfg(&first), STATUS_SUCCESS);
  ASSERT_EQ(Config_Get_Active_Cfg(&second), STATUS_SUCCESS);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(AuthModCfg_IsStartup(first));
  // Config_Release_Cfg clears the caller's pointer.
  Config_Release_Cfg(&first);
  EXPECT_EQ(first, nullptr);
  // A second release of the same start-up snapshot frees nothing, as the checks below show.
  Config_Release_Cfg(&second);
  // Released as often as anyone likes, it stays the active snapshot, whole.
  HeldCfg cfg;
  EXPECT_TRUE(AuthModCfg_IsStartup(cfg.get()));
  EXPECT_TRUE(std::equal(kDefaultServerPolicy.begin(), kDefaultServerPolicy.end(), cfg.server_policy()));
}

// ---- Snapshots across swaps

TEST_F(ConfigStoreTest, ASnapshotHeldAcrossASwapStaysValidAndIsFreedWhenReleased) {
  // A server policy with a large variable part, so that its copy shows in the pool's accounting.
  const Bytes internal_addresses(45 * 2000, 0xA5);
  // A 90000-byte variable part makes the policy copy large enough to measure in the "tAcf" pool
  // statistics.
  ASSERT_EQ(load(ContainerBuilder()
                     .add(ConfigInformationRecord().active_features(1))
                     .add(CurrentServerPolicyRecord().UDPVirtualConnectionLifeTime(111).internal_addresses(
                         internal_addresses))
                     .build()),
            STATUS_SUCCESS);
  HeldCfg old_cfg;
  const std::vector<UCHAR> old_policy(old_cfg.server_policy(), old_cfg.server_policy() + old_cfg->server_policy_size);
  // The copy holds the fixed part as well as the variable one, so it is larger than the addresses
  // alone.
  ASSERT_GT(old_policy.size(), internal_addresses.size());

  // The swap happens while old_cfg still holds a reference to the first snapshot.
  ASSERT_EQ(load_and_settle(config_blob(2, 222)), STATUS_SUCCESS);
  {
    HeldCfg new_cfg;
    EXPECT_NE(new_cfg.get(), old_cfg.get());
    EXPECT_EQ(Config_Get_Active_Features(nullptr), 2u);
    EXPECT_EQ(le32(new_cfg.server_policy() + kStoreUdpLifetimeOffset), 222u);
  }
  // The reader's snapshot is the one it took, whole.
  EXPECT_EQ(Config_Get_Active_Features(old_cfg.get()), 1u);
  EXPECT_TRUE(std::equal(old_policy.begin(), old_policy.end(), old_cfg.server_policy()));

  const uint64_t live_before = km::control::pool_stats(km::pool_tag("tAcf")).live_bytes;
  old_cfg.release();
  const uint64_t live_after = km::control::pool_stats(km::pool_tag("tAcf")).live_bytes;
  // AuthModCfg_Destruct frees the copies through gConfigCopyAlloc, whose tag is "tAcf". Live bytes
  // must fall by at least the policy copy.
  EXPECT_GE(live_before - live_after, old_policy.size()) << "the last release frees the snapshot's copies";
}

TEST_F(ConfigStoreTest, EverySnapshotIsFreedOnceNobodyHoldsIt) {
  for (uint32_t n = 0; n < 10; ++n) ASSERT_EQ(load_and_settle(config_blob(n)), STATUS_SUCCESS);
  // The start-up snapshot's three copies, the active one's block and three copies, and the block of
  // the one replaced last, kept on the allocator's list of freed blocks for the next.
  const uint64_t copies = km::control::pool_stats(km::pool_tag("tAcf")).live_blocks;
  // A second run of ten swaps must end with the same live block count as the first, so each
  // replaced snapshot was freed.
  for (uint32_t n = 0; n < 10; ++n) ASSERT_EQ(load_and_settle(config_blob(n)), STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tAcf")).live_blocks, copies);
  // The tear-down's leak check covers the rest once Corbel has stopped.
}

}  // namespace
