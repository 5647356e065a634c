// Start and stop of the stand-in kernel.

#include "km/control/kernel.h"

#include <sstream>

#include "base/scheduler.h"
#include "dispatcher/dpc_queue.h"
#include "io/file_object.h"
#include "km/control/debug.h"
#include "km/control/process.h"
#include "km/control/routine_failures.h"
#include "km/control/security.h"
#include "km/control/system.h"
#include "km/irql.h"
#include "km/system.h"
#include "object_manager.h"
#include "processes/kprocess.h"
#include "processes/kthread.h"
#include "processors/asymmetric_fence.h"
#include "security/security_internal.h"
#include "system/fixed_size_classes.h"
#include "system/module_list.h"

namespace km {

size_t armed_timer_count();
void register_version_routines();
void register_apc_routines();
void register_wfp_client_routines();  // platform/wfp, compiled into this library
void stop_drivers(std::vector<std::string>& problems);
void start_speaker();
void start_mdl_mappings();
void stop_mdls(std::vector<std::string>& problems);
void reset_file_open_count();
// The NDIS stand-in and the filtering engine's injection handles (compiled into this library):
// each reports what a driver left allocated and forgets it.
void stop_ndis(std::vector<std::string>& problems);
void stop_injection_handles(std::vector<std::string>& problems);
// NETIO.SYS (platform/netio, compiled into this library): empty endpoint tables and no NICs at
// each start (its exports registered for the module list); the stop ends its notification
// thread and reports the tables not freed and the notification registrations not cancelled.
void start_netio();
void set_time_increment(ULONG increment);  // dispatcher/time.cpp; 0 gives the default
void stop_netio(std::vector<std::string>& problems);

namespace {
ULONG_PTR host_process_id = 1000;
}

ULONG_PTR user_process_id() { return host_process_id; }

// The routines drivers look up by name because older systems lack them.
void register_kernel_routines() {
  register_system_routine("KeQueryActiveGroupCount", reinterpret_cast<void*>(&KeQueryActiveGroupCount));
  register_system_routine("KeQueryActiveProcessorCountEx", reinterpret_cast<void*>(&KeQueryActiveProcessorCountEx));
  register_system_routine("KeQueryActiveProcessors", reinterpret_cast<void*>(&KeQueryActiveProcessors));
  register_version_routines();
  register_apc_routines();
  register_process_routines();
  register_process_notify_routines();
  register_file_name_routines();
  register_wfp_client_routines();
}

}  // namespace km

namespace km::control {

void start_kernel(const KernelConfig& config) {
  platform::SchedulerConfig scheduler_config;
  scheduler_config.clock = config.clock;
  scheduler_config.watchdog_seconds = config.watchdog_seconds;
  platform::scheduler().start(scheduler_config);
  set_time_increment(config.time_increment);
  configure_processors(config.processors_per_group.data(), static_cast<USHORT>(config.processors_per_group.size()));
  km::host_process_id = config.host_process_id;
  use_asymmetric_fences(config.asymmetric_fences);
  register_kernel_routines();
  start_netio();
  start_speaker();
  start_mdl_mappings();
  reset_file_open_count();
  reset_system_routines();
  start_modules();
  set_os_version(10, 0, 19045);
  set_safe_boot_mode(0);
  set_ansi_code_page(1252);
  set_oem_code_page(437);
  clear_debug_filters();
  reset_token_query_failures();
  set_session_process_information_refused(false);
  set_process_information_length_unreported(false);
  start_fixed_size_classes(config.host_entropy);
  reset_cpuid();
  clear_routine_failures();
  restart_client_ids();
  set_system_thread_start_hook(nullptr);
  start_logon_sessions();
  start_processes();
  current_thread();
}

std::vector<std::string> stop_kernel() {
  std::vector<std::string> problems;
  stop_netio(problems);  // first: it ends the thread that delivers its notifications
  if (size_t threads = live_system_thread_count(); threads != 0) {
    problems.push_back(std::to_string(threads) + " system thread(s) still running:\n" + describe_live_system_threads());
  }
  if (size_t timers = armed_timer_count(); timers != 0) {
    problems.push_back(std::to_string(timers) + " timer(s) still set");
  }
  stop_dpc_workers();
  if (end_impersonation(current_thread())) problems.push_back("the calling thread still impersonates a client");
  if (size_t apcs = run_down_queued_apcs(current_thread()); apcs != 0) {
    problems.push_back(std::to_string(apcs) + " APC(s) still queued to the calling thread (run down)");
  }
  stop_logon_sessions(problems);
  stop_process_notifications(problems);
  stop_processes(problems);
  stop_injection_handles(problems);
  stop_ndis(problems);
  stop_mdls(problems);
  stop_drivers(problems);
  if (size_t handles = open_handle_count(); handles != 0) {
    problems.push_back(std::to_string(handles) + " handle(s) still open");
  }
  for (std::string& line : describe_live_objects({*PsThreadType})) problems.push_back(std::move(line));
  platform::scheduler().stop();
  return problems;
}

}  // namespace km::control
