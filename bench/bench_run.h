// Every benchmark's run: the benchmarks the command line selects, reported on the console, and a
// failure when one of them reported an error. Google Benchmark leaves the exit code alone when a
// benchmark calls SkipWithError (a result that does not match its reference, a child that failed),
// so without this a broken benchmark would pass its check.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace bench_support {

class ErrorCountingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) errors_ += run.error_occurred ? 1 : 0;
    ConsoleReporter::ReportRuns(runs);
  }
  int errors() const { return errors_; }

 private:
  int errors_ = 0;
};

// False for an unrecognized argument, or when a benchmark reported an error.
inline bool run_benchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  ErrorCountingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.errors() != 0) std::fprintf(stderr, "%d benchmark run(s) reported an error\n", reporter.errors());
  return reporter.errors() == 0;
}

}  // namespace bench_support
