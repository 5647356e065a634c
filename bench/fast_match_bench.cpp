// The fast-match automaton: FM_Match of each node encoding, case-sensitive and case-insensitive,
// over 1000 literals, against two references that count the same occurrences: the full-table kind 1
// of the same case ("ratio_to_kind1", what the other encodings trade for their size) and Hyperscan
// in block mode ("ratio_to_hyperscan"). All record every occurrence by its literal; a run whose
// occurrences differ stops with an error, and the benchmark then fails.
//
// The literals are 4 to 16 random lower-case letters; the data is 64 KiB of random letters (both
// cases for the case-insensitive automata) with literals planted in it, matched in one piece.
// Each iteration times the three matches one after the other.

#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_corbel.h"
#include "common/objects.h"
#include "corbel/fast_match.h"
#include "hyperscan_literals.h"
#include "km/status.h"
#include "policy/signatures/fastmatch/fast_match.h"
#include "fast_match/compiler.h"
#include "fast_match/signatures.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLiterals = 1000;
constexpr size_t kDataBytes = 64 * 1024;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct Workload {
  std::vector<fast_match_compiling::Pattern> patterns;
  std::string data[2];  // by case-insensitive
};

Workload make_workload() {
  std::mt19937_64 random(kLiterals);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<size_t> length(4, 16);
  std::bernoulli_distribution upper(0.5);
  Workload work;
  for (uint32_t i = 0; i < kLiterals; ++i) {
    std::string literal(length(random), 'a');
    for (char& c : literal) c = static_cast<char>(letter(random));
    work.patterns.push_back({literal, i});
  }
  std::uniform_int_distribution<size_t> pick(0, kLiterals - 1);
  for (int folded = 0; folded < 2; ++folded) {
    std::string& data = work.data[folded];
    data.resize(kDataBytes);
    for (char& c : data) c = static_cast<char>(letter(random));
    for (size_t at = 0; at + 16 < data.size(); at += 97) {
      const std::string& literal = work.patterns[pick(random)].bytes;
      std::copy(literal.begin(), literal.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    }
    if (folded != 0) {
      for (char& c : data) c = upper(random) ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return work;
}

// ---- FM_Match

class FastMatchSearch {
 public:
  FastMatchSearch(const Workload& work, const fast_match_compiling::BaseSignatures& signatures, uint32_t kind,
                  bool folded) {
    const auto description = fast_match_compiling::compile({work.patterns, folded, kind});
    // A refusal leaves object_ null, which ok() reports.
    FM_CreateObj(description.data(), description.size(), signatures.data(), kLiterals, &object_);
  }
  ~FastMatchSearch() { obj_release(object_); }
  FastMatchSearch(const FastMatchSearch&) = delete;
  FastMatchSearch& operator=(const FastMatchSearch&) = delete;

  bool ok() const { return object_ != nullptr; }

  // Output i is literal i; the matcher does not say where an occurrence ends.
  bench_support::Matches search(const std::string& data) const {
    bench_support::Matches matches;
    FastMatchState state;
    FM_MatchStateInit(&state);
    const FastMatchChunk chunk = {reinterpret_cast<const UCHAR*>(data.data()), static_cast<ULONG>(data.size())};
    FM_Match(&state, object_, &chunk, 1, record, &matches);
    FM_MatchStateCleanup(&state);
    return matches;
  }

 private:
  static BOOLEAN record(IDSSignature*, PVOID context, FastMatchCallbackFrame*, ULONG output) {
    static_cast<bench_support::Matches*>(context)->add(output, 0);
    return TRUE;
  }

  FastMatchObject* object_ = nullptr;
};

// ---- Hyperscan, block mode

class HyperscanSearch {
 public:
  HyperscanSearch(const Workload& work, bool folded)
      : literals_(literals_of(work), folded ? HS_FLAG_CASELESS : 0, HS_MODE_BLOCK) {}

  bool ok() const { return literals_.ok(); }

  bench_support::Matches search(const std::string& data) {
    bench_support::Matches matches;
    hs_scan(literals_.database(), data.data(), static_cast<unsigned>(data.size()), 0, literals_.scratch(),
            bench_support::HyperscanLiterals::record_literal, &matches);
    return matches;
  }

 private:
  // Pattern i has output i: the literals in order.
  static std::vector<std::string> literals_of(const Workload& work) {
    std::vector<std::string> literals;
    for (const auto& pattern : work.patterns) literals.push_back(pattern.bytes);
    return literals;
  }

  bench_support::HyperscanLiterals literals_;
};

// Built once for all runs (building is most of a short run) and released before Corbel stops.
struct Searches {
  Workload work = make_workload();
  fast_match_compiling::BaseSignatures signatures{kLiterals};
  std::map<std::pair<uint32_t, bool>, std::unique_ptr<FastMatchSearch>> automata;
  std::map<bool, std::unique_ptr<HyperscanSearch>> hyperscan;

  FastMatchSearch& automaton(uint32_t kind, bool folded) {
    auto& made = automata[{kind, folded}];
    if (made == nullptr) made = std::make_unique<FastMatchSearch>(work, signatures, kind, folded);
    return *made;
  }
  HyperscanSearch& reference(bool folded) {
    auto& made = hyperscan[folded];
    if (made == nullptr) made = std::make_unique<HyperscanSearch>(work, folded);
    return *made;
  }
};

std::unique_ptr<Searches> gSearches;

// Set when searches disagreed: the benchmark then fails.
bool gDiffered = false;

void BM_FastMatch(benchmark::State& state) {
  const auto kind = static_cast<uint32_t>(state.range(0));
  const bool folded = state.range(1) != 0;
  if (gSearches == nullptr) gSearches = std::make_unique<Searches>();
  const std::string& data = gSearches->work.data[folded];
  FastMatchSearch& automaton = gSearches->automaton(kind, folded);
  FastMatchSearch& table = gSearches->automaton(1, folded);
  HyperscanSearch& hyperscan = gSearches->reference(folded);
  if (!gSearches->signatures.ok(kLiterals) || !automaton.ok() || !table.ok() || !hyperscan.ok()) {
    state.SkipWithError("a search could not be built");
    return;
  }
  double automaton_total = 0;
  double table_total = 0;
  double hyperscan_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const bench_support::Matches automaton_matches = automaton.search(data);
    const double automaton_time = seconds(Clock::now() - start);
    start = Clock::now();
    const bench_support::Matches table_matches = table.search(data);
    const double table_time = seconds(Clock::now() - start);
    start = Clock::now();
    const bench_support::Matches hyperscan_matches = hyperscan.search(data);
    const double hyperscan_time = seconds(Clock::now() - start);
    if (automaton_matches != table_matches || automaton_matches != hyperscan_matches) {
      gDiffered = true;
      state.SkipWithError("the searches found different occurrences");
      return;
    }
    state.SetIterationTime(automaton_time);
    automaton_total += automaton_time;
    table_total += table_time;
    hyperscan_total += hyperscan_time;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio_to_kind1"] = table_total > 0 ? automaton_total / table_total : 0;
  state.counters["ratio_to_hyperscan"] = hyperscan_total > 0 ? automaton_total / hyperscan_total : 0;
}

void encodings(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"kind", "folded"});
  for (int64_t kind = 1; kind <= 6; ++kind) {
    for (int64_t folded : {0, 1}) benchmark->Args({kind, folded});
  }
  benchmark->UseManualTime();
}

BENCHMARK(BM_FastMatch)->Apply(encodings);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  const bool ran = bench_support::run_benchmarks(argc, argv);
  gSearches.reset();
  const int stopped = bench_support::stop_corbel_and_kernel();
  return ran && !gDiffered ? stopped : 1;
}
