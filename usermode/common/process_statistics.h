// The statistics block that the executable's logger writes every so many lines: how much of the
// system's processor time the process used since the previous block, and its memory counters
// with their changes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class ProcessStatistics {
 public:
  // Takes the times the first block's percentages start from; writes nothing.
  void TakeBaseline();
  // The block's text: a separator, the time statistics, a separator, the memory statistics and a
  // separator, each line ending with CR LF. Each block starts the next one's changes.
  std::u16string Block();

 private:
  struct Times {
    uint64_t systemBusy = 0;  // the system's kernel and user time
    uint64_t processKernel = 0;
    uint64_t processUser = 0;
  };
  static bool QueryTimes(Times& times);
  void AppendTimes(std::u16string& out);
  void AppendMemory(std::u16string& out);

  Times previousTimes_;
  // Working set, quota paged pool, quota non-paged pool, pagefile usage: 0 before the first block.
  std::array<uint64_t, 4> previousMemory_{};
};
