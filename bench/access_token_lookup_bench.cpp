// Access-token lookups: how many LookupAccessTokenByID and ReleaseAccessTokenRef pairs per second the
// token store serves with 10^2, 10^3 and 10^4 tokens, on 1, 2 and 8 threads at once. This is the
// path every checked connection and packet of an authenticated peer takes.
//
// Every lookup takes the table's one lock (and raises to DISPATCH_LEVEL under it) and changes the
// token's count, so threads share the store rather than multiply its rate. There is no outside
// reference: each iteration runs the same number of lookups on one thread and then spread over the
// threads, and "ratio_to_one_thread" is the threads' rate over one thread's (1: the threads together
// do what one does; above 1 they gain; below 1 contention costs more than they bring). The reported
// time is the threads' pass. Each thread walks the IDs from its own starting point with a stride of
// 7, so consecutive lookups land in different buckets.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_corbel.h"
#include "corbel/access_tokens.h"
#include "km/dispatcher.h"
#include "km/object.h"
#include "km/status.h"
#include "km/thread.h"
#include "testing/access_tokens/record_builder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLookupsPerThread = 5000;
constexpr size_t kStride = 7;  // prime to every token count measured

// One pass: the threads start together at the gate and each notes when it finished.
struct Pass {
  const std::vector<ULONG64>* ids;
  int lookups_per_thread;
  KEVENT gate;
  std::atomic<int> ready{0};
  std::atomic<int> missed{0};
};

struct Worker {
  Pass* pass;
  size_t start;
  Clock::time_point finished;
};

VOID look_up(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  Pass* pass = worker->pass;
  const std::vector<ULONG64>& ids = *pass->ids;
  pass->ready.fetch_add(1);
  KeWaitForSingleObject(&pass->gate, Executive, KernelMode, FALSE, nullptr);
  size_t index = worker->start;
  int missed = 0;
  for (int n = 0; n < pass->lookups_per_thread; ++n) {
    const AccessTokenRecord* record = nullptr;
    AccessToken* token = nullptr;
    if (LookupAccessTokenByID(ids[index], &record, &token) == STATUS_SUCCESS) {
      benchmark::DoNotOptimize(record->level);
      ReleaseAccessTokenRef(token);
    } else {
      ++missed;
    }
    index = (index + kStride) % ids.size();
  }
  worker->finished = Clock::now();
  pass->missed.fetch_add(missed);
}

// Seconds from the opening of the gate until the last thread finished; false when a thread could
// not be started or a lookup missed.
bool run_pass(const std::vector<ULONG64>& ids, int threads, int lookups_per_thread, double* seconds) {
  Pass pass;
  pass.ids = &ids;
  pass.lookups_per_thread = lookups_per_thread;
  KeInitializeEvent(&pass.gate, NotificationEvent, FALSE);
  std::vector<Worker> workers(threads);
  std::vector<PVOID> objects;
  bool started = true;
  for (int n = 0; n < threads; ++n) {
    workers[n] = {&pass, ids.size() * n / threads, {}};
    HANDLE handle;
    if (!NT_SUCCESS(
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, look_up, &workers[n]))) {
      started = false;
      break;
    }
    PVOID object = nullptr;
    const NTSTATUS referenced =
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(referenced)) {
      started = false;
      break;
    }
    objects.push_back(object);
  }
  while (pass.ready.load() < static_cast<int>(objects.size())) std::this_thread::yield();
  const Clock::time_point opened = Clock::now();
  KeSetEvent(&pass.gate, IO_NO_INCREMENT, FALSE);
  Clock::time_point last = opened;
  for (size_t n = 0; n < objects.size(); ++n) {
    KeWaitForSingleObject(objects[n], Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(objects[n]);
    if (workers[n].finished > last) last = workers[n].finished;
  }
  *seconds = std::chrono::duration<double>(last - opened).count();
  return started && pass.missed.load() == 0;
}

void BM_AccessTokenLookup(benchmark::State& state) {
  const auto tokens = static_cast<size_t>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  const access_token_testing::Bytes record = access_token_testing::RecordBuilder()
                                                 .user_name(u"CONTOSO\\bench")
                                                 .level(1)
                                                 .user_sid(access_token_testing::sid_bytes(5, {21, 1, 2, 3, 1001}))
                                                 .build();
  std::vector<ULONG64> ids(tokens);
  for (ULONG64& id : ids) {
    if (CreateNewAccessToken(reinterpret_cast<const AccessTokenRecord*>(record.data()), &id) != STATUS_SUCCESS) {
      DeleteAllAccessTokens();
      state.SkipWithError("a token could not be created");
      return;
    }
  }

  double threads_total = 0;
  double one_thread_total = 0;
  bool sound = true;
  for (auto _ : state) {
    double one_thread = 0;
    double spread = 0;
    sound = run_pass(ids, 1, kLookupsPerThread * threads, &one_thread) && sound;
    sound = run_pass(ids, threads, kLookupsPerThread, &spread) && sound;
    state.SetIterationTime(spread);
    one_thread_total += one_thread;
    threads_total += spread;
  }
  DeleteAllAccessTokens();
  if (!sound) {
    state.SkipWithError("a thread did not start or a lookup missed");
    return;
  }

  const double lookups = static_cast<double>(state.iterations()) * kLookupsPerThread * threads;
  state.SetItemsProcessed(static_cast<int64_t>(lookups));
  state.counters["lookups_per_second"] = threads_total > 0 ? lookups / threads_total : 0;
  state.counters["one_thread_lookups_per_second"] = one_thread_total > 0 ? lookups / one_thread_total : 0;
  state.counters["ratio_to_one_thread"] = threads_total > 0 ? one_thread_total / threads_total : 0;
}

BENCHMARK(BM_AccessTokenLookup)
    ->ArgNames({"tokens", "threads"})
    ->ArgsProduct({{100, 1000, 10000}, {1, 2, 8}})
    ->UseManualTime();

}  // namespace

// Corbel runs in a stand-in kernel of its own, started as the system starts it (its allocators and
// the token table are set up by its module table); it must leave nothing behind.
int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  if (!bench_support::run_benchmarks(argc, argv)) return 1;
  return bench_support::stop_corbel_and_kernel();
}
