// The engine's ledger of unfinished work: parked operations and injected lists in flight.

#include "pending_work.h"

#include "engine_worker.h"

namespace wfp {

void start_pending_work() {
  reset_completions();
  reset_pended_operations();
  reset_transport_injections();
}

void stop_pending_work(std::vector<std::string>& problems) {
  // Queued work never runs: what it would have finished is reported as unfinished.
  if (size_t dropped = stop_engine_thread(); dropped != 0) {
    problems.push_back(std::to_string(dropped) + " job(s) still queued to the engine thread");
  }
  report_pended_operations(problems);
  report_completions(problems);
}

}  // namespace wfp
