/*
 * Tests the subscription point's subscribing, unsubscribing, notifying, clean-up and registration
 * against a point the fixture prepares fresh for each test. Listener records every call it gets,
 * and notify() hands the watched listeners one shared vector for the length of a notification, so
 * a test sees which subscribers were called and in what order. Remover, Subscribing, Blocking and
 * Outlasting are contexts whose callbacks change the point during a notification or hold a call in
 * progress, so that removal can be tested while calls run. Cookies are checked as offsets from
 * kFirstCookie.
 */
#include "common/subscription_points.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/log.h"
#include "common/memory.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/status.h"
#include "km/time.h"
#include "subscription_points_internal.h"
#include "testing/common/log_mask.h"
#include "testing/kernel/background_thread.h"
#include "testing/common/lowered_limit.h"
#include "testing/common/mem_test_support.h"

namespace {

using platform::milliseconds;

// The cookie a fresh point gives its first subscriber. Later cookies are this plus the number of
// earlier attempts that used one up, refused attempts included.
constexpr ULONG64 kFirstCookie = 0x10001;

// One subscriber's view of the events it got; it is also what the tests subscribe as context.
struct Listener {
  int id = 0;
  std::vector<PVOID>* calls = nullptr;  // shared by the listeners of a test: who was called, in order
  // listen appends to events and irqls in step, so the same index in both describes the same call.
  std::vector<PVOID> events;
  std::vector<KIRQL> irqls;
};

// The context must be a Listener. The calls vector is only set while notify() runs, so calls made
// outside it record the event and IRQL but not the order.
VOID listen(PVOID event_data, PVOID context) {
  auto* listener = static_cast<Listener*>(context);
  listener->events.push_back(event_data);
  listener->irqls.push_back(KeGetCurrentIrql());
  if (listener->calls != nullptr) listener->calls->push_back(listener);
}

// A second callback distinct from listen, so the same context can form another callback and
// context pair. It records nothing, so its subscribers never show up in notify()'s result.
VOID other_callback(PVOID, PVOID) {}

// A point with the memory module, the size classes and the subscriber allocator started, as the
// module table starts them before the points' kind.
class SubscriptionPointsTest : public mem_testing::MemUtilsTest {
 protected:
  // The order matches the module table: memory first, then the subscriber allocator, then the
  // point. The log mask is lowered to errors so that debug_lines() holds only error lines. A
  // failing ASSERT ends SetUp early.
  void SetUp() override {
    MemUtilsTest::SetUp();
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR);
    subscribers_ = mem_testing::registered_fixed_alloc("tbsi");
    ASSERT_NE(subscribers_, nullptr);
    ASSERT_EQ(FixedAllocInitialize(subscribers_), STATUS_SUCCESS);
    ASSERT_EQ(SubscriptionPointInitialize(&point_), STATUS_SUCCESS);
  }
  // Injected pool failures are reset first, so none of them reaches the clean-up. Teardown then
  // runs in the reverse order of SetUp, and the allocator that subscriptions draw on outlives the
  // point.
  void TearDown() override {
    km::control::reset_pool_failures();
    SubscriptionPointCleanup(&point_);
    FixedAllocCleanup(subscribers_);
    common_testing::set_log_mask(saved_mask_);
    MemUtilsTest::TearDown();
  }

  // Returns the cookie the call wrote. If the call leaves the cookie untouched, it returns 0, and
  // a failed call is still reported through EXPECT_EQ.
  ULONG64 subscribe(Listener& listener, SubscriptionCallback callback = listen) {
    ULONG64 cookie = 0;
    EXPECT_EQ(SubscriptionPointSubscribe(&point_, TRUE, callback, &listener, &cookie), STATUS_SUCCESS);
    return cookie;
  }

  // Each watched listener points at the local vector only while the notification runs and is reset
  // afterwards, so a later call never writes into a vector that is gone. Subscribers that are not
  // watched, or that do not use listen, are absent from the result.
  std::vector<PVOID> notify(PVOID event) {
    std::vector<PVOID> calls;
    for (Listener* listener : listeners_) listener->calls = &calls;
    SubscriptionPointNotify(&point_, event);
    for (Listener* listener : listeners_) listener->calls = nullptr;
    return calls;
  }

  // Listeners whose calls notify() records.
  void watch(std::initializer_list<Listener*> listeners) { listeners_.insert(listeners_.end(), listeners); }

  // Counts the captured debug lines that contain text. Because of the mask set in SetUp, only
  // error lines are counted.
  size_t lines_with(const std::string& text) const {
    std::vector<std::string> lines = debug_lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

  // Tests read and compare the point's fields (count, lock, closing, subscribers) directly.
  SubscriptionPoint point_{kSubscriptionPointCookieBase, "spTest"};

 private:
  FixedAlloc* subscribers_ = nullptr;
  // The listeners whose calls notify() records. They are added by watch() and never removed within
  // a test.
  std::vector<Listener*> listeners_;
  // The mask that was in force before SetUp, restored in TearDown.
  ULONG saved_mask_ = 0;
};

// Removing the first cookie does not free it for reuse: a's new subscription gets kFirstCookie + 2
// rather than kFirstCookie.
TEST_F(SubscriptionPointsTest, CookiesStartAt0x10001AndAreNeverReused) {
  Listener a;
  Listener b;
  EXPECT_EQ(subscribe(a), kFirstCookie);
  EXPECT_EQ(subscribe(b), kFirstCookie + 1);
  EXPECT_EQ(SubscriptionPointUnsubscribe(&point_, kFirstCookie), STATUS_SUCCESS);
  EXPECT_EQ(subscribe(a), kFirstCookie + 2);
}

// Worked example: a holds kFirstCookie. The refused duplicate uses +1, the next two cases get +2
// and +3, and the refused repeat uses +4. So count is 3 and the next subscription gets +5.
TEST_F(SubscriptionPointsTest, TheSameCallbackAndContextSubscribeOnce) {
  Listener a;
  Listener b;
  ASSERT_EQ(subscribe(a), kFirstCookie);
  struct Case {
    const char* what;
    SubscriptionCallback callback;
    Listener* context;
    NTSTATUS status;
    ULONG64 cookie;
  };
  // Every attempt takes a cookie, refused or not.
  for (Case c : {Case{"same callback, same context", listen, &a, STATUS_UNSUCCESSFUL, 0},
                 Case{"same callback, another context", listen, &b, STATUS_SUCCESS, kFirstCookie + 2},
                 Case{"another callback, same context", other_callback, &a, STATUS_SUCCESS, kFirstCookie + 3},
                 Case{"the second pair again", listen, &b, STATUS_UNSUCCESSFUL, 0}}) {
    SCOPED_TRACE(c.what);
    // The sentinel shows that a refused call clears the cookie rather than leaving it alone.
    ULONG64 cookie = 0xDEAD;
    EXPECT_EQ(SubscriptionPointSubscribe(&point_, TRUE, c.callback, c.context, &cookie), c.status);
    EXPECT_EQ(cookie, c.cookie);
  }
  EXPECT_EQ(point_.count, 3u);
  EXPECT_EQ(subscribe(b, other_callback), kFirstCookie + 5);
}

TEST_F(SubscriptionPointsTest, RemovingACookieThatIsNotRegisteredFails) {
  Listener a;
  ULONG64 cookie = subscribe(a);
  EXPECT_EQ(SubscriptionPointUnsubscribe(&point_, cookie), STATUS_SUCCESS);
  EXPECT_EQ(SubscriptionPointUnsubscribe(&point_, cookie), STATUS_UNSUCCESSFUL) << "the second time";
  EXPECT_EQ(SubscriptionPointUnsubscribe(&point_, kFirstCookie + 7), STATUS_UNSUCCESSFUL) << "never handed out";
  // Without a cookie pointer there is nowhere to write the result, and the call fails.
  EXPECT_EQ(SubscriptionPointSubscribe(&point_, FALSE, nullptr, nullptr, nullptr), STATUS_UNSUCCESSFUL)
      << "no cookie given";

  ULONG64 in_out = kFirstCookie + 9;
  // The cookie holds a nonzero value beforehand, so seeing it become 0 proves the failing call
  // writes it.
  EXPECT_EQ(SubscriptionPointSubscribe(&point_, FALSE, nullptr, nullptr, &in_out), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(in_out, 0u) << "the out cookie is cleared";
}

TEST_F(SubscriptionPointsTest, TheLimitRefusesOneSubscriberMoreAndRemovalStillWorks) {
  // Past 512 subscribers the arrays come from the pool, as they do at the real limit.
  constexpr ULONG64 kLimit = 600;
  // The limit is lowered before any subscription exists, as the hook requires. replaced() reports
  // the limit that was in force before, 20000 here.
  common_testing::LoweredLimit<ULONG64> limit(subscription_points_set_limit_for_testing, kLimit);
  EXPECT_EQ(limit.replaced(), 20000u) << "the limit of every point";

  // One listener more than the limit, each a distinct context, so no subscription is refused as a
  // duplicate before the limit is reached.
  std::vector<Listener> listeners(kLimit + 1);
  for (ULONG64 i = 0; i < kLimit; ++i) {
    ULONG64 cookie = 0;
    ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, listen, &listeners[i], &cookie), STATUS_SUCCESS) << i;
  }
  EXPECT_EQ(lines_with("Too many subscribers"), 0u);

  ULONG64 cookie = 0xDEAD;
  // The 601st subscriber is refused for the limit, its cookie is cleared, and exactly one error
  // line is logged.
  EXPECT_EQ(SubscriptionPointSubscribe(&point_, TRUE, listen, &listeners.back(), &cookie), STATUS_IMPLEMENTATION_LIMIT);
  EXPECT_EQ(cookie, 0u);
  ASSERT_EQ(debug_lines().size(), 1u);
  EXPECT_TRUE(debug_lines()[0].ends_with("| err  | Too many subscribers")) << debug_lines()[0];

  // kFirstCookie + 5 is the sixth subscriber. Removing it leaves 599, so a subscription fits
  // again.
  EXPECT_EQ(SubscriptionPointUnsubscribe(&point_, kFirstCookie + 5), STATUS_SUCCESS) << "removal at the limit";
  EXPECT_EQ(point_.count, kLimit - 1);
  EXPECT_EQ(SubscriptionPointSubscribe(&point_, TRUE, listen, &listeners.back(), &cookie), STATUS_SUCCESS);
  // Worked example: the 600 accepted subscriptions used +0 to +599, and the refused one used +600,
  // so the retry gets +601.
  EXPECT_EQ(cookie, kFirstCookie + kLimit + 1) << "the refused one took a cookie too";
}

// fourth is watched but not yet subscribed, so it is missing from the first notification.
TEST_F(SubscriptionPointsTest, NotifyCallsEverySubscriberInSubscriptionOrder) {
  Listener first{1};
  Listener second{2};
  Listener third{3};
  Listener fourth{4};
  watch({&first, &second, &third, &fourth});
  subscribe(first);
  ULONG64 second_cookie = subscribe(second);
  subscribe(third);
  int event = 0;
  EXPECT_EQ(notify(&event), (std::vector<PVOID>{&first, &second, &third}));
  EXPECT_EQ(first.events, (std::vector<PVOID>{&event}));

  ASSERT_EQ(SubscriptionPointUnsubscribe(&point_, second_cookie), STATUS_SUCCESS);
  subscribe(fourth);
  subscribe(second);
  // A resubscribed listener goes to the end: second, removed and subscribed again, is called after
  // fourth.
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&first, &third, &fourth, &second}));
}

TEST_F(SubscriptionPointsTest, CallbacksRunOutsideThePointsLockAtThePublishersIrql) {
  Listener listener;
  subscribe(listener);
  SubscriptionPointNotify(&point_, nullptr);
  KIRQL previous;
  // The second notification is published at DISPATCH_LEVEL, to show that the callback inherits the
  // publisher's IRQL.
  KeRaiseIrql(DISPATCH_LEVEL, &previous);
  SubscriptionPointNotify(&point_, nullptr);
  KeLowerIrql(previous);
  // Under the point's spin lock the first call would have run at DISPATCH_LEVEL.
  EXPECT_EQ(listener.irqls, (std::vector<KIRQL>{PASSIVE_LEVEL, DISPATCH_LEVEL}));
  // After both notifications the point's lock has no owner.
  EXPECT_EQ(point_.lock.owner, nullptr);
}

// The nullptr callback and listen form different pairs with the same context, so both are accepted
// and count as two subscribers, but only the listen subscription records a call.
TEST_F(SubscriptionPointsTest, ASubscriberWithoutCallbackIsKeptButNeverCalled) {
  Listener listener;
  watch({&listener});
  ULONG64 cookie = 0;
  ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, nullptr, &listener, &cookie), STATUS_SUCCESS);
  subscribe(listener);
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&listener}));
  EXPECT_EQ(point_.count, 2u);
}

TEST_F(SubscriptionPointsTest, NotifyWithoutSubscribersAllocatesNothing) {
  // The pool statistics before and after must match, tag by tag.
  std::vector<km::control::TagStats> before = km::control::pool_stats();
  SubscriptionPointNotify(&point_, nullptr);
  EXPECT_EQ(km::control::pool_stats(), before) << "a point that never had subscribers";

  Listener listener;
  // Subscribes and unsubscribes in one step, so the point has had subscribers but has none now.
  ASSERT_EQ(SubscriptionPointUnsubscribe(&point_, subscribe(listener)), STATUS_SUCCESS);
  before = km::control::pool_stats();
  SubscriptionPointNotify(&point_, nullptr);
  EXPECT_EQ(km::control::pool_stats(), before) << "a point whose subscribers have all gone";
  EXPECT_TRUE(listener.events.empty());
}

// A callback that removes a subscriber while the notification runs: itself, or another one.
struct Remover {
  Listener listener;
  SubscriptionPoint* point = nullptr;
  ULONG64 cookie = 0;  // what to remove
  NTSTATUS status = STATUS_PENDING;
  Listener* forget = nullptr;  // its context is gone once the removal returns
};

VOID remove_during_notify(PVOID event_data, PVOID context) {
  auto* remover = static_cast<Remover*>(context);
  // The call is recorded before the removal, so it appears in notify()'s order even when the
  // removed subscriber is the remover itself.
  listen(event_data, &remover->listener);
  if (remover->status != STATUS_PENDING) return;
  remover->status = SubscriptionPointUnsubscribe(remover->point, remover->cookie);
  // Marking the forgotten listener's id -1 makes any later call to it fail the check in
  // listen_unless_forgotten.
  if (remover->forget != nullptr) remover->forget->id = -1;
}

VOID listen_unless_forgotten(PVOID event_data, PVOID context) {
  EXPECT_NE(static_cast<Listener*>(context)->id, -1) << "called after its removal returned";
  listen(event_data, context);
}

// The remover holds its own cookie, so its callback removes itself while it is being called.
TEST_F(SubscriptionPointsTest, ACallbackThatUnsubscribesItselfReturnsAtOnce) {
  Remover remover{{1}, &point_};
  Listener after{2};
  watch({&remover.listener, &after});
  ULONG64 cookie = 0;
  ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, remove_during_notify, &remover, &cookie), STATUS_SUCCESS);
  remover.cookie = cookie;
  subscribe(after);

  ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&remover.listener, &after}));
  EXPECT_EQ(remover.status, STATUS_SUCCESS);
  // The test clock has not moved, so the removal did not wait for the call it was made from.
  EXPECT_EQ(KeQueryInterruptTime(), before) << "no wait for its own call";
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&after}));
}

// The removed listener uses listen_unless_forgotten, so a call to it after the removal returned
// would fail the test.
TEST_F(SubscriptionPointsTest, ACallbackThatUnsubscribesALaterSubscriberKeepsItFromBeingCalled) {
  Remover remover{{1}, &point_};
  Listener removed{2};
  Listener last{3};
  watch({&remover.listener, &removed, &last});
  ULONG64 cookie = 0;
  ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, remove_during_notify, &remover, &cookie), STATUS_SUCCESS);
  remover.cookie = subscribe(removed, listen_unless_forgotten);
  remover.forget = &removed;
  subscribe(last);

  ULONGLONG before = KeQueryInterruptTime();
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&remover.listener, &last}));
  EXPECT_EQ(remover.status, STATUS_SUCCESS);
  EXPECT_EQ(KeQueryInterruptTime(), before) << "no wait for a call this notification would make";
  // Only the remover and last remain subscribed.
  EXPECT_EQ(point_.count, 2u);
}

// The remover removes earlier, which this notification has already called, so the first
// notification still reaches all three.
TEST_F(SubscriptionPointsTest, ACallbackThatUnsubscribesAnEarlierSubscriberLeavesTheRestAlone) {
  Listener earlier{1};
  Remover remover{{2}, &point_};
  Listener last{3};
  watch({&earlier, &remover.listener, &last});
  remover.cookie = subscribe(earlier);
  ULONG64 cookie = 0;
  ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, remove_during_notify, &remover, &cookie), STATUS_SUCCESS);
  subscribe(last);
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&earlier, &remover.listener, &last}));
  EXPECT_EQ(remover.status, STATUS_SUCCESS);
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&remover.listener, &last}));
}

// Context whose callback subscribes newcomer with listen during its first call only.
struct Subscribing {
  Listener listener;
  SubscriptionPoint* point = nullptr;
  Listener* newcomer = nullptr;
  NTSTATUS status = STATUS_PENDING;
};

VOID subscribe_during_notify(PVOID event_data, PVOID context) {
  auto* subscribing = static_cast<Subscribing*>(context);
  listen(event_data, &subscribing->listener);
  if (subscribing->status != STATUS_PENDING) return;
  ULONG64 cookie = 0;
  subscribing->status = SubscriptionPointSubscribe(subscribing->point, TRUE, listen, subscribing->newcomer, &cookie);
}

// The first notification does not reach the newcomer, even though it subscribed during it. It gets
// the following event.
TEST_F(SubscriptionPointsTest, ASubscriberAddedDuringANotificationGetsTheNextEvent) {
  Listener newcomer{2};
  Subscribing subscribing{{1}, &point_, &newcomer};
  watch({&subscribing.listener, &newcomer});
  ULONG64 cookie = 0;
  ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, subscribe_during_notify, &subscribing, &cookie), STATUS_SUCCESS);
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&subscribing.listener}));
  EXPECT_EQ(subscribing.status, STATUS_SUCCESS);
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&subscribing.listener, &newcomer}));
}

// A subscriber whose callback blocks until the test lets it go.
struct Blocking {
  KEVENT entered;  // set when the call has begun
  KEVENT release;
  std::atomic<bool> returned{false};
};

VOID block_in_callback(PVOID, PVOID context) {
  auto* blocking = static_cast<Blocking*>(context);
  // entered is set before waiting on release, so the test knows the call is in progress before it
  // starts the removal.
  KeSetEvent(&blocking->entered, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&blocking->release, Executive, KernelMode, FALSE, nullptr);
  blocking->returned = true;
}

TEST_F(SubscriptionPointsTest, UnsubscribeWaitsInSteps100MsForACallInProgressOnAnotherThread) {
  Blocking blocking;
  KeInitializeEvent(&blocking.entered, NotificationEvent, FALSE);
  KeInitializeEvent(&blocking.release, NotificationEvent, FALSE);
  ULONG64 cookie = 0;
  ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, block_in_callback, &blocking, &cookie), STATUS_SUCCESS);

  // The publisher runs on its own thread and stays blocked inside the callback until release is
  // set.
  testing_support::BackgroundThread publisher([this] { SubscriptionPointNotify(&point_, nullptr); });
  KeWaitForSingleObject(&blocking.entered, Executive, KernelMode, FALSE, nullptr);

  ULONGLONG start = KeQueryInterruptTime();
  NTSTATUS status = STATUS_PENDING;
  ULONGLONG returned_at = 0;
  testing_support::BackgroundThread remover([&] {
    status = SubscriptionPointUnsubscribe(&point_, cookie);
    returned_at = KeQueryInterruptTime();
  });
  // The removal is still waiting after 250 ms, yet the subscriber is already gone from the array,
  // so no new notification could reach it.
  advance(milliseconds(250));
  EXPECT_FALSE(remover.finished()) << "the call is still in progress";
  EXPECT_EQ(point_.count, 0u) << "but the subscriber is out of the array";

  KeSetEvent(&blocking.release, IO_NO_INCREMENT, FALSE);
  remover.join();
  publisher.join();
  EXPECT_TRUE(blocking.returned);
  EXPECT_EQ(status, STATUS_SUCCESS);
  // The removal re-checks every 100 ms, so after the 250 ms advanced here it returns at 300 ms
  // from start.
  EXPECT_EQ(returned_at - start, static_cast<ULONGLONG>(milliseconds(300))) << "the next 100 ms step after 250 ms";
}

// A subscriber whose call ends only once its subscription is gone: it probes by subscribing its
// own callback and context again, which is refused as a duplicate while it is still registered.
// It spins rather than waits, because the remover holds DISPATCH_LEVEL and so no time passes.
struct Outlasting {
  SubscriptionPoint* point = nullptr;
  KEVENT entered;
  std::atomic<bool> returned{false};
};

VOID outlast_subscription(PVOID, PVOID context);

// Sets entered, then retries subscribing its own pair. The retry succeeds only once the original
// subscription is gone. The probe subscription is then removed so the point ends empty, and
// returned records that the call finished.
VOID outlast_subscription(PVOID, PVOID context) {
  auto* outlasting = static_cast<Outlasting*>(context);
  KeSetEvent(&outlasting->entered, IO_NO_INCREMENT, FALSE);
  ULONG64 probe = 0;
  while (SubscriptionPointSubscribe(outlasting->point, TRUE, outlast_subscription, outlasting, &probe) !=
         STATUS_SUCCESS) {
  }
  EXPECT_EQ(SubscriptionPointUnsubscribe(outlasting->point, probe), STATUS_SUCCESS);
  outlasting->returned = true;
}

TEST_F(SubscriptionPointsTest, UnsubscribeAtDispatchLevelSpinsUntilTheCallEndsAndSucceeds) {
  Outlasting outlasting{&point_};
  KeInitializeEvent(&outlasting.entered, NotificationEvent, FALSE);
  ULONG64 cookie = 0;
  ASSERT_EQ(SubscriptionPointSubscribe(&point_, TRUE, outlast_subscription, &outlasting, &cookie), STATUS_SUCCESS);

  // The publisher and the remover hold different processors, so the publisher's spin lock never
  // waits for the processor the remover spins on.
  testing_support::BackgroundThread publisher([this] {
    // Only bit 1 of the mask is set, so the publisher runs on processor 1.
    KAFFINITY previous = KeSetSystemAffinityThreadEx(KAFFINITY{1} << 1);
    SubscriptionPointNotify(&point_, nullptr);
    KeRevertToUserAffinityThreadEx(previous);
  });
  KeWaitForSingleObject(&outlasting.entered, Executive, KernelMode, FALSE, nullptr);

  NTSTATUS status;
  {
    // The removal runs at DISPATCH_LEVEL for the length of this block, so it cannot block and must
    // spin.
    mem_testing::AtIrql at_dispatch(DISPATCH_LEVEL, 0);
    status = SubscriptionPointUnsubscribe(&point_, cookie);
    // returned is checked before leaving DISPATCH_LEVEL, which shows the removal spun until the
    // callback ended.
    EXPECT_TRUE(outlasting.returned) << "the call ended before the removal returned";
  }
  EXPECT_EQ(status, STATUS_SUCCESS) << "removed, so no 0xC0000148";
  publisher.join();
}

TEST_F(SubscriptionPointsTest, AllocationFailures) {
  Listener a{1};
  Listener b{2};
  watch({&a, &b});
  ULONG64 cookie = 0xDEAD;

  // The subscriber allocator's tag is registered as "tbsi" in SetUp. Failing its first allocation
  // makes the subscriber record unobtainable.
  km::control::fail_nth_allocation(km::pool_tag("tbsi"), 1);
  EXPECT_EQ(SubscriptionPointSubscribe(&point_, TRUE, listen, &a, &cookie), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(cookie, 0u);

  // The arrays of a few subscribers come from the smallest size class.
  km::control::fail_nth_allocation(km::pool_tag("tb01"), 1);
  EXPECT_EQ(SubscriptionPointSubscribe(&point_, TRUE, listen, &a, &cookie), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(point_.count, 0u);

  // Worked example: the "tbsi" failure used no cookie, and the array failure used kFirstCookie, so
  // a now gets kFirstCookie + 1.
  EXPECT_EQ(subscribe(a), kFirstCookie + 1) << "a subscriber that could not be made took no cookie";
  ULONG64 b_cookie = subscribe(b);
  subscribe(a, other_callback);
  km::control::fail_nth_allocation(km::pool_tag("tb01"), 1);
  EXPECT_EQ(SubscriptionPointUnsubscribe(&point_, b_cookie), STATUS_SUCCESS)
      << "the array is closed up in place instead";
  EXPECT_EQ(point_.count, 2u);
  // a's second subscription uses other_callback, which records nothing, so a appears once.
  EXPECT_EQ(notify(nullptr), (std::vector<PVOID>{&a}));
  EXPECT_EQ(a.events.size(), 1u);

  km::control::fail_nth_allocation(km::pool_tag("tb01"), 1);
  SubscriptionPointNotify(&point_, nullptr);
  // Failing the first array allocation during a notification means no subscriber is called.
  EXPECT_EQ(a.events.size(), 1u) << "without a snapshot the event goes to nobody";
}

TEST_F(SubscriptionPointsTest, CleanupReleasesTheSubscribersWithoutNotice) {
  Listener a;
  Listener b;
  subscribe(a);
  subscribe(b);
  SubscriptionPointCleanup(&point_);
  // Clean-up marks the point closing and releases its subscribers and array without calling any
  // callback.
  EXPECT_EQ(point_.closing, 1);
  EXPECT_EQ(point_.count, 0u);
  EXPECT_EQ(point_.subscribers, nullptr);
  EXPECT_TRUE(a.events.empty() && b.events.empty());
  // The tear-down's leak check finds any subscriber that was not released.
}

// Two declared points: the first is run through the points' kind, and the second is never touched.
SUBSCRIPTION_POINT(spTestRegistered, "spTestRegistered");
SUBSCRIPTION_POINT(spTestUntouched, "spTestUntouched");

// A declared point stays unprepared until the kind runs over it (the test below), and its first
// subscriber gets the first cookie every point hands out.
TEST(SubscriptionPointsRegistrationTest, ADeclaredPointWaitsForTheKindWithItsCookiesUnused) {
  EXPECT_EQ(spTestUntouched.ready, 0);
  EXPECT_EQ(spTestUntouched.subscribers, nullptr);
  // The counter still holds its declared value, so the first subscription would receive
  // kFirstCookie.
  EXPECT_EQ(spTestUntouched.cookie_counter + 1, kFirstCookie);
}

TEST_F(SubscriptionPointsTest, TheKindPreparesAndCleansUpRegisteredPoints) {
  // A table with the points' kind and one declared point.
  std::vector<const AutoInitEntry*> table = mem_testing::registered_table({"gvSubscriptionPoints", "spTestRegistered"});
  ASSERT_EQ(table.size(), 2u);
  // The init step prepares the declared point, setting ready to 1.
  ASSERT_EQ(process_auto_init_table(table, AutoInitStepInit, nullptr, FALSE), STATUS_SUCCESS);
  EXPECT_EQ(spTestRegistered.ready, 1);
  Listener listener;
  ULONG64 cookie = 0;
  ULONG64 next_cookie = spTestRegistered.cookie_counter + 1;  // the point lives as long as the process
  ASSERT_EQ(SubscriptionPointSubscribe(&spTestRegistered, TRUE, listen, &listener, &cookie), STATUS_SUCCESS);
  EXPECT_EQ(cookie, next_cookie);

  // The cleanup step closes the point and releases the subscriber added above.
  EXPECT_EQ(process_auto_init_table(table, AutoInitStepCleanup, nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(spTestRegistered.closing, 1);
  EXPECT_EQ(spTestRegistered.count, 0u);
}

}  // namespace
