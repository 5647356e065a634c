// The Fortuna generator held to a model of it over OpenSSL (fortuna_test_support.h): the same
// entropy at the same virtual times gives the same bytes; nothing before init; the pools each
// reseed uses and the reseeds' spacing; entropy sources that fail are skipped alone; the reseed
// thread's wait on virtual time and its end; requests from many processors at DISPATCH_LEVEL.

#include "fortuna.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "crypto/rand.h"
#include "fortuna_test_support.h"
#include "km/control/pool.h"
#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/control/system.h"
#include "km/dispatcher.h"
#include "km/irql.h"
#include "km/pool.h"
#include "km/rtl.h"
#include "km/status.h"
#include "km/system.h"
#include "km/time.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/kernel/background_thread.h"

namespace {

using fortuna_testing::Bytes;
using fortuna_testing::FortunaModel;

template <typename T>
Bytes bytes_of(const T& value) {
  const auto* first = reinterpret_cast<const UCHAR*>(&value);
  return Bytes(first, first + sizeof value);
}

ULONG64 system_time() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

// The fixed-size classes in the order a gathering adds them, each with the record the tests set.
struct GatheredClass {
  SYSTEM_INFORMATION_CLASS information_class;
  ULONG length;
  const char* name;
};
const GatheredClass kGatheredClasses[] = {
    {SystemPerformanceInformation, 312, "SystemPerformanceInformation"},
    {SystemExceptionInformation, 16, "SystemExceptionInformation"},
    {SystemInterruptInformation, 24, "SystemInterruptInformation"},
    {SystemLookasideInformation, 32, "SystemLookasideInformation"},
    {SystemTimeOfDayInformation, 48, "SystemTimeOfDayInformation"},
};

Bytes record_of(SYSTEM_INFORMATION_CLASS information_class, ULONG length) {
  Bytes record(length);
  for (ULONG i = 0; i < length; ++i) record[i] = static_cast<UCHAR>(information_class * 37 + i);
  return record;
}

// What a gathering adds now, input by input, without the classes that fail; the process list is
// not among them (its entries hold pointers into the gathering's own buffer).
std::vector<Bytes> expected_gathering(const std::set<SYSTEM_INFORMATION_CLASS>& failing) {
  std::vector<Bytes> inputs;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  inputs.push_back(bytes_of(now.QuadPart));
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(nullptr);
  inputs.push_back(bytes_of(counter.QuadPart));
  ULONG seed = counter.LowPart ^ static_cast<ULONG>(counter.HighPart);
  inputs.push_back(bytes_of(RtlRandom(&seed)));
  inputs.push_back(bytes_of(KeQueryInterruptTime()));
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  inputs.push_back(bytes_of(ticks.QuadPart));
  for (const GatheredClass& gathered : kGatheredClasses) {
    if (!failing.contains(gathered.information_class)) {
      inputs.push_back(record_of(gathered.information_class, gathered.length));
    }
  }
  return inputs;
}

size_t total_length(const std::vector<Bytes>& inputs) {
  size_t total = 0;
  for (const Bytes& input : inputs) total += input.size();
  return total;
}

FortunaState state_snapshot() {
  recursive_spinlock_acquire(&FortunaLock);
  const FortunaState copy = gFortunaState;
  recursive_spinlock_release(&FortunaLock);
  return copy;
}

// The inputs all pools absorbed so far: each input is one 32-byte digest.
ULONG64 absorbed_digests() {
  ULONG64 bytes = 0;
  for (const Sha256State& pool : state_snapshot().pools) bytes += pool.length;
  return bytes / kSha256DigestSize;
}

// A kernel of 8 processors whose fixed-size classes answer the records above and whose process
// list fails, so that every input of a gathering is known to the test; the generator is started
// by each test (start), the reseed thread held until the start returned, so that its first byte
// comes after what the start gathered.
class FortunaTest : public mem_testing::MemUtilsTest {
 protected:
  km::control::KernelConfig kernel_config() const override {
    km::control::KernelConfig config;
    config.processors_per_group = {8};
    return config;
  }

  void SetUp() override {
    MemUtilsTest::SetUp();
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR);
    for (const GatheredClass& gathered : kGatheredClasses) {
      ASSERT_TRUE(km::control::set_system_information(gathered.information_class,
                                                      record_of(gathered.information_class, gathered.length)));
    }
    ASSERT_TRUE(km::control::fail_routine("SystemProcessInformation", STATUS_ACCESS_DENIED));
    KeInitializeEvent(&release_thread_, NotificationEvent, FALSE);
  }

  void TearDown() override {
    KeSetEvent(&release_thread_, IO_NO_INCREMENT, FALSE);
    Cleanup_Rand();
    common_testing::set_log_mask(saved_mask_);
    MemUtilsTest::TearDown();
  }

  // Starts the module with its reseed thread held at its start until release_thread_ is set.
  void initialize_holding_the_thread() {
    // Held again at a second start: the event stays set from the first.
    KeClearEvent(&release_thread_);
    km::control::set_system_thread_start_hook(
        [this] { KeWaitForSingleObject(&release_thread_, Executive, KernelMode, FALSE, nullptr); });
    ASSERT_EQ(Initialize_Rand(), STATUS_SUCCESS);
    km::control::set_system_thread_start_hook(nullptr);
  }

  // Starts the module, the model taking what the start gathered, then lets the reseed thread draw
  // its first byte (the first reseed) and go waiting.
  void start(const std::set<SYSTEM_INFORMATION_CLASS>& failing = {}) {
    const std::vector<Bytes> gathered = expected_gathering(failing);
    initialize_holding_the_thread();
    for (const Bytes& input : gathered) model_.add(input);
    const FortunaState started = state_snapshot();
    EXPECT_TRUE(started.initialised);
    EXPECT_TRUE(started.seeded);
    EXPECT_EQ(started.reseed_count, 0u);
    EXPECT_EQ(started.pool0_bytes, total_length(gathered)) << "every input went to pool 0";
    EXPECT_EQ(started.pools[0].length, gathered.size() * kSha256DigestSize);
    KeSetEvent(&release_thread_, IO_NO_INCREMENT, FALSE);
    run_until_idle();
    start_time_ = system_time();
    thread_byte_ = model_.bytes(1, start_time_)[0];
    EXPECT_EQ(state_snapshot().reseed_count, 1u) << "the thread's byte reseeded first";
  }

  // A request of the driver's and the model's at the current time; the driver's bytes.
  Bytes request(size_t length) {
    Bytes out(length, 0xEE);
    EXPECT_EQ(Fortuna_Bytes(out.data(), length), 1u);
    EXPECT_TRUE(out == model_.bytes(length, system_time())) << "a request of " << length << " bytes";
    return out;
  }

  void add(const Bytes& input) {
    Fortuna_AddEntropy(input.data(), input.size());
    model_.add(input);
  }

  // Adds inputs until pool 0 holds enough for a reseed; the key bytes choose the pools, so a
  // request renews them when a round of 32 inputs left pool 0 short.
  void fill_pool0() {
    UCHAR fill = 0;
    while (model_.pool0_bytes() < kFortunaPool0ReseedBytes) {
      for (ULONG i = 0; i < kFortunaPools && model_.pool0_bytes() < kFortunaPool0ReseedBytes; ++i) {
        add(Bytes(40, fill++));
      }
      if (model_.pool0_bytes() < kFortunaPool0ReseedBytes) request(1);
    }
    EXPECT_GE(state_snapshot().pool0_bytes, kFortunaPool0ReseedBytes);
  }

  void expect_state_as_model() {
    const FortunaState state = state_snapshot();
    EXPECT_EQ(state.reseed_count, model_.reseed_count());
    EXPECT_EQ(state.pool0_bytes, model_.pool0_bytes());
    EXPECT_TRUE(std::equal(model_.key().begin(), model_.key().end(), state.key));
    EXPECT_TRUE(std::equal(model_.counter().begin(), model_.counter().end(), state.counter));
  }

  size_t count_lines(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : debug_lines()) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  FortunaModel model_;
  KEVENT release_thread_;
  ULONG64 start_time_ = 0;
  UCHAR thread_byte_ = 0;

 private:
  ULONG saved_mask_ = 0;
};

// ---- Before init

TEST_F(FortunaTest, NothingBeforeInit) {
  Bytes out(16, 0xEE);
  EXPECT_EQ(Fortuna_Bytes(out.data(), out.size()), 0u);
  EXPECT_EQ(Rand_GetMethods()->bytes(out.data(), out.size()), 0u);
  EXPECT_EQ(Rand_GetMethods()->pseudo_random_bytes(out.data(), out.size()), 0u);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  const Bytes input(200, 1);
  Fortuna_AddEntropy(input.data(), input.size());
  EXPECT_EQ(Fortuna_GatherEntropy(), 0u);
  const FortunaState state = state_snapshot();
  EXPECT_FALSE(state.initialised);
  EXPECT_FALSE(state.seeded);
  EXPECT_EQ(state.pool0_bytes, 0u);
}

// Above PASSIVE_LEVEL the init starts no thread and gathers nothing: it only answers.
TEST_F(FortunaTest, AnInitAtDispatchLevelStartsNothing) {
  {
    mem_testing::AtIrql at_dispatch(DISPATCH_LEVEL, 0);
    EXPECT_EQ(Fortuna_Status(), 0u);
    EXPECT_EQ(Fortuna_Init(), 0u);
  }
  EXPECT_FALSE(state_snapshot().initialised);
  start();
  mem_testing::AtIrql at_dispatch(DISPATCH_LEVEL, 0);
  EXPECT_EQ(Fortuna_Status(), 1u);
}

// ---- Known answers

// The first bytes after a start on this kernel, as the model computed them: a change of the
// generator shows here even if the model changed alike.
TEST_F(FortunaTest, TheFirstBytesAfterAStartAreTheKnownOnes) {
  start();
  const Bytes first = request(16);
  EXPECT_EQ(first,
            (Bytes{0x11, 0x2E, 0x8A, 0x73, 0x96, 0x44, 0xDE, 0x42, 0xEE, 0x82, 0x74, 0x0F, 0x7B, 0xD2, 0x66, 0x13}));
}

struct RequestCase {
  size_t length;
  ULONG64 counter_blocks;  // blocks the counter moved: output and the rekeys' two each
};

// 1,048,592 bytes are 65,537 blocks: the rekey after the last of them comes inside the request.
const RequestCase kRequests[] = {
    {1, 1 + 2}, {16, 1 + 2}, {17, 2 + 2}, {1'048'592, 65'537 + 2 + 2}, {1'048'593, 65'538 + 2 + 2},
};

class FortunaRequestTest : public FortunaTest, public ::testing::WithParamInterface<RequestCase> {};

ULONG64 counter_low(const FortunaState& state) {
  ULONG64 low = 0;
  std::memcpy(&low, state.counter, sizeof low);
  return low;
}

TEST_P(FortunaRequestTest, GivesExactlyThatManyBytesAsTheModelDoes) {
  start();
  const ULONG64 before = counter_low(state_snapshot());
  Bytes out(GetParam().length + 1, 0xEE);
  ASSERT_EQ(Fortuna_Bytes(out.data(), GetParam().length), 1u);
  EXPECT_EQ(out.back(), 0xEE) << "nothing written beyond the request";
  out.pop_back();
  EXPECT_TRUE(out == model_.bytes(GetParam().length, system_time()));
  EXPECT_EQ(counter_low(state_snapshot()) - before, GetParam().counter_blocks);
  expect_state_as_model();
  request(16);  // what follows the rekeys is the model's too
}

INSTANTIATE_TEST_SUITE_P(Lengths, FortunaRequestTest, ::testing::ValuesIn(kRequests),
                         [](const ::testing::TestParamInfo<RequestCase>& param_info) {
                           return "Bytes" + std::to_string(param_info.param.length);
                         });

TEST_F(FortunaTest, AnEmptyRequestOnlyRekeys) {
  start();
  const ULONG64 before = counter_low(state_snapshot());
  EXPECT_EQ(Fortuna_Bytes(nullptr, 0), 1u);
  EXPECT_TRUE(model_.bytes(0, system_time()).empty());
  EXPECT_EQ(counter_low(state_snapshot()) - before, 2u);
  expect_state_as_model();
}

// Inputs after the first reseed go to the pools the key bytes name, one position after another.
TEST_F(FortunaTest, InputsAfterTheFirstReseedAreSpreadAsTheModelSpreadsThem) {
  start();
  for (UCHAR i = 0; i < 100; ++i) add(Bytes(i, i));
  request(33);
  expect_state_as_model();
}

// ---- Reseeds

// The pools reseed r hashes: pool i takes part when 2^i divides r.
const std::vector<size_t> kReseedPools[] = {
    {0}, {0, 1}, {0}, {0, 1, 2}, {0}, {0, 1}, {0}, {0, 1, 2, 3},
    {0}, {0, 1}, {0}, {0, 1, 2}, {0}, {0, 1}, {0}, {0, 1, 2, 3, 4},
};

TEST_F(FortunaTest, EachReseedHashesThePoolsTheRuleGives) {
  start();
  for (ULONG r = 2; r <= std::size(kReseedPools); ++r) {
    fill_pool0();
    advance(static_cast<platform::Time>(kFortunaReseedSpacing));
    request(16);
    ASSERT_EQ(state_snapshot().reseed_count, r);
    expect_state_as_model();
  }
  ASSERT_EQ(model_.reseed_pools().size(), std::size(kReseedPools));
  for (size_t i = 0; i < std::size(kReseedPools); ++i) {
    EXPECT_EQ(model_.reseed_pools()[i], kReseedPools[i]) << "reseed " << i + 1;
  }
}

TEST_F(FortunaTest, NoReseedSoonerThanTheSpacing) {
  start();
  fill_pool0();
  advance(static_cast<platform::Time>(kFortunaReseedSpacing) - 1);
  request(16);
  EXPECT_EQ(state_snapshot().reseed_count, 1u) << "0.1 s less one unit after the first";
  advance(1);
  request(16);
  EXPECT_EQ(state_snapshot().reseed_count, 2u);
  expect_state_as_model();
}

TEST_F(FortunaTest, NoReseedWhilePoolZeroIsShortHoweverLongAgo) {
  start();
  add(Bytes(40, 1));
  advance(platform::seconds(60));
  request(16);
  EXPECT_EQ(state_snapshot().reseed_count, 1u);
  expect_state_as_model();
}

// ---- Entropy sources

class FortunaFailingClassTest : public FortunaTest, public ::testing::WithParamInterface<GatheredClass> {};

// The class that fails is left out; every other input goes in as before.
TEST_P(FortunaFailingClassTest, OnlySkipsThatClass) {
  ASSERT_TRUE(km::control::fail_routine(GetParam().name, STATUS_NOT_SUPPORTED));
  start({GetParam().information_class});
  request(16);
  request(100);
  expect_state_as_model();
}

INSTANTIATE_TEST_SUITE_P(Classes, FortunaFailingClassTest, ::testing::ValuesIn(kGatheredClasses),
                         [](const ::testing::TestParamInfo<GatheredClass>& param_info) {
                           return std::string(param_info.param.name);
                         });

// With the process list answering, each entry is an input of its own and the entries' lengths
// add up to the list's.
TEST_F(FortunaTest, EachProcessEntryIsAnInputOfItsOwn) {
  ASSERT_TRUE(km::control::fail_routine("SystemProcessInformation", STATUS_SUCCESS));
  initialize_holding_the_thread();
  // The list as the start saw it: the held thread keeps it as it was.
  ULONG size = 0;
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, nullptr, 0, &size), STATUS_INFO_LENGTH_MISMATCH);
  Bytes list(size);
  ASSERT_EQ(ZwQuerySystemInformation(SystemProcessInformation, list.data(), size, nullptr), STATUS_SUCCESS);
  ULONG entries = 0;
  for (ULONG offset = 0, next = 1; next != 0; offset += next, ++entries) std::memcpy(&next, &list[offset], sizeof next);
  const size_t other_inputs = expected_gathering({}).size();
  const FortunaState state = state_snapshot();
  EXPECT_EQ(state.pool0_bytes, total_length(expected_gathering({})) + size);
  EXPECT_EQ(state.pools[0].length, (other_inputs + entries) * kSha256DigestSize);
  EXPECT_GE(entries, 3u) << "the idle, System and host processes at least";
}

TEST_F(FortunaTest, AProcessListThatCannotBeHeldIsSkipped) {
  ASSERT_TRUE(km::control::fail_routine("SystemProcessInformation", STATUS_SUCCESS));
  for (ULONG tag : {km::pool_tag("tb01"), km::pool_tag("tb02"), km::pool_tag("tb05"), km::pool_tag("tb10"),
                    km::pool_tag("tb20"), km::pool_tag("tb40"), km::pool_tag("tban")}) {
    km::control::fail_allocations(tag, true);
  }
  const std::vector<Bytes> gathered = expected_gathering({});
  // The reseed thread held until the end, so its first reseed cannot empty the pool first.
  initialize_holding_the_thread();
  km::control::reset_pool_failures();
  EXPECT_EQ(state_snapshot().pool0_bytes, total_length(gathered));
}

// ---- The reseed thread

// 300,000 + r × 600,000 / 255 ms, integer division: 5 to 15 minutes.
TEST(FortunaReseedWaitTest, SpansFiveToFifteenMinutes) {
  EXPECT_EQ(Fortuna_ReseedWait(0), platform::seconds(300));
  EXPECT_EQ(Fortuna_ReseedWait(1), platform::milliseconds(302'352));
  EXPECT_EQ(Fortuna_ReseedWait(128), platform::milliseconds(601'176));
  EXPECT_EQ(Fortuna_ReseedWait(255), platform::seconds(900));
}

platform::Time expected_wait(UCHAR r) { return platform::milliseconds(300'000 + r * 600'000 / 255); }

// The thread gathers when its wait ends, not a unit sooner, draws the next byte and waits as long
// as that byte says.
TEST_F(FortunaTest, TheThreadGathersWhenTheWaitItsByteGivesEnds) {
  start();
  UCHAR r = thread_byte_;
  for (int round = 0; round < 3; ++round) {
    const ULONG64 absorbed = absorbed_digests();
    advance(expected_wait(r) - 1);
    run_until_idle();
    EXPECT_EQ(absorbed_digests(), absorbed) << "round " << round << ": no gathering before the wait ends";
    advance(1);
    run_until_idle();
    const std::vector<Bytes> gathered = expected_gathering({});
    EXPECT_EQ(absorbed_digests(), absorbed + gathered.size()) << "round " << round;
    for (const Bytes& input : gathered) model_.add(input);
    r = model_.bytes(1, system_time())[0];
    expect_state_as_model();
  }
  request(64);
}

TEST_F(FortunaTest, CleanupEndsTheThreadAtOnceAndForgetsTheState) {
  start();
  advance(platform::seconds(10));
  const ULONGLONG before = KeQueryInterruptTime();
  Cleanup_Rand();
  EXPECT_EQ(KeQueryInterruptTime(), before) << "the thread ended without the clock moving";
  Bytes out(16, 0xEE);
  EXPECT_EQ(Fortuna_Bytes(out.data(), out.size()), 0u);
  EXPECT_FALSE(state_snapshot().initialised);
  // A new start is a first start again, with a thread of its own.
  model_ = FortunaModel();
  start();
  request(16);
}

// The table's clean-up alone leaves the thread running: the next init starts afresh but keeps
// that thread rather than start a second one.
TEST_F(FortunaTest, AnInitAfterAClearWithoutAStopKeepsTheRunningThread) {
  start();
  Fortuna_Clear();
  EXPECT_FALSE(state_snapshot().initialised);
  model_ = FortunaModel();
  const std::vector<Bytes> gathered = expected_gathering({});
  EXPECT_EQ(Fortuna_Init(), 1u);
  for (const Bytes& input : gathered) model_.add(input);
  run_until_idle();
  request(16);
  expect_state_as_model();
}

TEST_F(FortunaTest, AThreadThatCannotBeReferencedFailsTheStartAndHasEnded) {
  ASSERT_TRUE(km::control::fail_routine("ObReferenceObjectByHandle", STATUS_ACCESS_DENIED));
  EXPECT_EQ(Initialize_Rand(), STATUS_UNSUCCESSFUL);
  ASSERT_TRUE(km::control::fail_routine("ObReferenceObjectByHandle", STATUS_SUCCESS));
  EXPECT_EQ(count_lines("ObReferenceObjectByHandle failed: 0xC0000022"), 1u);
  EXPECT_FALSE(state_snapshot().initialised);
  Bytes out(16, 0xEE);
  EXPECT_EQ(Fortuna_Bytes(out.data(), out.size()), 0u);
  start();  // the next start starts a thread again
  request(16);
}

// ---- The table

struct RecordedTable {
  static inline std::vector<std::string> calls;
  static inline ULONG init_answer = 0;
  static VOID seed(const VOID*, SIZE_T) { calls.push_back("seed"); }
  static ULONG bytes(UCHAR*, SIZE_T) { return 0; }
  static VOID cleanup() { calls.push_back("cleanup"); }
  static ULONG status() { return 0; }
  static ULONG init() {
    calls.push_back("init");
    return init_answer;
  }
  static VOID stop() { calls.push_back("stop"); }
  static constexpr RandMethods kMethods = {seed, bytes, cleanup, seed, bytes, status, init, stop};
};

class RandTableTest : public FortunaTest {
 protected:
  void SetUp() override {
    FortunaTest::SetUp();
    RecordedTable::calls.clear();
  }
  void TearDown() override {
    Rand_SetMethods(nullptr);
    FortunaTest::TearDown();
  }
};

TEST_F(RandTableTest, TheFirstUseInstallsTheFortunaTable) {
  const RandMethods* methods = Rand_GetMethods();
  EXPECT_EQ(methods, &gFortunaMethods);
  EXPECT_EQ(methods->seed, &Fortuna_AddEntropy);
  EXPECT_EQ(methods->bytes, &Fortuna_Bytes);
  EXPECT_EQ(methods->cleanup, &Fortuna_Clear);
  EXPECT_EQ(methods->add, &Fortuna_AddEntropy);
  EXPECT_EQ(methods->pseudo_random_bytes, &Fortuna_Bytes);
  EXPECT_EQ(methods->status, &Fortuna_Status);
  EXPECT_EQ(methods->init, &Fortuna_Init);
  EXPECT_EQ(methods->stop, &Fortuna_StopThread);
}

TEST_F(RandTableTest, AReplacedTableIsStartedAndStoppedInsteadOfFortuna) {
  Rand_SetMethods(&RecordedTable::kMethods);
  RecordedTable::init_answer = 1;
  EXPECT_EQ(Initialize_Rand(), STATUS_SUCCESS);
  Cleanup_Rand();
  EXPECT_EQ(RecordedTable::calls, (std::vector<std::string>{"init", "stop", "cleanup"}));
  EXPECT_FALSE(state_snapshot().initialised) << "Fortuna was left alone";
}

TEST_F(RandTableTest, AnInitAnsweringZeroFailsTheModule) {
  Rand_SetMethods(&RecordedTable::kMethods);
  RecordedTable::init_answer = 0;
  EXPECT_EQ(Initialize_Rand(), static_cast<NTSTATUS>(0xC0000001));
}

TEST_F(RandTableTest, BytesGoThroughTheTableToFortuna) {
  start();
  Bytes out(16, 0xEE);
  ASSERT_EQ(Rand_GetMethods()->bytes(out.data(), out.size()), 1u);
  EXPECT_TRUE(out == model_.bytes(16, system_time()));
  ASSERT_EQ(Rand_GetMethods()->pseudo_random_bytes(out.data(), out.size()), 1u);
  EXPECT_TRUE(out == model_.bytes(16, system_time()));
  const Bytes input(10, 3);
  Rand_GetMethods()->add(input.data(), input.size());
  Rand_GetMethods()->seed(input.data(), input.size());
  model_.add(input);
  model_.add(input);
  expect_state_as_model();
}

// ---- Many processors

using FortunaConcurrencyTest = FortunaTest;

// Each request holds the lock from its reseed check to its last rekey, so the requests of eight
// processors at DISPATCH_LEVEL come out as some order of whole requests: with equal lengths at
// one time, the model's requests in a row, each once.
TEST_F(FortunaConcurrencyTest, RequestsFromManyProcessorsAtDispatchLevelAreWholeAndEachOnce) {
  start();
  constexpr ULONG kThreads = 8;
  constexpr ULONG kRequestsEach = 25;
  constexpr size_t kLength = 17;
  std::array<std::vector<Bytes>, kThreads> outputs;
  std::array<std::vector<ULONG>, kThreads> answers;
  {
    std::vector<std::unique_ptr<testing_support::BackgroundThread>> threads;
    for (ULONG t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<testing_support::BackgroundThread>([&outputs, &answers, t] {
        mem_testing::AtIrql at_dispatch(DISPATCH_LEVEL, t);
        for (ULONG i = 0; i < kRequestsEach; ++i) {
          Bytes out(kLength);
          answers[t].push_back(Fortuna_Bytes(out.data(), out.size()));
          outputs[t].push_back(std::move(out));
        }
      }));
    }
  }
  std::vector<Bytes> produced;
  for (ULONG t = 0; t < kThreads; ++t) {
    EXPECT_EQ(answers[t], std::vector<ULONG>(kRequestsEach, 1u)) << "thread " << t;
    produced.insert(produced.end(), outputs[t].begin(), outputs[t].end());
  }
  std::vector<Bytes> expected;
  for (ULONG i = 0; i < kThreads * kRequestsEach; ++i) expected.push_back(model_.bytes(kLength, system_time()));
  std::sort(produced.begin(), produced.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(produced == expected);
  expect_state_as_model();
}

}  // namespace
