// Filter-expression evaluation: how many evaluations of a 20-node expression (the shape of a typical rule
// condition: protocol, ports, a masked size and a range) run per second, and how many pool allocations each
// one makes. Every evaluation gets its own value stack and creates its intermediate values, so the allocation
// count is the cost a per-packet rule check pays beyond the arithmetic; stack entries and small values come
// back from lookaside lists and per-processor caches, which the pool's counters do not see.
//
// With dispatch:1 the evaluations run at DISPATCH_LEVEL, as they do in the packet path, where the stack
// entries come from the per-processor caches; dispatch:0 runs them at PASSIVE_LEVEL.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench_corbel.h"
#include "common/objects.h"
#include "corbel/access_checks.h"
#include "km/control/kernel.h"
#include "km/control/pool.h"
#include "km/irql.h"
#include "km/status.h"
#include "policy/lang/expression.h"
#include "policy/lang/lang_value_ops.h"
#include "sd87/expression_writer.h"

namespace {

constexpr char kExpression[] =
    "(and (eq (var 1) (convert 4 (i64 6)))"
    "     (or (eq (var 2) (i64 80)) (eq (var 2) (i64 443)))"
    "     (not (lt (add (bitand (var 3) (i64 0xFFFF)) (i64 1)) (i64 1024))))";

// Variables 1 to 3: IP protocol 6 as a 32-bit value, port 443, size 1500. Made once; the accessor hands out
// references, as an accessor over a parsed packet would.
LangValue* gVariables[4] = {};

NTSTATUS variable(PVOID, const LangValue* identifier, LangValue** out) {
  const LONG64 id = LangValue_GetNumber(identifier);
  if (id < 1 || id > 3) return STATUS_NOT_FOUND;
  return objex_assign(gVariables[id], reinterpret_cast<PVOID*>(out));
}

uint64_t total_pool_allocations() {
  uint64_t total = 0;
  for (const km::control::TagStats& stats : km::control::pool_stats()) total += stats.allocations;
  return total;
}

void BM_ExpressionEvaluate(benchmark::State& state) {
  const sd87::writer::StoredTree stored = sd87::writer::parse_expression(kExpression);
  if (stored.nodes.size() != 20) {
    state.SkipWithError("the expression is not 20 nodes");
    return;
  }
  const auto blob = stored.build();
  LangExpressionTree* tree = nullptr;
  if (DeserializeExpressionTree(blob.data(), static_cast<ULONG>(blob.size()), &tree) != STATUS_SUCCESS) {
    state.SkipWithError("the expression did not load");
    return;
  }
  AccessCheckCallbacks callbacks{};
  callbacks.accessors = {variable, nullptr};
  callbacks.accessors_ready = 1;
  callbacks.accessor_context_ready = 1;

  const bool at_dispatch = state.range(0) != 0;
  KIRQL old_irql = PASSIVE_LEVEL;
  if (at_dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
  bool all_held = LangExpressionEvaluateTree(tree, &callbacks) != FALSE;  // warms the caches
  const uint64_t allocations_before = total_pool_allocations();
  for (auto _ : state) {
    const BOOLEAN holds = LangExpressionEvaluateTree(tree, &callbacks);
    all_held = all_held && holds != FALSE;
    benchmark::DoNotOptimize(holds);
  }
  const uint64_t allocations = total_pool_allocations() - allocations_before;
  if (at_dispatch) KeLowerIrql(old_irql);
  obj_release(tree);

  if (!all_held) state.SkipWithError("the expression did not hold");
  const auto evaluations = static_cast<double>(state.iterations());
  state.counters["evaluations_per_second"] = benchmark::Counter(evaluations, benchmark::Counter::kIsRate);
  state.counters["pool_allocations_per_evaluation"] =
      evaluations > 0 ? static_cast<double>(allocations) / evaluations : 0;
}

BENCHMARK(BM_ExpressionEvaluate)->ArgName("dispatch")->Arg(0)->Arg(1);

}  // namespace

// Corbel runs in a stand-in kernel of its own, started as the system starts it (its allocators are set up by
// its module table); it must leave nothing behind.
int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  LangValue_FromInt32(6, &gVariables[1]);
  LangValue_FromInt64(443, &gVariables[2]);
  LangValue_FromInt64(1500, &gVariables[3]);

  if (!bench_support::run_benchmarks(argc, argv)) return 1;

  for (LangValue* value : gVariables) obj_release(value);
  return bench_support::stop_corbel_and_kernel();
}
