// The engine's own thread: work the platform does later rather than inside a driver's call
// (completions, re-authorizations) runs on it, in the order it was queued, at PASSIVE_LEVEL.
#pragma once

#include <functional>

namespace wfp {

// Queues the job; the thread (a system thread of the System process) starts with the first job.
void run_on_engine_thread(std::function<void()> job);

// Ends the thread after the job it runs; returns how many queued jobs it dropped.
size_t stop_engine_thread();

}  // namespace wfp
