// Notification fan-out of a subscription point with 1, 10 and 100 subscribers, in callback calls
// per second, against the floor of any publisher: a plain loop over the same callbacks through
// function pointers. "x_plain_loop" is how many times longer a call through the point takes.
//
// The point copies its subscribers under its lock for every event (one allocation, a reference
// and a call-in-progress count per subscriber) so that callbacks run outside the lock.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench_run.h"
#include "common/auto_init.h"
#include "common/subscription_points.h"
#include "km/control/kernel.h"

namespace {

struct Counter {
  ULONG64 calls = 0;
};

VOID count_call(PVOID, PVOID context) { ++static_cast<Counter*>(context)->calls; }

// The kernel, the memory module with the size classes and the subscriber allocator, and one
// point: what a driver has started by the time its modules publish.
class PointFixture {
 public:
  explicit PointFixture(size_t subscribers) : counters_(subscribers) {
    km::control::start_kernel({});
    for (const char* name :
         {"InitializeMemUtils", "gvMemUtilsFixedAllocs", "tb01", "tb02", "tb05", "tb10", "tb20", "tb40", "tbsi"}) {
      for (const GviRegistration* r = gvi_registrations(); r != nullptr; r = r->next) {
        if (std::strcmp(r->name, name) == 0) table_.push_back(&r->entry);
      }
    }
    process_auto_init_table(table_, AutoInitStepInit, nullptr, FALSE);
    SubscriptionPointInitialize(&point_);
    for (Counter& counter : counters_) {
      ULONG64 cookie = 0;
      SubscriptionPointSubscribe(&point_, TRUE, count_call, &counter, &cookie);
    }
  }
  ~PointFixture() {
    SubscriptionPointCleanup(&point_);
    process_auto_init_table(table_, AutoInitStepCleanup, nullptr, TRUE);
    km::control::stop_kernel();
  }

  SubscriptionPoint* point() { return &point_; }
  std::vector<Counter>& counters() { return counters_; }

 private:
  std::vector<const AutoInitEntry*> table_;
  SubscriptionPoint point_{kSubscriptionPointCookieBase, "spBench"};
  std::vector<Counter> counters_;
};

struct PlainSubscriber {
  SubscriptionCallback callback;
  PVOID context;
};

void call_all(std::vector<PlainSubscriber>& subscribers, PVOID event) {
  for (PlainSubscriber& subscriber : subscribers) subscriber.callback(event, subscriber.context);
  benchmark::ClobberMemory();
}

// Nanoseconds per callback call of a plain loop over `subscribers`, `rounds` times.
double plain_loop_ns_per_call(std::vector<PlainSubscriber>& subscribers, int64_t rounds) {
  int event = 0;
  auto start = std::chrono::steady_clock::now();
  for (int64_t round = 0; round < rounds; ++round) call_all(subscribers, &event);
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(rounds * static_cast<int64_t>(subscribers.size()));
}

void BM_NotifyFanOut(benchmark::State& state) {
  const auto subscribers = static_cast<size_t>(state.range(0));
  PointFixture fixture(subscribers);
  int event = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) SubscriptionPointNotify(fixture.point(), &event);
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;

  const auto calls = static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(subscribers);
  state.SetItemsProcessed(calls);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);

  std::vector<PlainSubscriber> plain;
  for (Counter& counter : fixture.counters()) plain.push_back({count_call, &counter});
  double plain_ns = plain_loop_ns_per_call(plain, static_cast<int64_t>(state.iterations()));
  state.counters["x_plain_loop"] = (elapsed.count() / static_cast<double>(calls)) / plain_ns;
}
BENCHMARK(BM_NotifyFanOut)->Arg(1)->Arg(10)->Arg(100);

void BM_PlainLoopFanOut(benchmark::State& state) {
  std::vector<Counter> counters(static_cast<size_t>(state.range(0)));
  std::vector<PlainSubscriber> plain;
  for (Counter& counter : counters) plain.push_back({count_call, &counter});
  int event = 0;
  for (auto _ : state) call_all(plain, &event);
  const auto calls = static_cast<int64_t>(state.iterations()) * state.range(0);
  state.SetItemsProcessed(calls);
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLoopFanOut)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks(argc, argv) ? 0 : 1; }
