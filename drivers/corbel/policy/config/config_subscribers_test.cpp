// The configuration-updated subscribers: when and in which order they are called, and callbacks
// that subscribe, unsubscribe or refresh while they run.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config_store_internal.h"
#include "config_test_support.h"
#include "km/irql.h"
#include "testing/common/lowered_limit.h"

namespace {

using config_testing::config_blob;
using config_testing::ConfigTest;
using config_testing::ContainerBuilder;

// One call: which subscriber, and the features word of the snapshot it was given.
using Call = std::pair<int, ULONG>;
// Every call from every subscriber, in the order made. Subscribers are plain function pointers
// with no context, so this state is global and SetUp clears it.
std::vector<Call> calls;
// What subscriber N does after recording its call.
std::function<void(int)> during_call;

// Each instantiation is a distinct function, so find_subscriber tells the five apart by pointer.
// Each records its index and the snapshot's features word before running during_call.
template <int N>
VOID subscriber(AuthModCfg* cfg) {
  calls.emplace_back(N, Config_Get_Active_Features(cfg));
  if (during_call) during_call(N);
}

constexpr ConfigUpdatedCallback kSubscribers[] = {subscriber<0>, subscriber<1>, subscriber<2>, subscriber<3>,
                                                  subscriber<4>};

class ConfigSubscribersTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    calls.clear();
    during_call = nullptr;
  }
  void TearDown() override {
    during_call = nullptr;
    // Unsubscribing all five, including ones never subscribed (their STATUS_UNSUCCESSFUL is
    // ignored), leaves nothing for Config_DropSubscribers to report at unload.
    for (ConfigUpdatedCallback callback : kSubscribers) Config_Unsubscribe_Cfg_Updated(callback);
    ConfigTest::TearDown();
  }

  // ASSERT_EQ in a void helper returns only from the helper, so the calling test goes on after a
  // failed subscription.
  static void subscribe(std::initializer_list<int> subscribers, ULONG call_now = 0) {
    for (int n : subscribers) ASSERT_EQ(Config_Subscribe_Cfg_Updated(kSubscribers[n], call_now), STATUS_SUCCESS);
  }
};

// Loading 5, then subscribing 1 with call_now, records {1, 5}; subscribing 2 without it records
// nothing. Each successful load then calls 1 and 2 in subscription order. The container holding
// only record 7 fails to refresh and calls no one.
TEST_F(ConfigSubscribersTest, CallNowCallsOnceAtOnceAndThenAfterEverySuccessfulRefresh) {
  ASSERT_EQ(load(config_blob(5)), STATUS_SUCCESS);
  subscribe({1}, 1);
  subscribe({2}, 0);
  EXPECT_EQ(calls, (std::vector<Call>{{1, 5}})) << "only the call-now subscriber, with the active snapshot";
  ASSERT_EQ(load(config_blob(6)), STATUS_SUCCESS);
  EXPECT_EQ(load(ContainerBuilder().add(7, sd87::writer::Bytes(8)).build()), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(load(config_blob(8)), STATUS_SUCCESS);
  EXPECT_EQ(calls, (std::vector<Call>{{1, 5}, {1, 6}, {2, 6}, {1, 8}, {2, 8}}));
}

TEST_F(ConfigSubscribersTest, CallNowBeforeAnyLoadGivesTheStartUpSnapshot) {
  static AuthModCfg* given;
  given = nullptr;
  // A capture-free lambda converts to a function pointer; the static lets it reach given without a
  // capture.
  const ConfigUpdatedCallback remember = [](AuthModCfg* cfg) { given = cfg; };
  ASSERT_EQ(Config_Subscribe_Cfg_Updated(remember, 1), STATUS_SUCCESS);
  EXPECT_TRUE(AuthModCfg_IsStartup(given));
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(remember), STATUS_SUCCESS);
}

// Removal outside a round rebuilds the array compacted, and a subscription appends. So 1, removed
// and subscribed again, moves behind 2.
TEST_F(ConfigSubscribersTest, AreCalledInTheOrderTheySubscribed) {
  subscribe({3, 1, 2});
  ASSERT_EQ(load(config_blob(1)), STATUS_SUCCESS);
  ASSERT_EQ(Config_Unsubscribe_Cfg_Updated(kSubscribers[1]), STATUS_SUCCESS);
  subscribe({1});
  ASSERT_EQ(load(config_blob(2)), STATUS_SUCCESS);
  EXPECT_EQ(calls, (std::vector<Call>{{3, 1}, {1, 1}, {2, 1}, {3, 2}, {2, 2}, {1, 2}}));
}

// The duplicate check comes before the allocation and the call_now call. Null is refused by the
// entry point on subscribe but by unsubscribe_locked on removal, hence the two different statuses.
TEST_F(ConfigSubscribersTest, RefuseDuplicatesAndStrangers) {
  subscribe({1});
  EXPECT_EQ(Config_Subscribe_Cfg_Updated(kSubscribers[1], 1), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(calls.empty()) << "a refused subscription is not called";
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(kSubscribers[2]), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Config_Subscribe_Cfg_Updated(nullptr, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(kSubscribers[1]), STATUS_SUCCESS);
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(kSubscribers[1]), STATUS_UNSUCCESSFUL);
}

// The IRQL check comes before the lock is taken. The IRQL is lowered again before any EXPECT runs.
TEST_F(ConfigSubscribersTest, AreRefusedAbovePassiveLevel) {
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const NTSTATUS subscribed = Config_Subscribe_Cfg_Updated(kSubscribers[1], 1);
  const NTSTATUS unsubscribed = Config_Unsubscribe_Cfg_Updated(kSubscribers[1]);
  KeLowerIrql(irql);
  EXPECT_EQ(subscribed, STATUS_INVALID_LEVEL);
  EXPECT_EQ(unsubscribed, STATUS_INVALID_LEVEL);
  EXPECT_TRUE(calls.empty());
}

// ---- Callbacks that change the subscribers while they run

struct ChangeCase {
  const char* why;
  int caller;                // the subscriber that makes the change, on the first round only
  std::vector<int> removed;  // the subscribers it removes
  std::vector<int> first;    // called in that round
  std::vector<int> second;   // called in the next one
};

// For "removing the next one": subscriber 1 clears entry 2 while notifying is nonzero, so the
// rebuild is deferred. The loop then reads a null entry, skips it, and calls 3. For "removing
// everyone", subscriber 2 clears all three, so 3 is skipped in the first round and no one is
// called in the second.
const ChangeCase kChanges[] = {
    {"a subscriber removing itself", 2, {2}, {1, 2, 3}, {1, 3}},
    {"a subscriber removing an earlier one", 2, {1}, {1, 2, 3}, {2, 3}},
    {"a subscriber removing a later one", 1, {3}, {1, 2}, {1, 2}},
    {"a subscriber removing the next one", 1, {2}, {1, 3}, {1, 3}},
    {"a subscriber removing everyone", 2, {1, 2, 3}, {1, 2}, {}},
};

class ConfigSubscriberChangeTest : public ConfigSubscribersTest, public testing::WithParamInterface<ChangeCase> {};

TEST_P(ConfigSubscriberChangeTest, MakesNoOtherSubscriberMissTheUpdate) {
  const ChangeCase& c = GetParam();
  SCOPED_TRACE(c.why);
  // The count of other subscribers is measured first, so the final count check holds however many
  // modules subscribed at start.
  const auto others = gConfigStore.subscriber_count;  // Corbel's own modules subscribe at start
  subscribe({1, 2, 3});
  bool changed = false;
  during_call = [&](int n) {
    // changed limits the removals to the first round; a second attempt would fail on callbacks
    // already gone.
    if (n != c.caller || changed) return;
    changed = true;
    for (int removed : c.removed) EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(kSubscribers[removed]), STATUS_SUCCESS);
  };
  ASSERT_EQ(load(config_blob(1)), STATUS_SUCCESS);
  ASSERT_EQ(load(config_blob(2)), STATUS_SUCCESS);
  std::vector<Call> expected;
  for (int n : c.first) expected.emplace_back(n, 1);
  for (int n : c.second) expected.emplace_back(n, 2);
  EXPECT_EQ(calls, expected);
  // The deferred rebuild runs once notifying returns to zero, so the count has already dropped
  // before the second load.
  EXPECT_EQ(gConfigStore.subscriber_count, others + 3 - c.removed.size()) << "the array is rebuilt after the round";
}

INSTANTIATE_TEST_SUITE_P(Config, ConfigSubscriberChangeTest, testing::ValuesIn(kChanges));

// Subscriber 1 adds 3 with call_now, so 3 is called at once with snapshot 1. The round then reads
// the grown count of 3 and goes on to call 2 and then 3 again, giving {3, 1} twice.
TEST_F(ConfigSubscribersTest, ASubscriberAddedDuringARoundIsCalledAtOnceAndInThatRound) {
  subscribe({1, 2});
  bool added = false;
  during_call = [&](int n) {
    if (n != 1 || added) return;
    added = true;
    EXPECT_EQ(Config_Subscribe_Cfg_Updated(kSubscribers[3], 1), STATUS_SUCCESS);
  };
  ASSERT_EQ(load(config_blob(1)), STATUS_SUCCESS);
  ASSERT_EQ(load(config_blob(2)), STATUS_SUCCESS);
  EXPECT_EQ(calls, (std::vector<Call>{{1, 1}, {3, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}));
}

// Subscriber 2's nested load starts a round that calls 1, 2 and 3 with features 2. On return,
// notify_rounds no longer matches the outer round, so the outer round ends before 3 would get
// features 1.
TEST_F(ConfigSubscribersTest, ARefreshFromACallbackKeepsEverySubscriberInOrder) {
  subscribe({1, 2, 3});
  bool refreshed = false;
  during_call = [&](int n) {
    if (n != 2 || refreshed) return;
    refreshed = true;
    EXPECT_EQ(load(config_blob(2)), STATUS_SUCCESS);
  };
  ASSERT_EQ(load(config_blob(1)), STATUS_SUCCESS);
  // The newer snapshot reaches everyone; subscriber 3 is not told of the older one after it.
  EXPECT_EQ(calls, (std::vector<Call>{{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 2}}));
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 2u);
}

TEST_F(ConfigSubscribersTest, TheSubscriptionAtTheLimitIsTheLast) {
  // Past 512 subscribers the arrays come from the pool, as they do at the real limit.
  constexpr uintptr_t kLimit = 600;
  common_testing::LoweredLimit<ULONG> limit(Config_SetSubscriberLimitForTesting, kLimit);
  // replaced() is the limit that was in force before; the test expects 10000.
  EXPECT_EQ(limit.replaced(), 10000u) << "the limit subscriptions meet";

  // Stand-ins that are compared, never called: no refresh runs while they are subscribed.
  auto fake = [](uintptr_t n) { return reinterpret_cast<ConfigUpdatedCallback>(0x10000 + 16 * n); };
  // Corbel's own modules hold a few of the places.
  const uintptr_t others = gConfigStore.subscriber_count;
  const uintptr_t free_places = kLimit - others;
  for (uintptr_t n = 0; n < free_places; ++n) {
    ASSERT_EQ(Config_Subscribe_Cfg_Updated(fake(n), 0), STATUS_SUCCESS) << n;
  }
  // Exactly free_places subscriptions fill the table to kLimit. The next one is refused and logs
  // exactly one error line.
  EXPECT_EQ(Config_Subscribe_Cfg_Updated(fake(free_places), 0), STATUS_IMPLEMENTATION_LIMIT);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"Configuration: too many subscribers"}));
  // Removal works at any count, from anywhere in the array.
  const uintptr_t middle = free_places / 2;
  // No round is running, so the removal rebuilds at once and frees one place, which lets
  // fake(free_places) subscribe.
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(fake(middle)), STATUS_SUCCESS);
  EXPECT_EQ(Config_Subscribe_Cfg_Updated(fake(free_places), 0), STATUS_SUCCESS);
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(fake(0)), STATUS_SUCCESS);
  EXPECT_EQ(Config_Unsubscribe_Cfg_Updated(fake(free_places)), STATUS_SUCCESS);
  // fake(0), the middle one and fake(free_places) were removed above, which leaves only these.
  for (uintptr_t n = 1; n < free_places; ++n) {
    if (n != middle) {
      ASSERT_EQ(Config_Unsubscribe_Cfg_Updated(fake(n)), STATUS_SUCCESS) << n;
    }
  }
  EXPECT_EQ(gConfigStore.subscriber_count, others);
  // rebuild_without_removed leaves a null array when no entry is kept.
  EXPECT_EQ(gConfigStore.subscribers == nullptr, others == 0) << "the array goes with the last subscriber";
}

// ---- At the stop

using ConfigSubscribersAtStopTest = corbel_testing::CorbelTest;

TEST_F(ConfigSubscribersAtStopTest, ASubscriberLeftBehindIsReportedAndItsArrayFreed) {
  ASSERT_EQ(Config_Subscribe_Cfg_Updated(kSubscribers[4], 0), STATUS_SUCCESS);
  // The unload finds subscriber 4 still subscribed. It logs the complaint once and resets the
  // count to zero.
  ASSERT_EQ(DllUnload(), STATUS_SUCCESS);
  EXPECT_EQ(count_lines("Somebody forgot to unsubscribe"), 1u);
  EXPECT_EQ(gConfigStore.subscriber_count, 0u);
  // The fixture's own unload finds nothing more to do; its leak check finds no array.
}

}  // namespace
