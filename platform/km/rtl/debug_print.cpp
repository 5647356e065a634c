// The debug print routines and their control: filter, format, then one serialized call of the
// sink per printed line. Any IRQL, any thread.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "km/control/debug.h"
#include "km/debug.h"
#include "km/kformat.h"
#include "km/status.h"

namespace {

struct DebugOutput {
  std::mutex mutex;                // serializes sink calls and guards both members
  km::control::DebugSink sink;     // empty: standard error
  std::map<ULONG, ULONG> filters;  // component id -> level mask; no entry: prints everything
};

// Never destroyed: drivers may still print while the process runs its exit handlers.
DebugOutput& debug_output() {
  static DebugOutput* output = new DebugOutput;
  return *output;
}

void write_to_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);  // one write keeps the line whole
}

ULONG mask_of_level(ULONG level) { return level < 32 ? 1u << level : level & ~ULONG{DPFLTR_MASK}; }

bool passes_filter(ULONG component_id, ULONG level) {
  DebugOutput& output = debug_output();
  std::lock_guard lock(output.mutex);
  auto filter = output.filters.find(component_id);
  return filter == output.filters.end() || (filter->second & mask_of_level(level)) != 0;
}

void deliver(std::string text) {
  if (text.empty()) return;
  if (text.back() == '\n') text.pop_back();
  DebugOutput& output = debug_output();
  std::lock_guard lock(output.mutex);
  if (output.sink) {
    output.sink(text);
  } else {
    write_to_stderr(text);
  }
}

ULONG print(PCSTR prefix, ULONG component_id, ULONG level, PCSTR format, va_list arguments) {
  if (passes_filter(component_id, level)) {
    std::string text = prefix != nullptr ? prefix : "";
    text += km::vkformat(format, arguments);
    deliver(std::move(text));
  }
  return static_cast<ULONG>(STATUS_SUCCESS);
}

}  // namespace

extern "C" {

ULONG DbgPrint(PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ULONG status = print(nullptr, DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, format, arguments);
  va_end(arguments);
  return status;
}

NTSTATUS DbgPrintEx(ULONG component_id, ULONG level, PCSTR format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ULONG status = print(nullptr, component_id, level, format, arguments);
  va_end(arguments);
  return static_cast<NTSTATUS>(status);
}

ULONG vDbgPrintEx(ULONG component_id, ULONG level, PCSTR format, va_list arguments) {
  return print(nullptr, component_id, level, format, arguments);
}

ULONG vDbgPrintExWithPrefix(PCSTR prefix, ULONG component_id, ULONG level, PCSTR format, va_list arguments) {
  return print(prefix, component_id, level, format, arguments);
}

}  // extern "C"

namespace km::control {

void set_debug_sink(DebugSink sink) {
  DebugOutput& output = debug_output();
  std::lock_guard lock(output.mutex);
  output.sink = std::move(sink);
}

void set_debug_filter(ULONG component_id, ULONG level_mask) {
  DebugOutput& output = debug_output();
  std::lock_guard lock(output.mutex);
  output.filters[component_id] = level_mask;
}

void clear_debug_filters() {
  DebugOutput& output = debug_output();
  std::lock_guard lock(output.mutex);
  output.filters.clear();
}

}  // namespace km::control
