// The intrusion analyzer as the packet filter's access level 3 (IDSAnalyzator_AnalyzePacket), in
// nanoseconds per packet, with the remote host of each packet already known among 10 and 10^4
// hosts, and with new hosts while 65536 hosts (the cap) exist, so that no host is made. The cost
// measured is the configuration copy, the host look-up (or the miss at the cap), the host
// detectors (port scan, DoS, DDoS, SYN flood) with their per-host states, the verdict and the
// hand-over of the packet's events.
//
// The reference is the same packets through the same call with detection off
// (`ratio_to_detection_off`: our time / its). Each iteration analyses a fixed sample of 1000
// packets at DISPATCH_LEVEL.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "bench_modules.h"
#include "bench_run.h"
#include "corbel/config.h"
#include "corbel/net_addr.h"
#include "ids/ids_analyzer.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSample = 1000;
constexpr LONG kHostCap = 65536;
constexpr int64_t kAtCap = -1;

const ExternalPacketOps kNoMacHeader = [] {
  ExternalPacketOps ops = {};
  ops.HasMacHeader = [](PVOID) -> BOOLEAN { return FALSE; };
  return ops;
}();

int gGeneration = 0;

bool publish(bool on) {
  sd87::writer::IDSConfigRecord ids;
  ids.intrusion_detection_on(on).detector_enable_bits(0x27).enabled_action_mask(0x0F);
  sd87::writer::ContainerBuilder container;
  container.add(sd87::writer::ConfigInformationRecord()).add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids));
  const std::string name = "{00000000-0000-0000-0000-0000000001" + std::to_string(10 + gGeneration++ % 80) + "}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
  return Config_Refresh() == STATUS_SUCCESS;
}

// The remote address of host n: IPv4 for the first 2^24, as a u32 in host order.
NetAddr remote_address(ULONG n) {
  NetAddr address = {};
  const ULONG value = 0x0A000000u + n;
  std::memcpy(address.address, &value, sizeof value);
  address.port = 40000;
  address.protocol = 6;
  address.family = kNetAddrFamilyIPv4;
  return address;
}

const NetAddr kLocal = [] {
  NetAddr address = {};
  const ULONG value = 0xC000020Au;
  std::memcpy(address.address, &value, sizeof value);
  address.port = 80;
  address.protocol = 6;
  address.family = kNetAddrFamilyIPv4;
  return address;
}();

bool analyze(AuthModCfg* cfg, ExternalPacket* packet, const NetAddr& remote) {
  AccessCheckRequest request = {};
  request.local = &kLocal;
  request.remote = &remote;
  request.ether_type = 0x0800;
  const UCHAR header[20] = {};
  const IDSTcpBlock tcp = {kIDSTcpPresent, header};
  UCHAR allowed = 0;
  ULONG result = 0;
  ULONG64 value1 = 0;
  ULONG64 value2 = 0;
  return NT_SUCCESS(IDSAnalyzator_AnalyzePacket(cfg, packet, 1, &request, &tcp, &allowed, &result, &value1, &value2)) &&
         allowed == 1;
}

// Times the sample through the analyzer with the active configuration, one pass per iteration.
double time_sample(benchmark::State* state, int64_t iterations, const std::vector<NetAddr>& sample, bool* ok) {
  AuthModCfg* cfg = nullptr;
  Config_Get_Active_Cfg(&cfg);
  ExternalPacket packet = {};
  packet.ops = &kNoMacHeader;
  double seconds = 0;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const auto pass = [&] {
    const auto start = Clock::now();
    for (const NetAddr& remote : sample) *ok &= analyze(cfg, &packet, remote);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (state != nullptr) {
    for (auto _ : *state) {
      const double elapsed = pass();
      state->SetIterationTime(elapsed);
      seconds += elapsed;
    }
  } else {
    for (int64_t i = 0; i < iterations; ++i) seconds += pass();
  }
  KeLowerIrql(irql);
  Config_Release_Cfg(&cfg);
  return seconds;
}

void BM_AnalyzePacket(benchmark::State& state) {
  const int64_t hosts = state.range(0);
  const LONG known = hosts == kAtCap ? kHostCap : static_cast<LONG>(hosts);
  if (!publish(true)) {
    state.SkipWithError("the configuration was not taken");
    return;
  }
  // The hosts known before the timing; at the cap the sample's hosts are new ones.
  {
    AuthModCfg* cfg = nullptr;
    Config_Get_Active_Cfg(&cfg);
    ExternalPacket packet = {};
    packet.ops = &kNoMacHeader;
    for (LONG n = 0; n < known; ++n) analyze(cfg, &packet, remote_address(static_cast<ULONG>(n)));
    Config_Release_Cfg(&cfg);
  }
  std::vector<NetAddr> sample;
  for (size_t i = 0; i < kSample; ++i) {
    const ULONG n = hosts == kAtCap ? static_cast<ULONG>(kHostCap + i) : static_cast<ULONG>(i % static_cast<size_t>(known));
    sample.push_back(remote_address(n));
  }
  bool ok = true;
  const double ours = time_sample(&state, 0, sample, &ok);
  // Switching detection off removes the hosts: the reference runs last.
  if (!publish(false)) {
    state.SkipWithError("the configuration was not taken");
    return;
  }
  const double reference = time_sample(nullptr, state.iterations(), sample, &ok);
  if (!ok) state.SkipWithError("a packet was not permitted");
  state.counters["ratio_to_detection_off"] = reference > 0 ? ours / reference : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSample));
}

BENCHMARK(BM_AnalyzePacket)->ArgName("hosts")->Arg(10)->Arg(10000)->Arg(kAtCap)->UseManualTime();

}  // namespace

// Corbel running; the intrusion detector's allocators, hash list, clean-up, generator, module
// steps and the host detectors' settings started by hand after it.
int main(int argc, char** argv) {
  const std::vector<const char*> names = bench_support::memory_module_names(
      {"tiho", "tiHB", "tiPS", "tppg", "tiSF", "tpho", "thlo", "tiDS", "tiDs"},
      {"gvHashLists", "hlIDSHostsByAddr", "gvDeferredThreads", "daCleanupAndUnblock", "Initialize_SimpleRand",
       "Initialize_IDSAnalyzatorMain", "Initialize_IDSConfig", "IDSCleanupControl", "IDSPortScanWindow",
       "IDSSynHalfOpenLifetime", "IDSDoSWindow", "IDSDDoSParameters"});
  return bench_support::run_modules_in_corbel(argc, argv, names);
}
