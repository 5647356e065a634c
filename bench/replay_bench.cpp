// The capture replay (`nphost replay`, tools/nphost/replay/): frames per second of
// examples/captures/http.pcap replayed through the drivers on the stand-in kernel, its streams as
// captured and one byte at a time (`--chunking bytes`), against libpcap reading the same frames
// (pcap_open_offline, pcap_next_ex) and dumping them to a file (pcap_dump): `ratio_to_libpcap`, our
// time per frame over libpcap's.
//
// The HTTP captures (http.pcap and http-gate.pcap, each with its host description) are replayed
// the same way with a policy that turns HTTP inspection on (the HTTP gate, URL lists that only
// report, and content signatures that never match, so that every byte is parsed, decoded and
// searched and nothing is blocked) and with the same policy but for the inspection bits, off:
// `ratio_to_inspection_off` is the replay's time per frame with inspection over the time without.
//
// The replay runs in nphost, a child process (it loads the drivers), whose start and stop (the
// kernel, Corbel, Gatrel, the policies) cost far more than one small capture. So each iteration
// runs nphost twice, the same way but for the captures: once with K copies of the capture (distinct
// file names, which the replay requires) and once with the first copy alone. The two runs share
// every fixed cost and differ only in the K-1 extra copies, so
//
//   frames_per_second = (K-1) * frames / (time_K - time_1)
//
// is the replay's own rate, start excluded; libpcap reads and dumps the same K-1 copies. The
// iteration's time is wall time (both nphost runs and the reference): the child's work is not this
// process's CPU time. With few copies and quick chunking the difference can vanish in the start's
// own variation; the counters are then left out and the label says so (only the short check's
// K=2 comes near that).
//
// Incomplete datagrams: a capture of N first fragments from a peer (IPv4 and IPv6 in turn, 1 ms
// apart, none ever whole, all held by the host's stack for the 60 s of its time limit) and one of
// 4N, each replayed on a host of its own; `ratio_to_quarter` is the time of 4N over the time of N,
// nphost's start (a replay of one such fragment) taken off both: 4 when the replay's cost grows
// linearly with what it holds (`seconds_of_n` and `seconds_of_4n` give the times).
//
// nphost's standard output goes to /dev/null, its errors to ours; a run that cannot start or does
// not exit with 0, or a reference that reads other than the frames of its copies, fails the
// benchmark and the program.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "captures/capture_file.h"
#include "fragment_sets/fragment_sets.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

fs::path gDirectory;  // the copies, nphost's outputs and the reference's dumps

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The first `count` copies of the examples' capture `name`, made when missing.
std::vector<std::string> capture_copies(const std::string& name, int count) {
  std::vector<std::string> copies;
  for (int i = 1; i <= count; ++i) {
    const fs::path copy = gDirectory / "captures" / (name + "-" + std::to_string(i) + ".pcap");
    if (!fs::exists(copy)) fs::copy_file(fs::path(EXAMPLES_DIR) / "captures" / (name + ".pcap"), copy);
    copies.push_back(copy.string());
  }
  return copies;
}

// How nphost replays: the host description (a file of examples/hosts/ by its name, else its
// path), the chunking and the compiled policy (none: the registry's alone).
struct ReplaySetting {
  std::string host;
  std::string chunking;
  std::string policy;
};

std::string host_file(const std::string& host) {
  return host.find('/') != std::string::npos ? host : std::string(EXAMPLES_DIR) + "/hosts/" + host + ".txt";
}

// Runs `nphost replay` over the captures; its wall time, or nothing when it could not start or did
// not exit with 0.
std::optional<double> time_replay(const ReplaySetting& setting, const std::vector<std::string>& captures) {
  std::vector<std::string> words{NPHOST_PATH,  "replay",
                                 "--host",     host_file(setting.host),
                                 "--registry", std::string(EXAMPLES_DIR) + "/registry/base.reg",
                                 "--out",      (gDirectory / "out").string(),
                                 "--chunking", setting.chunking};
  if (!setting.policy.empty()) words.insert(words.end(), {"--policy", setting.policy});
  words.insert(words.end(), captures.begin(), captures.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, NPHOST_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const double elapsed = seconds_since(start);
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return elapsed;
}

// libpcap reads each capture frame by frame and dumps every frame to a file of the capture's name
// in the reference folder; the frames read, or nothing on a failure.
std::optional<long> dump_with_libpcap(const std::vector<std::string>& captures) {
  char error[PCAP_ERRBUF_SIZE];
  long frames = 0;
  for (const std::string& capture : captures) {
    const std::unique_ptr<pcap_t, decltype(&pcap_close)> reader(pcap_open_offline(capture.c_str(), error), pcap_close);
    if (!reader) return std::nullopt;
    const std::string dump = (gDirectory / "reference" / fs::path(capture).filename()).string();
    const std::unique_ptr<pcap_dumper_t, decltype(&pcap_dump_close)> dumper(pcap_dump_open(reader.get(), dump.c_str()),
                                                                            pcap_dump_close);
    if (!dumper) return std::nullopt;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int read = 0;
    while ((read = pcap_next_ex(reader.get(), &header, &data)) == 1) {
      pcap_dump(reinterpret_cast<u_char*>(dumper.get()), header, data);
      ++frames;
    }
    if (read != PCAP_ERROR_BREAK) return std::nullopt;  // the end of the file, not an error
  }
  return frames;
}

void BM_Replay(benchmark::State& state, const char* chunking) {
  const int copies = static_cast<int>(state.range(0));
  const std::vector<std::string> all = capture_copies("http", copies);
  const std::vector<std::string> extra(all.begin() + 1, all.end());
  const std::optional<long> per_copy = dump_with_libpcap({all.front()});
  if (!per_copy || *per_copy <= 0) return state.SkipWithError("libpcap cannot read the capture");
  double replay_extra = 0;  // time_K - time_1, summed over the iterations
  double libpcap = 0;
  for (auto _ : state) {
    const ReplaySetting setting{"http", chunking, ""};
    const std::optional<double> many = time_replay(setting, all);
    const std::optional<double> one = time_replay(setting, {all.front()});
    if (!many || !one) return state.SkipWithError("nphost replay failed");
    const Clock::time_point start = Clock::now();
    const std::optional<long> frames = dump_with_libpcap(extra);
    libpcap += seconds_since(start);
    if (frames != *per_copy * (copies - 1))
      return state.SkipWithError("libpcap read other frames than the copies hold");
    replay_extra += *many - *one;
  }
  if (replay_extra <= 0) {
    state.SetLabel("the extra copies' replay was lost in the start's variation");
    return;
  }
  const double frames = static_cast<double>(state.iterations() * (copies - 1) * *per_copy);
  state.counters["frames_per_second"] = frames / replay_extra;
  state.counters["ratio_to_libpcap"] = libpcap > 0 ? replay_extra / libpcap : 0;
}
// K=2 keeps the check short; 20 copies make the real runs' difference stand well above the start's
// variation.
void copies(benchmark::internal::Benchmark* cases) {
  cases->ArgName("copies")->Arg(2)->Arg(20)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_Replay, captured, "captured")->Apply(copies);
BENCHMARK_CAPTURE(BM_Replay, bytes, "bytes")->Apply(copies);

// The policy with HTTP inspection on (`inspection_bits` 29: on, client connections, signatures and
// URL lists) or off (0), compiled into the benchmark's folder; its path, empty when sd87c failed.
std::string http_policy(int inspection_bits) {
  const std::string name = "http-inspection-" + std::to_string(inspection_bits);
  const fs::path source = gDirectory / (name + ".json");
  const fs::path policy = gDirectory / (name + ".reg");
  if (fs::exists(policy)) return policy.string();
  std::FILE* file = std::fopen(source.c_str(), "w");
  if (file == nullptr) return "";
  std::fprintf(file, R"({
  "CurrentServerPolicy": {"IDSConfig": {
    "signature_intrusion_detection_on": true, "inspection_flags": %d,
    "http_response_inspection_limit": 1048576, "http_request_inspection_limit": 65536,
    "http_port_ranges": ["80-80", "8888-8888"], "url_list_flags": 7, "url_list_actions": 1}},
  "url_black": {"name": "reported", "compressed": false, "information": [["private area", "reported"]],
    "rules": [{"suffix": "example", "domain": "blocked", "mode": 0, "path": "/private", "path_bits": 8,
               "information": 0}]},
  "ids_bases": {"bases": [{"signatures": [
    {"id": "{5A0C1E20-7B31-4C42-9D53-6E7F80920101}", "parser_kind": 4, "action": 0, "side0_unconditional": 1,
     "side1_unconditional": 1, "direction_bits": 255,
     "contents": [{"pattern": "never served text", "buffer_kind": 43}], "text": "response body"},
    {"id": "{5A0C1E20-7B31-4C42-9D53-6E7F80920102}", "parser_kind": 4, "action": 0, "side0_unconditional": 1,
     "side1_unconditional": 1, "direction_bits": 255,
     "contents": [{"pattern": "never sent text", "buffer_kind": 0}], "text": "raw stream"}]}]}
}
)",
               inspection_bits);
  if (std::fclose(file) != 0) return "";
  const std::string command =
      std::string(SD87C_PATH) + " compile " + source.string() + " -o " + policy.string() + " > /dev/null";
  return std::system(command.c_str()) == 0 ? policy.string() : "";
}

// The HTTP captures replayed as captured, HTTP inspection on and off, by the difference of K copies
// and one copy as above.
void BM_HttpInspection(benchmark::State& state, const char* capture) {
  const int copies = static_cast<int>(state.range(0));
  const std::vector<std::string> all = capture_copies(capture, copies);
  const std::optional<long> per_copy = dump_with_libpcap({all.front()});
  if (!per_copy || *per_copy <= 0) return state.SkipWithError("libpcap cannot read the capture");
  const ReplaySetting on{capture, "captured", http_policy(29)};
  const ReplaySetting off{capture, "captured", http_policy(0)};
  if (on.policy.empty() || off.policy.empty()) return state.SkipWithError("sd87c cannot compile the policies");
  double inspected = 0;  // time_K - time_1 with inspection, summed over the iterations
  double uninspected = 0;
  for (auto _ : state) {
    const std::optional<double> on_many = time_replay(on, all);
    const std::optional<double> on_one = time_replay(on, {all.front()});
    const std::optional<double> off_many = time_replay(off, all);
    const std::optional<double> off_one = time_replay(off, {all.front()});
    if (!on_many || !on_one || !off_many || !off_one) return state.SkipWithError("nphost replay failed");
    inspected += *on_many - *on_one;
    uninspected += *off_many - *off_one;
  }
  if (inspected <= 0 || uninspected <= 0) {
    state.SetLabel("the extra copies' replay was lost in the start's variation");
    return;
  }
  const double frames = static_cast<double>(state.iterations() * (copies - 1) * *per_copy);
  state.counters["frames_per_second"] = frames / inspected;
  state.counters["ratio_to_inspection_off"] = inspected / uninspected;
}
BENCHMARK_CAPTURE(BM_HttpInspection, http, "http")->Apply(copies);
BENCHMARK_CAPTURE(BM_HttpInspection, http_gate, "http-gate")->Apply(copies);

// A capture of `count` first fragments, each of a datagram of its own that never comes whole; its
// path, made when missing.
std::string incomplete_datagrams(long count) {
  const fs::path file = gDirectory / "captures" / ("incomplete-" + std::to_string(count) + ".pcap");
  if (fs::exists(file)) return file.string();
  constexpr UINT64 kStartNs = 1'700'000'000'000'000'000;
  constexpr UINT64 kStepNs = 1'000'000;
  captures::CaptureWriter writer(file);
  for (long n = 0; n < count; ++n) {
    fragment_sets::Datagram facts;
    facts.identification = static_cast<uint32_t>(n);
    const bool v6 = n % 2 != 0;
    const fragment_sets::Bytes packet =
        v6 ? fragment_sets::ipv6_fragment(fragment_sets::ipv6_datagram(facts, 64), 0, 32, true, facts.identification)
           : fragment_sets::ipv4_fragment(fragment_sets::ipv4_datagram(facts, 64), 0, 32, true);
    // The host's MAC, the peer's, the EtherType.
    std::vector<UINT8> frame = {0x02, 0, 0, 0, 0, 0x0a, 0x02, 0, 0, 0, 0, 0x07};
    frame.insert(frame.end(), {static_cast<UINT8>(v6 ? 0x86 : 0x08), static_cast<UINT8>(v6 ? 0xDD : 0x00)});
    frame.insert(frame.end(), packet.begin(), packet.end());
    writer.write(kStartNs + static_cast<UINT64>(n) * kStepNs, frame);
  }
  writer.close();
  return file.string();
}

void BM_IncompleteDatagrams(benchmark::State& state) {
  const long count = state.range(0);
  const fs::path host = gDirectory / "fragments-host.txt";
  if (std::FILE* file = std::fopen(host.c_str(), "w")) {
    std::fputs("nic 1 mac 02-00-00-00-00-0a address 192.0.2.10 address 2001:db8::a\n"
               "peer 198.51.100.7 as 198.51.100.70 mac 02-00-00-00-00-07\n"
               "peer 2001:db8::7 as 2001:db8:100::70 mac 02-00-00-00-00-07\n",
               file);
    std::fclose(file);
  }
  const ReplaySetting setting{host.string(), "captured", ""};
  const std::string start = incomplete_datagrams(1);
  const std::string once = incomplete_datagrams(count);
  const std::string four_times = incomplete_datagrams(4 * count);
  double quarter = 0;  // time_N - time_1, summed over the iterations
  double whole = 0;    // time_4N - time_1
  for (auto _ : state) {
    const std::optional<double> start_time = time_replay(setting, {start});
    const std::optional<double> once_time = time_replay(setting, {once});
    const std::optional<double> four_times_time = time_replay(setting, {four_times});
    if (!start_time || !once_time || !four_times_time) return state.SkipWithError("nphost replay failed");
    quarter += *once_time - *start_time;
    whole += *four_times_time - *start_time;
  }
  if (quarter <= 0 || whole <= 0) {
    state.SetLabel("the replay was lost in the start's variation");
    return;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["seconds_of_n"] = quarter / iterations;
  state.counters["seconds_of_4n"] = whole / iterations;
  state.counters["ratio_to_quarter"] = whole / quarter;
}
// 10,000 and 40,000 datagrams; the check's 250 and 1,000 show only that it runs.
BENCHMARK(BM_IncompleteDatagrams)->ArgName("datagrams")->Arg(250)->Arg(10000)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char directory[] = "/tmp/replay_bench.XXXXXX";
  if (::mkdtemp(directory) == nullptr) return 1;
  gDirectory = directory;
  fs::create_directories(gDirectory / "captures");
  fs::create_directories(gDirectory / "reference");
  const bool passed = bench_support::run_benchmarks(argc, argv);
  fs::remove_all(gDirectory);
  return passed ? 0 : 1;
}
