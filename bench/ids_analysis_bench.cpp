// The intrusion analyzer as the packet filter's access level 3 (IDSAnalyzator_AnalyzePacket), in
// nanoseconds per packet.
//
// BM_AnalyzePacket: the remote host of each packet already known among 10 and 10^4 hosts, and new
// hosts while 65536 hosts (the cap) exist, so that no host is made. The cost measured is the
// configuration copy, the host look-up (or the miss at the cap), the host detectors (port scan,
// DoS, DDoS, SYN flood) with their per-host states, the verdict and the hand-over of the packet's
// events. The reference is the same packets through the same call with detection off
// (`ratio_to_detection_off`: our time / its).
//
// BM_SynFloodPacket and BM_ArpReply: one remote host holding 10, 10^3 and 10^4 entries of the
// detector alone (half-open connections; ARP requests of as many asking addresses), each packet
// one that looks its entry up: a SYN+ACK resent for one of the connections and an ACK of a
// connection it never opened, in turn; a reply to one of the requests and one to an address that
// never asked, in turn. No outside reference: `ratio_to_10_entries` is each case's time per packet
// over that of 10 entries, which runs first.
//
// Each iteration analyses a fixed sample of 1000 packets at DISPATCH_LEVEL.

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
#include "netpkt/payload.h"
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

bool publish(const sd87::writer::IDSConfigRecord& ids) {
  sd87::writer::ContainerBuilder container;
  container.add(sd87::writer::ConfigInformationRecord()).add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids));
  const std::string name = "{00000000-0000-0000-0000-0000000001" + std::to_string(10 + gGeneration++ % 80) + "}";
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name, container.build());
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", name);
  return Config_Refresh() == STATUS_SUCCESS;
}

// Detection on with the detectors of `bits` and every action enabled, or off (which removes the
// hosts).
sd87::writer::IDSConfigRecord detection(bool on, ULONG bits) {
  sd87::writer::IDSConfigRecord ids;
  ids.intrusion_detection_on(on).detector_enable_bits(bits).enabled_action_mask(0x0F);
  return ids;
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

// Direction words of connections the remote host opened: its packets and this host's answers.
constexpr ULONG kInbound = 1;
constexpr ULONG kAnswer = 2;
constexpr UCHAR kAck = 0x10;
constexpr UCHAR kSynAck = 0x12;

// A TCP packet between the remote address and kLocal.
struct TcpPacket {
  NetAddr remote;
  ULONG direction;
  UCHAR flags;
};

bool analyze(AuthModCfg* cfg, ExternalPacket* packet, const TcpPacket& sent) {
  AccessCheckRequest request = {};
  request.local = &kLocal;
  request.remote = &sent.remote;
  request.ether_type = 0x0800;
  UCHAR header[20] = {};
  header[13] = sent.flags;
  const IDSTcpBlock tcp = {kIDSTcpPresent, header};
  UCHAR allowed = 0;
  ULONG result = 0;
  ULONG64 value1 = 0;
  ULONG64 value2 = 0;
  return NT_SUCCESS(IDSAnalyzator_AnalyzePacket(cfg, packet, sent.direction, &request, &tcp, &allowed, &result,
                                                &value1, &value2)) &&
         allowed == 1;
}

// Times `pass` (one pass over a sample, true when every packet was permitted) at DISPATCH_LEVEL,
// once per iteration of `state`, or `iterations` times without one. The seconds it took.
template <typename Pass>
double time_passes(benchmark::State* state, int64_t iterations, Pass pass, bool* ok) {
  double seconds = 0;
  KIRQL irql;
  KeRaiseIrql(DISPATCH_LEVEL, &irql);
  const auto timed = [&] {
    const auto start = Clock::now();
    *ok &= pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (state != nullptr) {
    for (auto _ : *state) {
      const double elapsed = timed();
      state->SetIterationTime(elapsed);
      seconds += elapsed;
    }
  } else {
    for (int64_t i = 0; i < iterations; ++i) seconds += timed();
  }
  KeLowerIrql(irql);
  return seconds;
}

// The TCP packets through the analyzer with the active configuration, one pass per iteration.
double time_sample(benchmark::State* state, int64_t iterations, const std::vector<TcpPacket>& sample, bool* ok) {
  AuthModCfg* cfg = nullptr;
  Config_Get_Active_Cfg(&cfg);
  ExternalPacket packet = {};
  packet.ops = &kNoMacHeader;
  const double seconds = time_passes(
      state, iterations,
      [&] {
        bool permitted = true;
        for (const TcpPacket& sent : sample) permitted &= analyze(cfg, &packet, sent);
        return permitted;
      },
      ok);
  Config_Release_Cfg(&cfg);
  return seconds;
}

void BM_AnalyzePacket(benchmark::State& state) {
  const int64_t hosts = state.range(0);
  const LONG known = hosts == kAtCap ? kHostCap : static_cast<LONG>(hosts);
  if (!publish(detection(true, 0x27))) {
    state.SkipWithError("the configuration was not taken");
    return;
  }
  // The hosts known before the timing; at the cap the sample's hosts are new ones.
  {
    AuthModCfg* cfg = nullptr;
    Config_Get_Active_Cfg(&cfg);
    ExternalPacket packet = {};
    packet.ops = &kNoMacHeader;
    for (LONG n = 0; n < known; ++n) analyze(cfg, &packet, {remote_address(static_cast<ULONG>(n)), kInbound, 0});
    Config_Release_Cfg(&cfg);
  }
  std::vector<TcpPacket> sample;
  for (size_t i = 0; i < kSample; ++i) {
    const ULONG n = hosts == kAtCap ? static_cast<ULONG>(kHostCap + i) : static_cast<ULONG>(i % static_cast<size_t>(known));
    sample.push_back({remote_address(n), kInbound, 0});
  }
  bool ok = true;
  const double ours = time_sample(&state, 0, sample, &ok);
  // Switching detection off removes the hosts: the reference runs last.
  if (!publish(detection(false, 0x27))) {
    state.SkipWithError("the configuration was not taken");
    return;
  }
  const double reference = time_sample(nullptr, state.iterations(), sample, &ok);
  if (!ok) state.SkipWithError("a packet was not permitted");
  state.counters["ratio_to_detection_off"] = reference > 0 ? ours / reference : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSample));
}

// The counters of a per-entry case: its time per packet and the ratio to that of 10 entries
// (`*smallest`, set by the 10-entry case; the library's last run of a case counts).
void report_per_packet(benchmark::State& state, double seconds, int64_t entries, double* smallest) {
  const double per_packet = state.iterations() > 0 ? seconds / static_cast<double>(state.iterations() * kSample) : 0;
  if (entries == 10) *smallest = per_packet;
  state.counters["ns_per_packet"] = per_packet * 1e9;
  state.counters["ratio_to_10_entries"] = *smallest > 0 ? per_packet / *smallest : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kSample));
}

// The half-open connection of remote port `port`.
TcpPacket connection(ULONG port, ULONG direction, UCHAR flags) {
  TcpPacket sent = {remote_address(0), direction, flags};
  sent.remote.port = static_cast<USHORT>(port);
  return sent;
}

void BM_SynFloodPacket(benchmark::State& state) {
  static double smallest = 0;
  const int64_t entries = state.range(0);
  // A fresh host; the lifetime outlasts the run and the threshold is never met (no SYN is sent).
  sd87::writer::IDSConfigRecord ids = detection(true, 0x20);
  ids.half_open_lifetime_ms(3600000).syn_flood_threshold_connections(0xFFFFFFFF);
  if (!publish(detection(false, 0x20)) || !publish(ids)) {
    state.SkipWithError("the configuration was not taken");
    return;
  }
  std::vector<TcpPacket> connections;
  for (ULONG port = 1; port <= static_cast<ULONG>(entries); ++port) connections.push_back(connection(port, kAnswer, kSynAck));
  bool ok = true;
  time_sample(nullptr, 1, connections, &ok);
  // Resent SYN+ACKs spread over the connections, and ACKs of connections above them, which have
  // no entry: the host keeps its count.
  std::vector<TcpPacket> sample;
  for (size_t i = 0; i < kSample; i += 2) {
    sample.push_back(connections[i * static_cast<size_t>(entries) / kSample]);
    sample.push_back(connection(static_cast<ULONG>(entries + 1 + i), kInbound, kAck));
  }
  const double seconds = time_sample(&state, 0, sample, &ok);
  if (!publish(detection(false, 0x20))) ok = false;
  if (!ok) state.SkipWithError("a packet was not permitted");
  report_per_packet(state, seconds, entries, &smallest);
}

// ARP frames of IPv4 over Ethernet between this host (kLocal's address) and the remote host.
constexpr UCHAR kHostMac[6] = {0x02, 0, 0, 0, 0, 0x0A};
constexpr UCHAR kRemoteMac[6] = {0x02, 0, 0, 0, 0, 0xA1};
constexpr ULONG kRequesterBase = 0xC0A80000u;  // the asking addresses, 192.168.0.0 on

// An ARP frame: opcode 1 this host asking by broadcast, as `sender`, for the remote host's MAC;
// opcode 2 the remote host answering `target`.
LinearDataBufferPacket* arp_frame(USHORT opcode, ULONG sender, ULONG target) {
  constexpr ULONG kFrame = 60;
  LinearDataBufferPacket* made = nullptr;
  if (!NT_SUCCESS(LinearDataBufferPacketWrapper_Create(0, kFrame, kFrame, nullptr, nullptr, &made))) return nullptr;
  UCHAR* frame = made->data;
  std::memset(frame, 0, kFrame);
  const UCHAR* source = opcode == 1 ? kHostMac : kRemoteMac;
  if (opcode == 1) {
    std::memset(frame, 0xFF, 6);
  } else {
    std::memcpy(frame, kHostMac, 6);
  }
  std::memcpy(frame + 6, source, 6);
  const UCHAR fixed[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0, static_cast<UCHAR>(opcode)};
  std::memcpy(frame + 12, fixed, sizeof fixed);
  const auto put_ip = [](UCHAR* at, ULONG ip) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<UCHAR>(ip >> (24 - 8 * i));
  };
  std::memcpy(frame + 22, source, 6);
  put_ip(frame + 28, sender);
  if (opcode == 2) std::memcpy(frame + 32, kHostMac, 6);
  put_ip(frame + 38, target);
  return made;
}

bool analyze_arp(AuthModCfg* cfg, LinearDataBufferPacket* frame, ULONG direction) {
  const NetAddr none = {};
  AccessCheckRequest request = {};
  request.local = &none;
  request.remote = &none;
  request.ether_type = 0x0806;
  const IDSTcpBlock tcp = {};
  UCHAR allowed = 0;
  ULONG result = 0;
  ULONG64 value1 = 0;
  ULONG64 value2 = 0;
  return NT_SUCCESS(IDSAnalyzator_AnalyzePacket(cfg, reinterpret_cast<ExternalPacket*>(frame), direction, &request,
                                                &tcp, &allowed, &result, &value1, &value2)) &&
         allowed == 1;
}

// The frames through the analyzer with the active configuration, one pass per iteration.
double time_frames(benchmark::State* state, int64_t iterations, const std::vector<LinearDataBufferPacket*>& frames,
                   ULONG direction, bool* ok) {
  AuthModCfg* cfg = nullptr;
  Config_Get_Active_Cfg(&cfg);
  const double seconds = time_passes(
      state, iterations,
      [&] {
        bool permitted = true;
        for (LinearDataBufferPacket* frame : frames) permitted &= frame != nullptr && analyze_arp(cfg, frame, direction);
        return permitted;
      },
      ok);
  Config_Release_Cfg(&cfg);
  return seconds;
}

void release_frames(const std::vector<LinearDataBufferPacket*>& frames) {
  for (LinearDataBufferPacket* frame : frames) {
    if (frame != nullptr) ExternalPacketRelease(frame, 0, 0);
  }
}

void BM_ArpReply(benchmark::State& state) {
  static double smallest = 0;
  const int64_t entries = state.range(0);
  // A fresh host; the lifetime outlasts the run and a reply nobody asked for is let pass.
  sd87::writer::IDSConfigRecord ids = detection(true, 0x08);
  ids.arp_request_lifetime_ms(3600000).unsolicited_arp_reply(0);
  if (!publish(detection(false, 0x08)) || !publish(ids)) {
    state.SkipWithError("the configuration was not taken");
    return;
  }
  ULONG asked = 0;
  std::memcpy(&asked, remote_address(0).address, sizeof asked);
  std::vector<LinearDataBufferPacket*> requests;
  for (ULONG n = 0; n < static_cast<ULONG>(entries); ++n) requests.push_back(arp_frame(1, kRequesterBase + n, asked));
  bool ok = true;
  time_frames(nullptr, 1, requests, 0, &ok);
  release_frames(requests);
  // Replies to requesters spread over the requests (answered by the first pass, the same MAC
  // after it), and replies to addresses above them, which never asked.
  std::vector<LinearDataBufferPacket*> sample;
  for (size_t i = 0; i < kSample; i += 2) {
    sample.push_back(arp_frame(2, asked, kRequesterBase + static_cast<ULONG>(i * static_cast<size_t>(entries) / kSample)));
    sample.push_back(arp_frame(2, asked, kRequesterBase + static_cast<ULONG>(entries + i)));
  }
  const double seconds = time_frames(&state, 0, sample, kInbound, &ok);
  release_frames(sample);
  if (!publish(detection(false, 0x08))) ok = false;
  if (!ok) state.SkipWithError("a packet was not permitted");
  report_per_packet(state, seconds, entries, &smallest);
}

BENCHMARK(BM_AnalyzePacket)->ArgName("hosts")->Arg(10)->Arg(10000)->Arg(kAtCap)->UseManualTime();
BENCHMARK(BM_SynFloodPacket)->ArgName("entries")->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();
BENCHMARK(BM_ArpReply)->ArgName("entries")->Arg(10)->Arg(1000)->Arg(10000)->UseManualTime();

}  // namespace

// Corbel running; the intrusion detector's allocators, hash list, clean-up, generator, module
// steps and the detectors' settings started by hand after it.
int main(int argc, char** argv) {
  const std::vector<const char*> names = bench_support::memory_module_names(
      {"tiho", "tiHB", "tiPS", "tppg", "tiSF", "tpho", "thlo", "tiDS", "tiDs", "tiAR", "tpar"},
      {"gvHashLists", "hlIDSHostsByAddr", "gvDeferredThreads", "daCleanupAndUnblock", "Initialize_SimpleRand",
       "Initialize_IDSAnalyzatorMain", "Initialize_IDSConfig", "IDSCleanupControl", "IDSPortScanWindow",
       "IDSSynHalfOpenLifetime", "IDSDoSWindow", "IDSDDoSParameters", "IDSArpRequestLifetime"});
  return bench_support::run_modules_in_corbel(argc, argv, names);
}
