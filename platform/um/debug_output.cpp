// Debugger output: kept for a test that collects it, else dropped. Any thread.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "um/control/debug.h"
#include "um/debug.h"

namespace {

struct Sink {
  std::mutex lock;
  bool collecting = false;
  std::vector<std::u16string> texts;
};

Sink& sink() {
  static Sink instance;
  return instance;
}

}  // namespace

namespace um::control {

void collect_debug_output(bool collect) {
  std::lock_guard hold(sink().lock);
  sink().collecting = collect;
  if (!collect) sink().texts.clear();
}

std::vector<std::u16string> take_debug_output() {
  std::lock_guard hold(sink().lock);
  return std::exchange(sink().texts, {});
}

}  // namespace um::control

extern "C" {

VOID OutputDebugStringW(LPCWSTR text) {
  if (text == nullptr) return;
  std::lock_guard hold(sink().lock);
  if (sink().collecting) sink().texts.emplace_back(text);
}

}  // extern "C"
