// The content search of the IDS signatures: the pattern tree's stream search over a stream cut into
// chunks, for sets of 100, 1000 and 10000 literals and chunks of 1 byte to 64 KiB, against two
// references that search the same literals in the same chunks: Hyperscan in streaming mode
// ("ratio_to_hyperscan") and a plain Aho-Corasick automaton with a full transition table over the
// literals' byte classes ("ratio_to_aho_corasick"), which keeps its state between chunks. All three
// count every occurrence, and the tree and Hyperscan record which literal ends where; a run whose
// counts or occurrences differ stops with an error, and the benchmark then fails.
//
// The literals are 4 to 16 random lower-case letters, case-sensitive, without wildcards (what both
// references find alike); the stream is 64 KiB of lower-case letters with literals planted in it.
// Each iteration searches the whole stream with a new tail (or stream) and times the three searches
// one after the other.
//
// BM_StreamSearchExtraPatterns times the extra patterns, which the owner of a stream adds outside
// the tree and which the search enumerates, each in turn, at every position whose first byte passes
// the mask of their first bytes: 8, 32 and 128 of them (literals as above) beside a tree of one
// literal that never occurs, over a hostile stream made of their first bytes (and a few of them
// planted), where every position pays the whole enumeration. The references search all the
// literals alike.

#include <benchmark/benchmark.h>
#include <hs/hs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_corbel.h"
#include "hyperscan_literals.h"
#include "km/status.h"
#include "policy/signatures/patterns/patterns.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStreamBytes = 64 * 1024;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct Workload {
  std::vector<std::string> literals;  // the tree's
  std::vector<std::string> extras;    // the owner's extra patterns
  std::string stream;

  std::vector<std::string> all() const {
    std::vector<std::string> every = literals;
    every.insert(every.end(), extras.begin(), extras.end());
    return every;
  }
};

std::vector<std::string> random_literals(size_t count, std::mt19937_64& random) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<size_t> length(4, 16);
  std::vector<std::string> literals;
  for (size_t i = 0; i < count; ++i) {
    std::string literal(length(random), 'a');
    for (char& c : literal) c = static_cast<char>(letter(random));
    literals.push_back(literal);
  }
  return literals;
}

// Copies a literal picked at random over the stream every `every` bytes.
void plant(const std::vector<std::string>& literals, size_t every, std::mt19937_64& random, std::string* stream) {
  std::uniform_int_distribution<size_t> pick(0, literals.size() - 1);
  for (size_t at = 0; at + 16 < stream->size(); at += every) {
    const std::string& literal = literals[pick(random)];
    std::copy(literal.begin(), literal.end(), stream->begin() + static_cast<std::ptrdiff_t>(at));
  }
}

Workload make_workload(size_t count) {
  std::mt19937_64 random(count);
  std::uniform_int_distribution<int> letter('a', 'z');
  Workload work;
  work.literals = random_literals(count, random);
  work.stream.resize(kStreamBytes);
  for (char& c : work.stream) c = static_cast<char>(letter(random));
  plant(work.literals, 97, random, &work.stream);
  return work;
}

// `count` extra patterns, a tree literal of digits (never in the stream) and a stream of the extra
// patterns' first bytes, with an extra pattern planted every 499 bytes so that the searches have
// occurrences to agree on.
Workload make_extra_workload(size_t count) {
  std::mt19937_64 random(count + 1);
  Workload work;
  work.literals = {"0000"};
  work.extras = random_literals(count, random);
  std::uniform_int_distribution<size_t> pick(0, count - 1);
  work.stream.resize(kStreamBytes);
  for (char& c : work.stream) c = work.extras[pick(random)].front();
  plant(work.extras, 499, random, &work.stream);
  return work;
}

// ---- The pattern tree, with the owner's extra patterns

// A tree pattern's item, and an extra pattern's token, is its index among its own + 1; the matches
// name literals by their index among the tree's and then the extra patterns.
class TreeSearch {
 public:
  TreeSearch(const std::vector<std::string>& literals, const std::vector<std::string>& extras)
      : extras_(extras), tree_literals_(literals.size()) {
    for (const std::string& literal : literals) lengths_.push_back(literal.size());
    for (const std::string& extra : extras) lengths_.push_back(extra.size());
    for (size_t i = 0; i < literals.size(); ++i) {
      PatternDesc desc{reinterpret_cast<const UCHAR*>(literals[i].data()), literals[i].size(), 0,
                       reinterpret_cast<PVOID>(i + 1)};
      if (pattern_desc_append(&tree_.descs, &desc) != STATUS_SUCCESS) return;
    }
    ok_ = pattern_tree_rebuild(&tree_, &gBytePatternAlphabet) == STATUS_SUCCESS;
  }
  ~TreeSearch() {
    pattern_tree_release(&tree_.root, TRUE);
    pattern_desc_array_free(&tree_.descs);
  }
  TreeSearch(const TreeSearch&) = delete;
  TreeSearch& operator=(const TreeSearch&) = delete;

  bool ok() const { return ok_; }

  // A failed search gives no count any other search could give.
  bench_support::Matches search(const std::string& stream, size_t chunk) {
    matches_ = {};
    StreamTailState* tail = nullptr;
    PatternSearchContext context{&gBytePatternAlphabet, record, extras_.empty() ? nullptr : enumerate, this, &tail};
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const size_t length = std::min(chunk, stream.size() - at);
      if (pattern_stream_search(&tree_, reinterpret_cast<const UCHAR*>(stream.data()) + at, length, &context) !=
          STATUS_SUCCESS) {
        matches_.count = UINT64_MAX;
        break;
      }
    }
    stream_tail_free(tail);
    return matches_;
  }

 private:
  static VOID record(PVOID context, PVOID item, ULONG64 offset, BOOLEAN extra, UCHAR*) {
    auto* self = static_cast<TreeSearch*>(context);
    const size_t literal = (extra ? self->tree_literals_ : 0) + reinterpret_cast<size_t>(item) - 1;
    self->matches_.add(literal, offset + self->lengths_[literal]);
  }

  // The token of an extra pattern is its index + 1.
  static BOOLEAN enumerate(PVOID context, PVOID* token, BOOLEAN next, PatternDesc* out) {
    const std::vector<std::string>& extras = static_cast<TreeSearch*>(context)->extras_;
    const size_t index = next ? reinterpret_cast<size_t>(*token) : 0;
    if (index >= extras.size()) return FALSE;
    *out = {reinterpret_cast<const UCHAR*>(extras[index].data()), extras[index].size(), 0, nullptr};
    *token = reinterpret_cast<PVOID>(index + 1);
    return TRUE;
  }

  std::vector<std::string> extras_;
  size_t tree_literals_;
  std::vector<size_t> lengths_;  // of the tree's literals, then of the extra patterns
  PatternTree tree_{};
  bool ok_ = false;
  bench_support::Matches matches_;
};

// ---- Hyperscan, streaming mode

class HyperscanSearch {
 public:
  explicit HyperscanSearch(const std::vector<std::string>& literals) : literals_(literals, 0, HS_MODE_STREAM) {}

  bool ok() const { return literals_.ok(); }

  bench_support::Matches search(const std::string& stream, size_t chunk) {
    bench_support::Matches matches;
    hs_stream_t* open = nullptr;
    if (hs_open_stream(literals_.database(), 0, &open) != HS_SUCCESS) return {UINT64_MAX, 0};
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const auto length = static_cast<unsigned>(std::min(chunk, stream.size() - at));
      hs_scan_stream(open, stream.data() + at, length, 0, literals_.scratch(),
                     bench_support::HyperscanLiterals::record_match, &matches);
    }
    hs_close_stream(open, literals_.scratch(), bench_support::HyperscanLiterals::record_match, &matches);
    return matches;
  }

 private:
  bench_support::HyperscanLiterals literals_;
};

// ---- A plain Aho-Corasick automaton: a full transition table over byte classes (every byte the
// literals use, and one class for all others), with the occurrence count of each state's suffixes.

class AhoCorasickSearch {
 public:
  explicit AhoCorasickSearch(const std::vector<std::string>& literals) {
    classes_.fill(0);
    for (const std::string& literal : literals) {
      for (char c : literal) {
        auto& cls = classes_[static_cast<unsigned char>(c)];
        if (cls == 0) cls = ++class_count_;
      }
    }
    ++class_count_;
    add_state();
    for (const std::string& literal : literals) {
      uint32_t state = 0;
      for (char c : literal) {
        const uint32_t cls = classes_[static_cast<unsigned char>(c)];
        if (at(state, cls) == 0) {
          const uint32_t added = add_state();  // grows the table: no reference into it is kept
          at(state, cls) = added;
        }
        state = at(state, cls);
      }
      ++outputs_[state];
    }
    // Breadth first: each state's missing transitions are those of its failure state.
    std::vector<uint32_t> failure(outputs_.size(), 0);
    std::queue<uint32_t> pending;
    for (uint32_t cls = 0; cls < class_count_; ++cls) {
      if (at(0, cls) != 0) pending.push(at(0, cls));
    }
    while (!pending.empty()) {
      const uint32_t state = pending.front();
      pending.pop();
      outputs_[state] += outputs_[failure[state]];
      for (uint32_t cls = 0; cls < class_count_; ++cls) {
        uint32_t& next = at(state, cls);
        if (next != 0) {
          failure[next] = at(failure[state], cls);
          pending.push(next);
        } else {
          next = at(failure[state], cls);
        }
      }
    }
  }

  uint64_t search(const std::string& stream, size_t chunk) const {
    uint64_t hits = 0;
    uint32_t state = 0;
    for (size_t at_byte = 0; at_byte < stream.size(); at_byte += chunk) {
      const size_t end = std::min(stream.size(), at_byte + chunk);
      for (size_t i = at_byte; i < end; ++i) {
        state = table_[state * class_count_ + classes_[static_cast<unsigned char>(stream[i])]];
        hits += outputs_[state];
      }
    }
    return hits;
  }

 private:
  uint32_t add_state() {
    table_.resize(table_.size() + class_count_, 0);
    outputs_.push_back(0);
    return static_cast<uint32_t>(outputs_.size() - 1);
  }
  uint32_t& at(uint32_t state, uint32_t cls) { return table_[state * class_count_ + cls]; }

  std::array<uint32_t, 256> classes_{};
  uint32_t class_count_ = 0;
  std::vector<uint32_t> table_;
  std::vector<uint64_t> outputs_;
};

// The three searches of one workload, built once for all chunk sizes (building them is most of a
// short run) and released before Corbel stops.
struct Searches {
  explicit Searches(Workload built)
      : work(std::move(built)), tree(work.literals, work.extras), hyperscan(work.all()), aho_corasick(work.all()) {}
  Workload work;
  TreeSearch tree;
  HyperscanSearch hyperscan;
  AhoCorasickSearch aho_corasick;
};

// By the benchmark's first argument: the literals of BM_StreamSearch, the extra patterns of
// BM_StreamSearchExtraPatterns.
std::map<size_t, std::unique_ptr<Searches>> gSearches;
std::map<size_t, std::unique_ptr<Searches>> gExtraSearches;

// Set when searches disagreed: the benchmark then fails.
bool gDiffered = false;

// Times the three searches of the workload of `count` (made once by `make`) over the stream in
// chunks of the second argument.
void time_searches(benchmark::State& state, std::map<size_t, std::unique_ptr<Searches>>& built,
                   Workload (*make)(size_t count)) {
  const auto count = static_cast<size_t>(state.range(0));
  const auto chunk = static_cast<size_t>(state.range(1));
  std::unique_ptr<Searches>& searches = built[count];
  if (searches == nullptr) searches = std::make_unique<Searches>(make(count));
  const Workload& work = searches->work;
  TreeSearch& tree = searches->tree;
  HyperscanSearch& hyperscan = searches->hyperscan;
  const AhoCorasickSearch& aho_corasick = searches->aho_corasick;
  if (!tree.ok() || !hyperscan.ok()) {
    state.SkipWithError("a search could not be built");
    return;
  }
  double tree_total = 0;
  double hyperscan_total = 0;
  double aho_corasick_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const bench_support::Matches tree_matches = tree.search(work.stream, chunk);
    const double tree_time = seconds(Clock::now() - start);
    start = Clock::now();
    const bench_support::Matches hyperscan_matches = hyperscan.search(work.stream, chunk);
    const double hyperscan_time = seconds(Clock::now() - start);
    start = Clock::now();
    const uint64_t aho_corasick_hits = aho_corasick.search(work.stream, chunk);
    const double aho_corasick_time = seconds(Clock::now() - start);
    if (tree_matches != hyperscan_matches || tree_matches.count != aho_corasick_hits) {
      gDiffered = true;
      state.SkipWithError("the searches found different occurrences");
      return;
    }
    state.SetIterationTime(tree_time);
    tree_total += tree_time;
    hyperscan_total += hyperscan_time;
    aho_corasick_total += aho_corasick_time;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * work.stream.size()));
  state.counters["ratio_to_hyperscan"] = hyperscan_total > 0 ? tree_total / hyperscan_total : 0;
  state.counters["ratio_to_aho_corasick"] = aho_corasick_total > 0 ? tree_total / aho_corasick_total : 0;
}

void BM_StreamSearch(benchmark::State& state) { time_searches(state, gSearches, make_workload); }

void BM_StreamSearchExtraPatterns(benchmark::State& state) {
  time_searches(state, gExtraSearches, make_extra_workload);
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"literals", "chunk"});
  for (int64_t literals : {100, 1000, 10000}) {
    for (int64_t chunk : {1, 64, 4096, 65536}) benchmark->Args({literals, chunk});
  }
  benchmark->UseManualTime();
}

void extra_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"extras", "chunk"});
  for (int64_t extras : {8, 32, 128}) {
    for (int64_t chunk : {64, 4096}) benchmark->Args({extras, chunk});
  }
  benchmark->UseManualTime();
}

BENCHMARK(BM_StreamSearch)->Apply(sizes);
BENCHMARK(BM_StreamSearchExtraPatterns)->Apply(extra_sizes);

}  // namespace

int main(int argc, char** argv) {
  if (!bench_support::start_kernel_and_corbel()) return 1;
  const bool ran = bench_support::run_benchmarks(argc, argv);
  gSearches.clear();
  gExtraSearches.clear();
  const int stopped = bench_support::stop_corbel_and_kernel();
  return ran && !gDiffered ? stopped : 1;
}
