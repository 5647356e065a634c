// Report_Learning_Mode_Message, the call the virtual-connection manager and the packet pipeline
// make for what they see in learning mode: into an empty queue, and into a full one of 5000
// messages with a new message (queued, the oldest removed) and with a duplicate of a queued one
// (found, nothing changed). The queue has 64 buckets, so a full one holds about 78 messages a
// bucket and each report compares the message with those of its bucket; the process slots are
// left empty, so no process is looked up.
//
// The reference is a std::unordered_set<std::string> of the same 93-byte keys
// ("ratio_to_unordered_set"): an insert into an empty set; a new key into a set of 5000, the oldest
// erased to keep the size, as the queue does; an insert of a key already there.
// "report_ns_per_op" and "unordered_set_ns_per_op" give the times. Each iteration runs a batch of
// reports and then a batch of inserts (batch_compare.h); the empty case empties both before each
// batch, untimed, and reports 64 messages of distinct buckets, so each lands in an empty one.
// Starts Corbel.

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "batch_compare.h"
#include "bench_corbel.h"
#include "common/hash_list.h"
#include "common/objects.h"
#include "corbel/learning_mode.h"
#include "framework/learning_mode/learning_mode_internal.h"
#include "km/status.h"

namespace {

constexpr int kBatch = 64;
constexpr ULONG kFull = 5000;

// Message n: its remote port and address set from n, so that n and n + 1 fall in neighbouring
// buckets.
LearningModeMessage message(ULONG n) {
  LearningModeMessage m = {};
  m.version = 1;
  m.remote.address[0] = 192;
  m.remote.address[1] = 0;
  m.remote.address[2] = 2;
  m.remote.address[3] = static_cast<UCHAR>(n >> 16);
  m.remote.protocol = 6;
  m.remote.port = static_cast<USHORT>(n);
  m.remote.family = kNetAddrFamilyIPv4;
  m.local = m.remote;
  m.local.port = 443;
  return m;
}

std::string key_of(const LearningModeMessage& m) { return std::string(reinterpret_cast<const char*>(&m), sizeof m); }

// Empties the engine's queue; false when the engine does not run.
bool empty_queue() {
  HashList* taken = nullptr;
  if (LearningModeTakeQueue(0, &taken) != STATUS_SUCCESS) return false;
  obj_release(taken);
  return true;
}

void BM_ReportIntoEmptyQueue(benchmark::State& state) {
  std::vector<LearningModeMessage> messages;
  std::vector<std::string> keys;
  for (ULONG n = 0; n < kBatch; ++n) {
    messages.push_back(message(n));
    keys.push_back(key_of(messages.back()));
  }
  std::unordered_set<std::string> set;
  bool emptied = true;
  bench_support::compare_prepared_batches(
      state, kBatch, "report", "unordered_set", [&] { emptied = emptied && empty_queue(); },
      [&] {
        for (LearningModeMessage& m : messages) Report_Learning_Mode_Message(&m);
      },
      [&] { set.clear(); },
      [&] {
        for (const std::string& key : keys) set.insert(key);
      });
  if (!emptied) state.SkipWithError("the queue could not be emptied");
  empty_queue();
}

// A queue of 5000 messages, oldest first, and the same keys in a set.
struct FullQueue {
  ULONG next = 0;  // the next new message
  std::deque<std::string> keys;
  std::unordered_set<std::string> set;

  FullQueue() {
    empty_queue();
    for (; next < kFull; ++next) {
      LearningModeMessage m = message(next);
      Report_Learning_Mode_Message(&m);
      keys.push_back(key_of(m));
      set.insert(keys.back());
    }
  }
  ~FullQueue() { empty_queue(); }
};

void BM_ReportNewIntoFullQueue(benchmark::State& state) {
  FullQueue full;
  std::vector<LearningModeMessage> batch(kBatch);
  std::vector<std::string> batch_keys(kBatch);
  ULONG reference_next = full.next;
  bench_support::compare_prepared_batches(
      state, kBatch, "report", "unordered_set",
      [&] {
        for (int i = 0; i < kBatch; ++i) batch[i] = message(full.next++);
      },
      [&] {
        for (LearningModeMessage& m : batch) Report_Learning_Mode_Message(&m);
      },
      [&] {
        for (int i = 0; i < kBatch; ++i) batch_keys[i] = key_of(message(reference_next++));
      },
      [&] {
        for (std::string& key : batch_keys) {
          full.set.erase(full.keys.front());
          full.keys.pop_front();
          full.keys.push_back(key);
          full.set.insert(key);
        }
      });
}

void BM_ReportDuplicateIntoFullQueue(benchmark::State& state) {
  FullQueue full;
  std::vector<LearningModeMessage> queued;
  for (ULONG n = 0; n < kFull; n += kFull / kBatch) queued.push_back(message(n));
  std::vector<std::string> keys;
  for (const LearningModeMessage& m : queued) keys.push_back(key_of(m));
  size_t inserted = 0;
  bench_support::compare_batches(
      state, kBatch, "report", "unordered_set",
      [&] {
        for (LearningModeMessage& m : queued) Report_Learning_Mode_Message(&m);
      },
      [&] {
        for (const std::string& key : keys) inserted += full.set.insert(key).second ? 1 : 0;
      });
  if (inserted != 0) state.SkipWithError("a duplicate key was inserted");
}

BENCHMARK(BM_ReportIntoEmptyQueue)->UseManualTime();
BENCHMARK(BM_ReportNewIntoFullQueue)->UseManualTime();
BENCHMARK(BM_ReportDuplicateIntoFullQueue)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
