// SRE_Match_Simple over stored patterns against two references that run the same compiled pattern
// over the same subject: bare pcre_exec with no limits ("ratio_to_pcre_exec", what the glue's
// header check and recursion limit cost) and the same pattern studied with PCRE's JIT
// ("ratio_to_jit", what the kernel gives up by interpreting). Subjects of 4 to 64 KiB of text-like
// bytes, without a match (the whole subject is scanned) or with one at the end; a run whose answers
// differ stops with an error.

#include <benchmark/benchmark.h>
#include <pcre.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench_corbel.h"
#include "corbel/regex.h"
#include "content/compiled_patterns.h"
#include "content/compressed_streams.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

const char* const kPatterns[] = {
    "cmd\\.exe\\s+/c\\s+\\w+",             // a literal start, then classes
    "(?i)union\\s+(all\\s+)?select\\s",    // case-insensitive alternatives
    "[a-z]{3,8}@[a-z]{2,12}\\.(com|net)",  // no literal start: tried at every byte
};

void BM_RegexMatch(benchmark::State& state) {
  const char* const source = kPatterns[state.range(0)];
  const auto size = static_cast<size_t>(state.range(1));
  const bool planted = state.range(2) != 0;
  std::vector<uint8_t> subject_bytes = content_making::sample_text(size, 7);
  std::string subject(subject_bytes.begin(), subject_bytes.end());
  if (planted) subject.replace(subject.size() - 40, 38, "cmd.exe /c dir UNION SELECT abc@xy.com");
  subject.resize(size);

  const std::vector<uint8_t> stored = content_making::compile_pattern(source);
  const auto* compiled = reinterpret_cast<const pcre*>(stored.data());
  const char* error = nullptr;
  pcre_extra* jit = pcre_study(compiled, PCRE_STUDY_JIT_COMPILE, &error);
  if (jit == nullptr || (jit->flags & PCRE_EXTRA_EXECUTABLE_JIT) == 0) {
    pcre_free_study(jit);
    state.SkipWithError("PCRE's JIT is not available");
    return;
  }
  double glue_total = 0;
  double exec_total = 0;
  double jit_total = 0;
  for (auto _ : state) {
    SigMatchSpan span{};
    auto start = Clock::now();
    const bool glue = SRE_Match_Simple(stored.data(), stored.size(), 0, subject.data(),
                                       static_cast<ULONG>(subject.size()), &span) != FALSE;
    const double glue_time = seconds(Clock::now() - start);
    int vector[3];
    start = Clock::now();
    const bool exec =
        pcre_exec(compiled, nullptr, subject.data(), static_cast<int>(subject.size()), 0, 0, vector, 3) >= 0;
    const double exec_time = seconds(Clock::now() - start);
    start = Clock::now();
    const bool jitted =
        pcre_exec(compiled, jit, subject.data(), static_cast<int>(subject.size()), 0, 0, vector, 3) >= 0;
    const double jit_time = seconds(Clock::now() - start);
    if (glue != exec || glue != jitted || glue != planted) {
      state.SkipWithError("the matchers answered differently");
      break;
    }
    state.SetIterationTime(glue_time);
    glue_total += glue_time;
    exec_total += exec_time;
    jit_total += jit_time;
  }
  pcre_free_study(jit);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * subject.size()));
  state.counters["ratio_to_pcre_exec"] = exec_total > 0 ? glue_total / exec_total : 0;
  state.counters["ratio_to_jit"] = jit_total > 0 ? glue_total / jit_total : 0;
}

void cases(benchmark::internal::Benchmark* benchmark) {
  benchmark->ArgNames({"pattern", "bytes", "match"});
  for (int64_t pattern = 0; pattern < 3; ++pattern) {
    for (int64_t bytes : {4096, 16384, 65536}) {
      for (int64_t match : {0, 1}) benchmark->Args({pattern, bytes, match});
    }
  }
  benchmark->UseManualTime();
}

BENCHMARK(BM_RegexMatch)->Apply(cases);

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
