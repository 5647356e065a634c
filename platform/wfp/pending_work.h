// What the engine's pend and injection modules keep between calls: each is reset when the engine
// starts and reports, when it stops, what drivers left unfinished (the engine's ledger).
#pragma once

#include <string>
#include <vector>

namespace wfp {

// Every module, in order; stop also ends the engine thread.
void start_pending_work();
void stop_pending_work(std::vector<std::string>& problems);

// The modules' own parts.
void reset_completions();
void report_completions(std::vector<std::string>& problems);
void reset_pended_operations();
void report_pended_operations(std::vector<std::string>& problems);
void reset_transport_injections();

}  // namespace wfp
