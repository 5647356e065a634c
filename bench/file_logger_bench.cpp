// The user-mode file logger against what a program would use in its place:
//
//   a disabled statement (UM_LOG above the limit)   a bare virtual call answering false, and a
//                                                   disabled spdlog call
//   lines per second, the file closed after each    spdlog's basic file sink, and POSIX
//   line and with keep-open                         open/append/close of the same bytes per line
//
// Every iteration runs a batch of ours and then a batch of each reference, so all see the machine
// in the same state. The reported time is ours (manual time per batch); "<name>_ns_per_op" give
// the times of one operation and "ratio_to_<reference>" is our time / the reference's. spdlog's
// sink keeps its file open and leaves flushing to the C library, so it bounds what keep-open can
// reach; the POSIX reference opens, writes and closes per line as our default does, without the
// stand-in's sandbox and handle table. Our lines are UTF-16, spdlog's UTF-8 in a similar layout.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/sandbox.h"
#include "sandbox_run.h"
#include "um/module.h"
#include "um_common/file_logger.h"
#include "um_common/log.h"
#include "um_common/log_settings.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStatementBatch = 1000;
constexpr int kLineBatch = 100;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct Reference {
  std::string name;
  std::function<void()> batch;
};

// Runs a batch of ours and of each reference in every iteration; reports the times per operation
// and each ratio.
void compare(benchmark::State& state, int batchSize, const std::function<void()>& ours,
             const std::vector<Reference>& references) {
  double oursTotal = 0;
  std::vector<double> referenceTotals(references.size());
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    ours();
    const double oursTime = seconds(Clock::now() - start);
    state.SetIterationTime(oursTime);
    oursTotal += oursTime;
    for (size_t i = 0; i < references.size(); ++i) {
      start = Clock::now();
      references[i].batch();
      referenceTotals[i] += seconds(Clock::now() - start);
    }
  }
  const double operations = static_cast<double>(state.iterations()) * batchSize;
  state.SetItemsProcessed(static_cast<int64_t>(operations));
  state.counters["ours_ns_per_op"] = oursTotal * 1e9 / operations;
  for (size_t i = 0; i < references.size(); ++i) {
    state.counters[references[i].name + "_ns_per_op"] = referenceTotals[i] * 1e9 / operations;
    state.counters["ratio_to_" + references[i].name] = referenceTotals[i] > 0 ? oursTotal / referenceTotals[i] : 0;
  }
}

// The reference of the level test: one call through a table of virtual operations.
class Probe {
 public:
  virtual ~Probe() = default;
  virtual bool IsEnabled(LogLevel level) = 0;
};

class ClosedProbe : public Probe {
 public:
  bool IsEnabled(LogLevel level) override { return level == 0; }
};

// The bench's log directory, in the sandbox; the limit is fixed by the options.
class BenchLogSettings : public ILogSettings {
 public:
  std::u16string GetDataPath() override { return u""; }
  std::u16string GetLogPath() override { return u"C:\\Logs\\"; }
  uint32_t GetLogLevel() override { return 1; }
  uint32_t GetLoggerFileCacheTime() override { return 0; }
};

std::filesystem::path gSandbox;

std::shared_ptr<spdlog::logger> SpdlogFileLogger(const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(
      name, std::make_shared<spdlog::sinks::basic_file_sink_st>((gSandbox / (name + ".log")).string(), true));
  // The same columns as ours: day, month, time with milliseconds, process and thread, severity.
  logger->set_pattern("%d.%m %H:%M:%S.%e | %5P %5t | %-5l | %v");
  return logger;
}

// A disabled statement: the module's logger with its limit from the settings (as shipped) or
// fixed by its options, asked for level 3 with the limit at 1.
void BM_DisabledStatement(benchmark::State& state, bool fixedLimit) {
  LoggerOptions options;
  options.useFixedLevel = fixedLimit;
  options.fixedLevel = 1;
  stdex::singleton<CBasicFileLogger>::Instance().Init(u"", u"bench", false, &options);
  std::unique_ptr<Probe> probe = std::make_unique<ClosedProbe>();
  Probe* volatile opaque = probe.get();
  auto spdlogger = SpdlogFileLogger("disabled");
  spdlogger->set_level(spdlog::level::info);
  int value = 0;
  compare(state, kStatementBatch,
          [&] {
            for (int i = 0; i < kStatementBatch; ++i) UM_LOG(3) << u"value " << static_cast<LONG>(++value);
          },
          {{"virtual_call",
            [&] {
              for (int i = 0; i < kStatementBatch; ++i) benchmark::DoNotOptimize(opaque->IsEnabled(3));
            }},
           {"spdlog", [&] {
              for (int i = 0; i < kStatementBatch; ++i) spdlogger->debug("value {}", ++value);
            }}});
}
BENCHMARK_CAPTURE(BM_DisabledStatement, LimitFromSettings, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_DisabledStatement, FixedLimit, true)->UseManualTime();

// Lines written to a file, by a logger of another module (so no statistics) without headers.
void BM_Lines(benchmark::State& state, bool keepOpen) {
  BenchLogSettings settings;
  CBasicFileLogger logger(settings);
  LoggerOptions options;
  options.module = GetModuleHandleW(u"ntdll.dll");
  options.useFixedLevel = true;
  options.fixedLevel = 1;
  options.noModuleHeader = true;
  options.keepOpen = keepOpen;
  logger.Init(keepOpen ? u"kept.log" : u"closed.log", u"bench", false, &options);
  auto spdlogger = SpdlogFileLogger(keepOpen ? "spdlog_kept" : "spdlog_closed");
  // A line as ours writes it, for the POSIX reference.
  const std::u16string line = u"14.12 21:05:09.007 | 4321    77 | INFO  | worker started, thread 1234\r\n";
  const std::string posixPath = (gSandbox / (keepOpen ? "posix_kept.log" : "posix_closed.log")).string();
  compare(state, kLineBatch,
          [&] {
            for (int i = 0; i < kLineBatch; ++i)
              logger.Write(u"worker.cpp", 12, u"worker started, thread 1234", 1, u"INFO");
          },
          {{"spdlog",
            [&] {
              for (int i = 0; i < kLineBatch; ++i) spdlogger->info("worker started, thread {}", 1234);
            }},
           {"posix", [&] {
              for (int i = 0; i < kLineBatch; ++i) {
                const int fd = ::open(posixPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
                benchmark::DoNotOptimize(::write(fd, line.data(), line.size() * sizeof(char16_t)));
                ::close(fd);
              }
            }}});
}
BENCHMARK_CAPTURE(BM_Lines, CloseAfterEachLine, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_Lines, KeepOpen, true)->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_in_sandbox(argc, argv, "file_logger_bench", gSandbox); }
