// KmCpuid: the host processor's CPUID answers, or the ones a test put in their place.

#include <cpuid.h>

#include <map>
#include <mutex>

#include "km/control/system.h"
#include "km/system.h"

namespace {

// Guards overrides. KmCpuid also takes this lock, so a test's set_cpuid or reset_cpuid never runs
// during a lookup.
std::mutex overrides_mutex;
// Maps a leaf number to the four values KmCpuid copies out, in the order EAX, EBX, ECX, EDX.
std::map<int, std::array<int, 4>> overrides;

}  // namespace

// An override for function_id wins. Otherwise the host instruction answers.
extern "C" VOID KmCpuid(int cpu_info[4], int function_id) {
  {
    std::lock_guard lock(overrides_mutex);
    if (auto found = overrides.find(function_id); found != overrides.end()) {
      for (int i = 0; i < 4; ++i) cpu_info[i] = found->second[static_cast<size_t>(i)];
      return;
    }
  }
  unsigned registers[4] = {};
  // The subleaf is always 0, so a leaf that has subleaves reports only its first one.
  __cpuid_count(static_cast<unsigned>(function_id), 0, registers[0], registers[1], registers[2], registers[3]);
  for (int i = 0; i < 4; ++i) cpu_info[i] = static_cast<int>(registers[i]);
}

namespace km::control {

void set_cpuid(int leaf, const std::array<int, 4>& registers) {
  std::lock_guard lock(overrides_mutex);
  // Replaces any earlier override of the same leaf, so the last set wins.
  overrides.insert_or_assign(leaf, registers);
}

void reset_cpuid() {
  std::lock_guard lock(overrides_mutex);
  // Drops every override, so every leaf is answered by the host again.
  overrides.clear();
}

}  // namespace km::control
