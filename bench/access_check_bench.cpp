// One access check (Config_AccessRule_CheckEx2 on the active configuration, inbound, with every
// output) against a group of 10, 1000 and 10000 rules, in four shapes:
//
//   first       every rule matches: the first decides;
//   last        only the last rule's local condition matches: the others are dismissed by the
//               pre-filter, the group's copy of that condition;
//   object      every rule passes the pre-filter and the address tests and reaches the
//               object-name test, which only the last one passes;
//   expression  every rule carries a filter expression, which only the last one holds.
//
// The reference is a plain loop of Matching_MatchNetAddr over the same local conditions up to the
// rule that decides ("ratio_to_match_loop": the check's time over the loop's). Each iteration runs a
// batch of checks and then a batch of loops, so both see the machine alike. Pool allocations per
// check are counted too: only expressions may allocate (their value stacks and values); any other
// shape that allocates fails the run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "corbel/access_checks.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/net_addr.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/access_rule_writer.h"
#include "sd87/net_addr_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 100;
constexpr char16_t kService[] = u"TDI&WFP";

enum Shape : int64_t { kFirst, kLast, kObject, kExpression };

// The local address of rule n (10.x.y.z): distinct for every rule.
std::string local_of(uint32_t n) {
  return "10." + std::to_string(n >> 16 & 0xFF) + "." + std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF);
}

std::vector<NetAddrCondition> conditions_of(Shape shape, uint32_t rules) {
  std::vector<NetAddrCondition> conditions;
  for (uint32_t n = 0; n < rules; ++n) {
    conditions.push_back(sd87::writer::parse_net_addr_condition(shape == kLast ? local_of(n) : "10.0.0.0/8"));
  }
  return conditions;
}

sd87::writer::Bytes blob_of(Shape shape, const std::vector<NetAddrCondition>& conditions) {
  sd87::writer::ContainerBuilder container;
  container.add(sd87::writer::ConfigInformationRecord());
  for (uint32_t n = 0; n < conditions.size(); ++n) {
    const bool last = n + 1 == conditions.size();
    sd87::writer::AccessRuleRecord rule;
    rule.service(kService)
        .directions({1})
        .local(conditions[n])
        .remote(sd87::writer::parse_net_addr_condition("any"))
        .action(1)
        .result(n + 1);
    if (shape == kObject) rule.object_names(last ? u"\\\\srv\\share" : u"\\\\srv\\other|\\\\srv\\pub*");
    if (shape == kExpression) rule.expression(last ? "(eq (i32 1) (i32 1))" : "(eq (i32 1) (i32 2))");
    container.add(rule);
  }
  return container.build();
}

uint64_t total_pool_allocations() {
  uint64_t total = 0;
  for (const km::control::TagStats& stats : km::control::pool_stats()) total += stats.allocations;
  return total;
}

void BM_AccessCheck(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto rules = static_cast<uint32_t>(state.range(1));
  const std::vector<NetAddrCondition> conditions = conditions_of(shape, rules);
  platform::registry().put_binary(kCorbelParametersKeyUtf8, "{00000000-0000-0000-0000-000000000001}",
                                  blob_of(shape, conditions));
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", "{00000000-0000-0000-0000-000000000001}");
  if (Config_Refresh() != STATUS_SUCCESS) {
    state.SkipWithError("Config_Refresh failed");
    return;
  }
  const ServiceIdEntry* service = Config_LookupDicServiceID(kService);
  NetAddr local = sd87::writer::parse_net_addr(shape == kLast ? local_of(rules - 1) : "10.0.0.1");
  NetAddr remote = sd87::writer::parse_net_addr("192.168.1.20");
  AccessCheckRequest request = {};
  request.local = &local;
  request.remote = &remote;
  request.ether_type = kEtherTypeIPv4;
  std::u16string name = shape == kObject ? u"\\\\srv\\SHARE" : u"";
  UNICODE_STRING object = {static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  AccessCheckCallbacks callbacks = {};
  callbacks.accessors_ready = 1;
  callbacks.accessor_context_ready = 1;
  const uint32_t decider = shape == kFirst ? 1 : rules;

  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  bool right = true;
  double check_total = 0;
  double loop_total = 0;
  const uint64_t allocations_before = total_pool_allocations();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      UCHAR allowed = 0;
      ULONG result = 0;
      const UCHAR* record = nullptr;
      const UCHAR* actions = nullptr;
      CfgReleaseClosure closure = {};
      Config_AccessRule_CheckEx2(nullptr, service, &object, 1, &request, nullptr, &callbacks, &allowed, &result,
                                 &record, &actions, &closure);
      right = right && result == decider;
      CfgReleaseClosure_Run(&closure);
    }
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      uint32_t hits = 0;
      for (uint32_t n = 0; n < decider; ++n) hits += Matching_MatchNetAddr(&conditions[n], &local);
      benchmark::DoNotOptimize(hits);
    }
    const Clock::time_point end = Clock::now();
    const double ours = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(ours);
    check_total += ours;
    loop_total += std::chrono::duration<double>(end - middle).count();
  }
  const uint64_t allocations = total_pool_allocations() - allocations_before;
  KeLowerIrql(irql);

  if (!right) state.SkipWithError("a check was decided by another rule");
  const double checks = static_cast<double>(state.iterations()) * kBatch;
  if (checks > 0) {
    state.counters["check_ns"] = check_total / checks * 1e9;
    state.counters["match_loop_ns"] = loop_total / checks * 1e9;
    state.counters["ratio_to_match_loop"] = loop_total > 0 ? check_total / loop_total : 0;
    state.counters["pool_allocations_per_check"] = static_cast<double>(allocations) / checks;
  }
  if (shape != kExpression && allocations != 0) state.SkipWithError("a check without expressions allocated");
}

void shapes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"shape", "rules"});
  for (int64_t shape : {kFirst, kLast, kObject, kExpression}) {
    for (int64_t rules : {10, 1000, 10000}) benchmark->Args({shape, rules});
  }
}
BENCHMARK(BM_AccessCheck)->Apply(shapes)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  if (!bench_support::run_benchmarks(argc, argv)) return 1;
  return bench_support::stop_corbel_and_kernel();
}
