/*
 * Keeps one event log for the whole process behind a mutex: np_plugin_log_record appends,
 * PluginEvents returns a copy and ClearPluginEvents empties it. The log is a function-local
 * static, built on first use, so a fixture's load-time constructor can record into it.
 */
#include "testing/kerberos_plugins/plugin_log.h"

#include <mutex>

namespace {

struct PluginLog {
  std::mutex mutex;
  std::vector<std::string> events;
};

PluginLog& plugin_log() {
  static PluginLog log;
  return log;
}

}  // namespace

extern "C" void np_plugin_log_record(const char* event) {
  PluginLog& log = plugin_log();
  std::lock_guard hold(log.mutex);
  log.events.emplace_back(event);
}

namespace kerberos_testing {

std::vector<std::string> PluginEvents() {
  PluginLog& log = plugin_log();
  std::lock_guard hold(log.mutex);
  return log.events;
}

void ClearPluginEvents() {
  PluginLog& log = plugin_log();
  std::lock_guard hold(log.mutex);
  log.events.clear();
}

}  // namespace kerberos_testing
