// WinTMBases_CheckDNSName over a DNS list of 10^3 or 10^5 names (each matching itself and the end of a
// longer name), its trie stored with tails and as node chains, against a std::unordered_set that
// holds the same names and is probed with every dot-suffix of the host. Each run checks the same
// hosts, half of them under a listed name, and reports checks per second of the trie and
// "ratio_to_set" (its time over the set's). A run whose answers differ from the set's stops with an
// error.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "corbel/telemetry_bases.h"
#include "km/status.h"
#include "sd87/telemetry_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using sd87::writer::TrieForm;
using sd87::writer::TrieName;

constexpr int kHosts = 2000;
const char* const kSuffixes[] = {"example", "test", "invalid", "example.org"};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Listed names start with "s", names past them with "t", so no host under an unlisted name ends
// with a listed one.
std::string name(char first, int i) {
  char text[32];
  std::snprintf(text, sizeof(text), "%c%05d.%s", first, i / 4, kSuffixes[i % 4]);
  return text;
}

std::vector<TrieName> names(int count) {
  std::vector<TrieName> all;
  for (int i = 0; i < count; ++i) all.push_back({name('s', i), kNameTrieExact | kNameTrieEnd});
  return all;
}

std::vector<std::string> hosts(int names) {
  std::vector<std::string> all;
  for (int i = 0; i < kHosts; ++i) all.push_back("www." + name(i % 2 == 0 ? 's' : 't', (i * 7919) % names));
  return all;
}

// Loads the names as one DNS list in a configuration whose checks are on; the snapshot, referenced.
AuthModCfg* load(int generation, int count, TrieForm form) {
  const auto blob = sd87::writer::ContainerBuilder()
                        .add(sd87::writer::TelemetryInformationRecord())
                        .add(sd87::writer::TelemetryDNSListRecord().names(names(count), form).list_name("names"))
                        .build();
  sd87::writer::IDSConfigRecord ids;
  ids.telemetry_bases_on(true).telemetry_address_check(true).telemetry_name_check(true).telemetry_action(6);
  const auto config =
      sd87::writer::ContainerBuilder().add(sd87::writer::CurrentServerPolicyRecord().IDSConfig(ids)).build();
  char base_name[64];
  char config_name[64];
  std::snprintf(base_name, sizeof(base_name), "{00000000-0000-0000-0000-0000000B57%02d}", generation);
  std::snprintf(config_name, sizeof(config_name), "{00000000-0000-0000-0000-0000000B58%02d}", generation);
  platform::registry().put_binary(kCorbelParametersKeyUtf8, base_name, blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-WINTM", base_name);
  platform::registry().put_binary(kCorbelParametersKeyUtf8, config_name, config);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", config_name);
  AuthModCfg* cfg = nullptr;
  if (Config_Refresh() != STATUS_SUCCESS || Config_Get_Active_Cfg(&cfg) != STATUS_SUCCESS) return nullptr;
  return cfg;
}

int check_all(AuthModCfg* cfg, const std::vector<std::string>& all) {
  int listed = 0;
  for (const std::string& host : all) {
    ULONG action = 0;
    listed += !WinTMBases_CheckDNSName(cfg, reinterpret_cast<const UCHAR*>(host.data()), host.size(), &action, nullptr);
  }
  return listed;
}

int probe_all(const std::unordered_set<std::string>& set, const std::vector<std::string>& all) {
  int listed = 0;
  for (const std::string& host : all) {
    for (size_t at = 0; at != std::string::npos; at = host.find('.', at + 1)) {
      if (set.contains(host.substr(at == 0 ? 0 : at + 1))) {
        ++listed;
        break;
      }
    }
  }
  return listed;
}

void BM_TelemetryNameCheck(benchmark::State& state) {
  static int generation = 0;
  const auto count = static_cast<int>(state.range(0));
  const TrieForm form = state.range(1) == 0 ? TrieForm::Tails : TrieForm::Chains;
  AuthModCfg* cfg = load(++generation, count, form);
  if (cfg == nullptr) {
    state.SkipWithError("the base did not load");
    return;
  }
  std::unordered_set<std::string> set;
  for (const TrieName& item : names(count)) set.insert(item.name);
  const std::vector<std::string> all = hosts(count);
  double trie_total = 0;
  double set_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const int listed = check_all(cfg, all);
    const double trie_time = seconds(Clock::now() - start);
    start = Clock::now();
    const int set_listed = probe_all(set, all);
    const double set_time = seconds(Clock::now() - start);
    if (listed != set_listed || listed != kHosts / 2) {
      state.SkipWithError("the trie and the set gave different answers");
      break;
    }
    state.SetIterationTime(trie_time);
    trie_total += trie_time;
    set_total += set_time;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kHosts);
  state.counters["ratio_to_set"] = set_total > 0 ? trie_total / set_total : 0;
  Config_Release_Cfg(&cfg);
}

BENCHMARK(BM_TelemetryNameCheck)->ArgNames({"names", "chains"})->ArgsProduct({{1000, 100000}, {0, 1}})->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
