// The endpoint owners under load: resource classifications, snapshots, process exits and owner
// queries at once on several processors, then the store as the last snapshot leaves it.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "endpoints_test_support.h"
#include "km/interlocked.h"
#include "km/irql.h"
#include "km/status.h"
#include "testing/common/system_threads.h"
#include "wfp_res.h"

namespace {

using namespace endpoints_testing;

// Adds nothing to EndpointsTest; only the case name differs.
class EndpointOwnersConcurrencyTest : public EndpointsTest {};

// Each worker repeats one kind of work for kRounds rounds, racing the other workers.
enum class Work { kBindAndRelease, kSnapshots, kProcessExits, kQueries };

struct Worker {
  Work work;
  USHORT first_port;
  ULONG pid;
  // Shared by all workers; counts query answers outside what the case allows.
  std::atomic<int>* unexpected;
};

constexpr int kRounds = 40;

VOID run_worker(PVOID context) {
  auto* worker = static_cast<Worker*>(context);
  for (int round = 0; round < kRounds; ++round) {
    // The port moves by round: the worker starting at 20000 uses 20000 through 20039, so the two
    // bind workers never share an address.
    const std::string local = "10.0.0.5:" + std::to_string(worker->first_port + round);
    switch (worker->work) {
      case Work::kBindAndRelease: {
        // Gives a distinct handle per address: port 20000 in round 0 gives 0x10000 + 160000, and
        // the port ranges keep the two workers' handles apart.
        const UINT64 handle = 0x10000 + (UINT64{worker->first_port} + round) * 8;
        classify(assignment(Protocol::kUdp, local, worker->pid, handle));
        classify(release(Protocol::kUdp, local, worker->pid, handle));
        break;
      }
      case Work::kSnapshots:
        NSINetMonitorRoutine(nullptr);
        break;
      case Work::kProcessExits: {
        km::control::ProcessSpec spec;
        spec.image_file = u"C:\\Program Files\\Short\\short.exe";
        // The process lives only for this block. Its end at the closing brace must remove the TCP
        // record through the process-exit path.
        testing_support::TestProcess process(spec);
        classify(assignment(Protocol::kTcp, local, static_cast<ULONG>(process.id()), 0));
        break;
      }
      case Work::kQueries: {
        KIRQL irql;
        // The lookups run at DISPATCH_LEVEL, as callers at raised IRQL make them.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        const Owner dns = owner_of(Protocol::kUdp, "192.168.1.5:53", 1);
        const Owner other = owner_of(Protocol::kUdp, local);
        KeLowerIrql(irql);
        // The DNS record comes from the load-time snapshot and its socket stays in the table. Each
        // query offers direction 1, so every answer must succeed with direction 1.
        if (dns.status != STATUS_SUCCESS || dns.direction != 1) worker->unexpected->fetch_add(1);
        // The bind worker may or may not hold this address at the moment of the query, so either
        // answer is accepted.
        if (other.status != STATUS_SUCCESS && other.status != STATUS_NOT_FOUND) worker->unexpected->fetch_add(1);
        break;
      }
    }
  }
}

TEST_F(EndpointOwnersConcurrencyTest, ClassificationsSnapshotsProcessExitsAndQueriesRunAtOnce) {
  udp_socket(server_pid(), SocketAddress::v4(0, 0, 0, 0, 53));
  load();
  std::atomic<int> unexpected{0};
  std::vector<Worker> workers = {
      {Work::kBindAndRelease, 20000, client_pid(), &unexpected}, {Work::kBindAndRelease, 21000, client_pid(), &unexpected},
      {Work::kSnapshots, 0, 0, &unexpected},                      {Work::kProcessExits, 22000, 0, &unexpected},
      {Work::kQueries, 20000, 0, &unexpected},                    {Work::kQueries, 22000, 0, &unexpected},
  };
  common_testing::run_system_threads(run_worker, workers);
  // Drains queued work such as the process-exit notifications before the counts are read.
  run_until_idle();
  EXPECT_EQ(unexpected.load(), 0);

  // Whatever the order was, the next snapshot leaves the one endpoint of the tables, in all three
  // lists alike.
  NSINetMonitorRoutine(nullptr);
  EXPECT_EQ(owner_pid(owner_of(Protocol::kUdp, "10.0.0.5:53")), server_pid());
  // All three hash lists must hold the DNS record alone.
  EXPECT_EQ(ReadNoFence(&hlWfpResAddressesByLocalAddr.count), 1);
  EXPECT_EQ(ReadNoFence(&hlWfpResAddressesByEndpoint.count), 1);
  EXPECT_EQ(ReadNoFence(&hlWfpResAddressesByPID.count), 1);
  unload();
}

}  // namespace
