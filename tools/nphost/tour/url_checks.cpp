// nphost's URL checks. See url_checks.h.

#include "url_checks.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "corbel/config.h"
#include "corbel/url_lists.h"
#include "gate_forms.h"
#include "km/status.h"

namespace nphost {

namespace {

// Builds a counted string whose length and maximum length are both the text's size. Its buffer
// points into `text` without copying, so `text` must outlive the result. Sizes are cast to USHORT,
// so texts must stay under 65536 bytes.
STRING counted(const std::string& text) {
  return {static_cast<USHORT>(text.size()), static_cast<USHORT>(text.size()), const_cast<char*>(text.data())};
}

// A null pointer gives an empty string. Otherwise exactly `length` bytes are copied, so the data
// needs no terminating NUL.
std::string text_of(const UCHAR* data, USHORT length) {
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::optional<std::string> report_url_checks(const DriverImage& corbel, const std::filesystem::path& list) {
  std::ifstream in(list);
  // An unreadable file returns before the configuration is taken, so there is nothing to release.
  if (!in) return std::nullopt;
  auto* get_cfg = corbel.routine<decltype(Config_Get_Active_Cfg)>("Config_Get_Active_Cfg");
  auto* release_cfg = corbel.routine<decltype(Config_Release_Cfg)>("Config_Release_Cfg");
  auto* lists_of = corbel.routine<decltype(URLBlackWhiteLists_OfConfig)>("URLBlackWhiteLists_OfConfig");
  auto* check = corbel.routine<decltype(URLBlackWhiteLists_CheckURL)>("URLBlackWhiteLists_CheckURL");
  AuthModCfg* cfg = nullptr;
  // A configuration taken here must be released at the end. Failure to get one returns nullopt
  // without any lines checked.
  if (!NT_SUCCESS(get_cfg(&cfg))) return std::nullopt;
  // The same list set of the one configuration snapshot serves every line of the file.
  const URLBlackWhiteLists* base = lists_of(cfg);
  size_t black = 0;
  size_t let_through = 0;
  size_t not_listed = 0;
  std::string line;
  while (std::getline(in, line)) {
    // Blank and "#" lines are skipped and count toward none of the three totals.
    if (line.empty() || line[0] == '#') continue;
    // The gate looks a request up by its host and path in the forms it gives them.
    const size_t slash = line.find('/');
    const std::string host = sd87c::gate_host(line.substr(0, slash));
    const std::string path = sd87c::gate_path(slash == std::string::npos ? std::string() : line.substr(slash));
    // The counted strings point into `host` and `path`, which stay alive for the whole loop
    // iteration that includes the check.
    const STRING host_string = counted(host);
    const STRING path_string = counted(path);
    const URLRuleInformation* information = nullptr;
    // Any answer other than the two listed constants falls to "not listed".
    const ULONG answer = check(base, &host_string, &path_string, nullptr, &information);
    if (answer == kURLBlackListed) {
      ++black;
      // The rule information may stay null, in which case both texts print as "-".
      std::printf("nphost: URL %s: black-listed (%s, %s)\n", line.c_str(),
                  information ? text_of(information->text1, information->text1_length).c_str() : "-",
                  information ? text_of(information->text2, information->text2_length).c_str() : "-");
    } else if (answer == kURLBlackAndWhiteListed) {
      ++let_through;
      std::printf("nphost: URL %s: black-listed, let through by the white list\n", line.c_str());
    } else {
      ++not_listed;
      std::printf("nphost: URL %s: not listed\n", line.c_str());
    }
  }
  release_cfg(&cfg);
  // The total is the sum of the three counters. For example, 1 black-listed, 1 let through and 1
  // not listed gives "3 URL(s) of …".
  return std::to_string(black + let_through + not_listed) + " URL(s) of " + list.string() + ": " +
         std::to_string(black) + " black-listed, " + std::to_string(let_through) +
         " let through by the white list, " + std::to_string(not_listed) + " not listed";
}

}  // namespace nphost
