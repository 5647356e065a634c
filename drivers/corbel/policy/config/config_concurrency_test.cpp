// Refreshes on several threads at once, with readers taking and dropping snapshots meanwhile:
// the newest blob read ends up active, subscribers see the snapshots in the order they became
// active, and every snapshot a reader holds is whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "config_store_internal.h"
#include "config_test_support.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/object.h"
#include "km/thread.h"
#include "testing/common/system_threads.h"

namespace {

using config_testing::blob_value_name;
using config_testing::config_blob;
using config_testing::ConfigTest;
using config_testing::le32;

constexpr ULONG kUdpLifetimeOffset = 5;

// The features words of the snapshots the subscriber was given, in order. Subscribers run one
// after the other under the store's lock.
std::vector<ULONG> seen;
VOID record_update(AuthModCfg* cfg) { seen.push_back(Config_Get_Active_Features(cfg)); }

class ConfigConcurrencyTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    seen.clear();
    ASSERT_EQ(Config_Subscribe_Cfg_Updated(record_update, 0), STATUS_SUCCESS);
  }
  void TearDown() override {
    gConfigQueryValue = ZwQueryValueKey;
    EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(record_update), STATUS_SUCCESS);
    ConfigTest::TearDown();
  }
};

// ---- A refresh that starts while another is reading

struct SecondRefresh {
  PVOID thread = nullptr;
  NTSTATUS status = STATUS_PENDING;
};
SecondRefresh second_refresh;
bool second_started = false;

VOID refresh_on_second_thread(PVOID) { second_refresh.status = Config_Refresh(); }

// The first refresh has just read generation 1's blob when the service publishes generation 2 and
// a second refresh starts on another thread; the first then takes its time.
NTSTATUS query_then_start_second(HANDLE key, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS info_class, PVOID info,
                                 ULONG length, PULONG result_length) {
  const NTSTATUS status = ZwQueryValueKey(key, name, info_class, info, length, result_length);
  const std::u16string value(name->Buffer, name->Length / sizeof(WCHAR));
  if (!second_started && length > 16 && value == platform::to_utf16(blob_value_name(1))) {
    second_started = true;
    config_testing::publish(config_blob(2), 2);
    HANDLE handle = nullptr;
    EXPECT_EQ(
        PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, refresh_on_second_thread, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &second_refresh.thread, nullptr),
        STATUS_SUCCESS);
    ZwClose(handle);
    // Virtual time moves only once every thread waits: a second refresh that was not held back
    // would run to its end before this one goes on.
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000'000;  // 1 s, relative
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  return status;
}

TEST_F(ConfigConcurrencyTest, ARefreshStartedDuringAnotherRunsAfterItSoTheNewestBlobWins) {
  second_refresh = SecondRefresh{};
  second_started = false;
  config_testing::publish(config_blob(1), 1);
  gConfigQueryValue = query_then_start_second;

  EXPECT_EQ(Config_Refresh(), STATUS_SUCCESS);
  ASSERT_NE(second_refresh.thread, nullptr);
  KeWaitForSingleObject(second_refresh.thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(second_refresh.thread);

  EXPECT_EQ(second_refresh.status, STATUS_SUCCESS);
  EXPECT_EQ(seen, (std::vector<ULONG>{1, 2}));
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 2u);
}

// ---- Many refreshes and readers

constexpr ULONG kRefreshers = 4;
constexpr ULONG kRefreshesEach = 12;
constexpr ULONG kReaders = 3;
constexpr ULONG kReadsEach = 200;

// The service's writes, one at a time, each a new generation whose features word and UDP lifetime
// are both the generation number.
std::mutex publishing;
ULONG published = 0;

struct Worker {
  bool reader;
  ULONG failures = 0;
};

VOID work(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  if (!worker->reader) {
    for (ULONG n = 0; n < kRefreshesEach; ++n) {
      {
        std::lock_guard<std::mutex> lock(publishing);
        ++published;
        config_testing::publish(config_blob(published, published), published);
      }
      if (!NT_SUCCESS(Config_Refresh())) ++worker->failures;
    }
    return;
  }
  for (ULONG n = 0; n < kReadsEach; ++n) {
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    AuthModCfg* cfg = nullptr;
    Config_Get_Active_Cfg(&cfg);
    const UCHAR* policy = nullptr;
    Config_Get_Current_Server_Policy(cfg, &policy);
    // A whole snapshot: both fields come from one blob (the start-up snapshot has 0 and the
    // default lifetime).
    const ULONG features = Config_Get_Active_Features(cfg);
    const ULONG lifetime = le32(policy + kUdpLifetimeOffset);
    const bool startup = features == 0 && lifetime == kServerPolicyDefaults.udp_virtual_connection_lifetime_ms;
    if (features != lifetime && !startup) ++worker->failures;
    Config_Release_Cfg(&cfg);
    KeLowerIrql(irql);
  }
}

TEST_F(ConfigConcurrencyTest, RefreshesOnManyThreadsLeaveTheNewestActiveAndTellSubscribersInOrder) {
  published = 0;
  std::vector<Worker> workers;
  for (ULONG n = 0; n < kRefreshers; ++n) workers.push_back({false});
  for (ULONG n = 0; n < kReaders; ++n) workers.push_back({true});
  common_testing::run_system_threads(work, workers);

  for (const Worker& worker : workers) EXPECT_EQ(worker.failures, 0u) << (worker.reader ? "reader" : "refresher");
  ASSERT_EQ(seen.size(), kRefreshers * kRefreshesEach) << "one update per successful refresh";
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "each refresh read a blob no older than the last one";
  EXPECT_EQ(seen.back(), kRefreshers * kRefreshesEach);
  EXPECT_EQ(Config_Get_Active_Features(nullptr), kRefreshers * kRefreshesEach);
}

}  // namespace
