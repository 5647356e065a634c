// The engine's own thread: work the platform does later rather than inside a driver's call
// (completions, re-authorizations) runs on it, in the order it was queued, at PASSIVE_LEVEL.
#pragma once

#include <functional>

namespace wfp {

// Starts the thread (a system thread of the System process) unless it runs. At PASSIVE_LEVEL: the
// knobs that send work to the thread start it, so that work can be queued from DISPATCH_LEVEL.
void start_engine_thread();

// Queues the job. The thread is woken through a kernel timer due one clock unit (100 ns) later, so on
// the virtual clock the job runs when every other thread waits past that (advance by any amount),
// never alongside them; run_until_idle, which moves no time, leaves it queued. Starts the thread
// when it does not run yet (a bug check above PASSIVE_LEVEL).
void run_on_engine_thread(std::function<void()> job);

// Ends the thread after the job it runs; returns how many queued jobs it dropped.
size_t stop_engine_thread();

}  // namespace wfp
