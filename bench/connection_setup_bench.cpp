// Gatrel's connection set-ups: outbound TCP lives played through the host simulator with Gatrel
// loaded from its static library, whose ALE connect callout holds each connect until the
// virtual-connection manager's double answers. The double answers at once: its status word asks
// for a reply (so the connect is held) and hands out no asynchronous object to wait for, so the
// authorization work item decides at once; the connect is completed, re-authorized and permitted,
// and the held packet's re-injection runs (a TCP connect carries no packet to clone). Then the flow
// is established and the endpoint closed: a life with no data.
//
// Lives per second on 1, 2 and 8 threads at once, each thread with a simulator, an application
// process and a local port of its own. There is no outside reference: each iteration plays the
// same number of lives on one thread and then spread over the threads, and "ratio_to_one_thread"
// is the threads' rate over one thread's (1: the threads together do what one does; above 1 they
// gain; below 1 contention costs more than they bring). The reported time is the threads' pass
// (bench/threaded_lookups.h). Everything runs on the stand-in's virtual clock, which moves only
// while every thread waits: the hand-offs between the application's, the network's, the engine's
// and the work items' threads are part of the cost, and most of it (hostsim_bench's lives, with a
// permitting callout alone, play at about the same rate).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/sandbox.h"
#include "bench_corbel.h"
#include "gatrel/driver.h"
#include "hostsim/simulator.h"
#include "km/control/driver.h"
#include "km/control/process.h"
#include "km/km.h"
#include "testing/vconn_manager/vconn_manager_double.h"
#include "threaded_lookups.h"
#include "vconn/vconn.h"
#include "wfp/control/engine.h"

namespace {

constexpr int kLivesPerThread = 20;
constexpr int kMostThreads = 8;
constexpr char kGatrelParametersKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Gatrel\\Parameters";

// One thread's simulator, the process its lives run in and its life.
struct Lane {
  PEPROCESS process = nullptr;
  std::unique_ptr<hostsim::Simulator> simulator;
  hostsim::LifeScript life;
};

std::vector<Lane>& lanes() {
  static std::vector<Lane> all;
  return all;
}

// Plays `count` lives in the lane; false when one was not held and permitted.
bool play(Lane& lane, int count) {
  bool held_and_permitted = true;
  for (int i = 0; i < count; ++i) {
    const hostsim::LifeResult result = lane.simulator->run(lane.life);
    const bool held = result.trace.size() > 2 && result.trace[1].verdict.pended_operation != 0 &&
                      result.trace[2].reauthorization;
    held_and_permitted = held_and_permitted && held && result.outcome == hostsim::Outcome::kClosed;
  }
  return held_and_permitted;
}

void BM_ConnectionSetups(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(0));
  const bool sound = bench_support::time_one_then_spread(
      state, threads, kLivesPerThread, "setups", [](int pass_threads, int per_thread, double* seconds) {
        return bench_support::run_threaded_pass(
            pass_threads, [per_thread](int thread) { return play(lanes()[thread], per_thread); }, seconds);
      });
  if (!sound) state.SkipWithError("a thread did not start, or a connect was not held and permitted");
}
BENCHMARK(BM_ConnectionSetups)->ArgName("threads")->Arg(1)->Arg(2)->Arg(8)->UseManualTime();

// False when a process cannot start.
bool open_lanes() {
  for (int n = 0; n < kMostThreads; ++n) {
    Lane lane;
    km::control::ProcessSpec spec;
    // The client of a connection is its process's session, which Corbel's process monitor knows of
    // a process with an image file.
    spec.image_file = u"C:\\Program Files\\App\\app" + std::u16string(1, static_cast<char16_t>(u'0' + n)) + u".exe";
    lane.process = km::control::create_process(spec);
    if (lane.process == nullptr) return false;
    hostsim::HostConfig config;
    config.first_endpoint_handle = 0x1000 + (static_cast<UINT64>(n) << 32);
    lane.simulator = std::make_unique<hostsim::Simulator>(config);
    lane.life.name = "setup";
    lane.life.process_id = km::control::process_id(lane.process);
    lane.life.local = *hostsim::Endpoint::parse("10.0.0.5:" + std::to_string(49152 + n));
    lane.life.remote = *hostsim::Endpoint::parse("192.0.2.7:80");
    lanes().push_back(std::move(lane));
  }
  return true;
}

void close_lanes() {
  for (Lane& lane : lanes()) {
    lane.simulator.reset();
    km::control::end_process(lane.process, STATUS_SUCCESS);
    ObDereferenceObject(lane.process);
  }
  lanes().clear();
}

}  // namespace

int main(int argc, char** argv) {
  char sandbox[] = "/tmp/connection_setup_bench.XXXXXX";
  if (::mkdtemp(sandbox) == nullptr) return 1;
  platform::set_sandbox_root(sandbox);
  bench_support::start_kernel();
  wfp::control::start_engine(FWPM_SERVICE_RUNNING);
  platform::registry().put_dword(kGatrelParametersKey, "TraceMask", 0);
  if (!bench_support::start_corbel()) return 1;
  bool ran = false;
  int stopped = 0;
  {
    vconn_testing::VconnManagerDouble manager;
    vconn_testing::CreationScript at_once;
    at_once.notify_status = kVconnNotifyQueued | kVconnNotifyReplyAsked;
    at_once.inspector = false;
    manager.create_always(at_once);
    PDRIVER_OBJECT gatrel = nullptr;
    if (km::control::load_driver(u"Gatrel", DriverEntry, &gatrel) != STATUS_SUCCESS) {
      std::fprintf(stderr, "Gatrel did not start\n");
    } else {
      ran = open_lanes() && bench_support::run_benchmarks(argc, argv);
      close_lanes();
      stopped = km::control::unload_driver(gatrel) == STATUS_SUCCESS ? 0 : 1;
    }
  }
  stopped |= DllUnload() == STATUS_SUCCESS ? 0 : 1;
  stopped |= bench_support::stop_engine();
  stopped |= bench_support::stop_kernel();
  std::filesystem::remove_all(sandbox);
  return ran ? stopped : 1;
}
