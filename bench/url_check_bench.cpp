// URLBlackWhiteLists_CheckURL over a black list of 10^3 or 10^5 rules (four suffixes, one label each, the
// domain or any subdomain, any path), its rule blocks stored plain and compressed, against a
// std::unordered_map that holds the same rules by domain and is probed with every dot-suffix of
// the host. Each run checks the same hosts, half of them listed, and reports checks per second of
// the list under test, "ratio_to_plain" (its time over the plain list's) and "ratio_to_map" (its
// time over the map's). A run whose answers differ from the map's stops with an error.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/registry.h"
#include "bench_corbel.h"
#include "common/objects.h"
#include "content/compressed_streams.h"
#include "corbel/driver.h"
#include "km/status.h"
#include "policy/bases/url_lists/url_lists.h"
#include "sd87/url_list_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using sd87::writer::URLRule;

constexpr int kHosts = 2000;
const char* const kSuffixes[] = {"com", "net", "org", "co.uk"};

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::string domain(int i) {
  char text[16];
  std::snprintf(text, sizeof(text), "s%05d", i / 4);
  return text;
}

std::vector<URLRule> rules(int count) {
  std::vector<URLRule> all;
  for (int i = 0; i < count; ++i) all.push_back({kSuffixes[i % 4], domain(i), 1, "", kURLRulePathAnyUnder, 0});
  return all;
}

// Hosts under the listed domains (even) and under domains past them (odd).
std::vector<std::string> hosts(int rules) {
  std::vector<std::string> all;
  for (int i = 0; i < kHosts; ++i) {
    const int rule = (i * 7919) % rules;
    all.push_back("www." + domain(i % 2 == 0 ? rule : rule + rules) + "." + kSuffixes[rule % 4]);
  }
  return all;
}

// Loads the rules as the black list; the loaded base with a reference. Each load writes its blob
// under a value name of its own, as the service does: a reload whose pointer still names the
// current list's value keeps that list, whatever the value now holds.
URLBlackWhiteLists* load(int count, bool compressed) {
  static int generation = 0;
  char name[64];
  std::snprintf(name, sizeof(name), "{00000000-0000-0000-0000-0000000B%04d}", generation++);
  sd87::writer::URLListOptions options;
  if (compressed) {
    options.deflate = [](std::span<const uint8_t> data) {
      return content_making::compress(data, content_making::StreamFraming::kRawDeflate);
    };
  }
  const auto blob =
      sd87::writer::ContainerBuilder().add(sd87::writer::url_list_from_rules(rules(count), options)).build();
  platform::registry().put_binary(kCorbelParametersKeyUtf8, name, blob);
  platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN-ULB", name);
  if (URLBlackWhiteLists_Reload(nullptr, TRUE, FALSE) != STATUS_SUCCESS) return nullptr;
  return URLBlackWhiteLists_GetCurrent();
}

int check_all(const URLBlackWhiteLists* base, const std::vector<std::string>& all) {
  int listed = 0;
  const STRING path = {1, 1, const_cast<char*>("/")};
  for (const std::string& host : all) {
    const STRING host_string = {static_cast<USHORT>(host.size()), static_cast<USHORT>(host.size()),
                                const_cast<char*>(host.data())};
    const URLRuleInformation* information = nullptr;
    listed += URLBlackWhiteLists_CheckURL(base, &host_string, &path, nullptr, &information) == kURLBlackListed;
  }
  return listed;
}

int probe_all(const std::unordered_map<std::string, int>& map, const std::vector<std::string>& all) {
  int listed = 0;
  for (const std::string& host : all) {
    for (size_t at = 0; at != std::string::npos; at = host.find('.', at + 1)) {
      if (map.contains(host.substr(at == 0 ? 0 : at + 1))) {
        ++listed;
        break;
      }
    }
  }
  return listed;
}

void BM_URLCheck(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const bool compressed = state.range(1) != 0;
  URLBlackWhiteLists* plain = load(count, false);
  URLBlackWhiteLists* tested = compressed ? load(count, true) : plain;
  if (plain == nullptr || tested == nullptr) {
    state.SkipWithError("the list did not load");
    return;
  }
  if (tested == plain) obj_addref(plain);
  std::unordered_map<std::string, int> map;
  for (const URLRule& rule : rules(count)) map.emplace(rule.domain + "." + rule.suffix, rule.information);
  const std::vector<std::string> all = hosts(count);
  double tested_total = 0;
  double plain_total = 0;
  double map_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const int listed = check_all(tested, all);
    const double tested_time = seconds(Clock::now() - start);
    start = Clock::now();
    const int plain_listed = check_all(plain, all);
    const double plain_time = seconds(Clock::now() - start);
    start = Clock::now();
    const int map_listed = probe_all(map, all);
    const double map_time = seconds(Clock::now() - start);
    if (listed != map_listed || plain_listed != map_listed || listed != kHosts / 2) {
      state.SkipWithError("the list and the map gave different answers");
      break;
    }
    state.SetIterationTime(tested_time);
    tested_total += tested_time;
    plain_total += plain_time;
    map_total += map_time;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kHosts);
  state.counters["ratio_to_plain"] = plain_total > 0 ? tested_total / plain_total : 0;
  state.counters["ratio_to_map"] = map_total > 0 ? tested_total / map_total : 0;
  obj_release(tested);
  obj_release(plain);
}

BENCHMARK(BM_URLCheck)->ArgNames({"rules", "compressed"})->ArgsProduct({{1000, 100000}, {0, 1}})->UseManualTime();

}  // namespace

int main(int argc, char** argv) { return bench_support::run_benchmarks_in_corbel(argc, argv); }
