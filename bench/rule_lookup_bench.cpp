// The per-packet rule walks other than the access checks, against 10, 100 and 1000 rules of which
// only the last matches:
//
//   auth         Config_AuthRule_Is_Auth_Required2 on the active configuration, every output;
//                each rule's first condition names its own address and only the last one's is
//                the traffic's first address;
//   translation  Config_TranslationRule_Lookup on the active configuration, direction code 1,
//                every output; each rule's condition names its own address and only the last
//                one's is the packet's.
//
// The reference is a plain loop of Matching_MatchNetAddr over the same conditions
// ("ratio_to_match_loop": the walk's time over the loop's). Each iteration runs a batch of walks
// and then a batch of loops, so both see the machine alike. A walk answered by another rule than
// the last fails the run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "corbel/auth_rules.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/net_addr.h"
#include "corbel/translation_rules.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/auth_rule_writer.h"
#include "sd87/net_addr_text.h"
#include "sd87/translation_rule_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 100;
constexpr char kBlobName[] = "{00000000-0000-0000-0000-000000000001}";

// The address of rule n (10.x.y.z): distinct for every rule.
std::string address_of(uint32_t n) {
  return "10." + std::to_string(n >> 16 & 0xFF) + "." + std::to_string(n >> 8 & 0xFF) + "." + std::to_string(n & 0xFF);
}

std::vector<NetAddrCondition> conditions_of(uint32_t rules) {
  std::vector<NetAddrCondition> conditions;
  for (uint32_t n = 0; n < rules; ++n) conditions.push_back(sd87::writer::parse_net_addr_condition(address_of(n)));
  return conditions;
}

bool publish(const sd87::writer::ContainerBuilder& container) {
  platform::registry().put_binary(kCorbelParametersKeyUtf8, kBlobName, container.build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", kBlobName);
  return Config_Refresh() == STATUS_SUCCESS;
}

// Runs `walk` and then the reference loop over `conditions` for `address`, a batch of each per
// iteration, and reports both; `walk` says whether the last rule answered.
template <typename Walk>
void time_against_match_loop(benchmark::State& state, const std::vector<NetAddrCondition>& conditions,
                             const NetAddr& address, Walk walk) {
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  bool right = true;
  double walk_total = 0;
  double loop_total = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kBatch; ++i) right = walk() && right;
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      uint32_t hits = 0;
      for (const NetAddrCondition& condition : conditions) hits += Matching_MatchNetAddr(&condition, &address);
      benchmark::DoNotOptimize(hits);
    }
    const Clock::time_point end = Clock::now();
    const double ours = std::chrono::duration<double>(middle - start).count();
    state.SetIterationTime(ours);
    walk_total += ours;
    loop_total += std::chrono::duration<double>(end - middle).count();
  }
  KeLowerIrql(irql);

  if (!right) state.SkipWithError("a walk was answered by another rule than the last");
  const double walks = static_cast<double>(state.iterations()) * kBatch;
  if (walks > 0) {
    state.counters["walk_ns"] = walk_total / walks * 1e9;
    state.counters["match_loop_ns"] = loop_total / walks * 1e9;
    state.counters["ratio_to_match_loop"] = loop_total > 0 ? walk_total / loop_total : 0;
  }
}

// ---- Authentication checks

constexpr char16_t kAuthService[] = u"NDIS_Auth";

void BM_AuthCheck(benchmark::State& state) {
  const auto rules = static_cast<uint32_t>(state.range(0));
  const std::vector<NetAddrCondition> conditions = conditions_of(rules);
  sd87::writer::ContainerBuilder container;
  for (uint32_t n = 0; n < rules; ++n) {
    sd87::writer::AuthBlock block;
    block.value = static_cast<uint16_t>(n + 1);
    container.add(sd87::writer::AuthRuleRecord()
                      .service(kAuthService)
                      .first(conditions[n])
                      .second(sd87::writer::parse_net_addr_condition("any"))
                      .required(1)
                      .first_block(block));
  }
  if (!publish(container)) {
    state.SkipWithError("Config_Refresh failed");
    return;
  }
  const NetAddr first = sd87::writer::parse_net_addr(address_of(rules - 1));
  const NetAddr second = sd87::writer::parse_net_addr("192.168.1.20");
  time_against_match_loop(state, conditions, first, [&] {
    UCHAR required = 0;
    ULONG flags = 0;
    AuthParameterBlock first_block{};
    AuthParameterBlock second_block{};
    const NTSTATUS status = Config_AuthRule_Is_Auth_Required2(nullptr, kAuthService, nullptr, &first, &second, 0, 0,
                                                              &required, &flags, &first_block, &second_block);
    return status == STATUS_SUCCESS && required == 1 && first_block.value == rules;
  });
}
BENCHMARK(BM_AuthCheck)->ArgName("rules")->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

// ---- Translation lookups

const TranslationEndpoint kEndpointA = sd87::writer::parse_translation_endpoint("192.168.1.1 tcp");

TranslationEndpoint endpoint_b_of(uint32_t n) {
  return sd87::writer::parse_translation_endpoint("172.16.0.1 tcp port " + std::to_string(n + 1));
}

void BM_TranslationLookup(benchmark::State& state) {
  const auto rules = static_cast<uint32_t>(state.range(0));
  const std::vector<NetAddrCondition> conditions = conditions_of(rules);
  sd87::writer::ContainerBuilder container;
  for (uint32_t n = 0; n < rules; ++n) {
    sd87::writer::TranslationRuleRecord rule;
    rule.condition(conditions[n]).endpoint_a(kEndpointA).endpoint_b(endpoint_b_of(n)).enabled(1, true);
    rule.actions(sd87::writer::RuleActionsRecord());
    container.add(rule);
  }
  if (!publish(container)) {
    state.SkipWithError("Config_Refresh failed");
    return;
  }
  const NetAddr traffic = sd87::writer::parse_net_addr(address_of(rules - 1));
  const USHORT expected_port = endpoint_b_of(rules - 1).address.port;
  time_against_match_loop(state, conditions, traffic, [&] {
    TranslationEndpoint translated{};
    const UCHAR* actions = nullptr;
    CfgReleaseClosure closure = {};
    const NTSTATUS status = Config_TranslationRule_Lookup(&traffic, &kEndpointA, 1, &translated, &actions, &closure);
    CfgReleaseClosure_Run(&closure);
    return status == STATUS_SUCCESS && translated.address.port == expected_port;
  });
}
BENCHMARK(BM_TranslationLookup)->ArgName("rules")->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
