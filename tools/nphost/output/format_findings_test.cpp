// The format checks' findings named from the drivers' "Bad format detected" lines: the layer and
// check of the code, its values as the check means them.

#include "output/format_findings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(FormatFindingsTest, AFindingIsNamedByItsLayerAndCheck) {
  const struct {
    const char* line;
    std::optional<std::string> name;
  } cases[] = {
      {"[Gatrel] | 0004.01A0^| s/ids_pkt_format.cpp:52  | info | Bad format detected: {70254597-3-0}",
       "TCP flags SYN+FIN"},
      {"Bad format detected: {70254597-0-0}", "TCP flags none"},
      {"Bad format detected: {70254597-63-0}", "TCP flags SYN+FIN+RST+PSH+ACK+URG"},
      {"Bad format detected: {70385666-0-80}", "TCP zero port (source 0, destination 80)"},
      {"Bad format detected: {68222984-21-0}", "TCP option of length 0 (at 21)"},
      {"Bad format detected: {51445761-40-19}", "UDP length not the datagram's (40, 19)"},
      {"Bad format detected: {53608452-0-0}", "UDP zero destination port"},
      {"Bad format detected: {36700165-8-1}", "ICMP code (type 8, code 1)"},
      {"Bad format detected: {16777219-21-7}", "IPv4 option after the end of the options (at 21, option 7)"},
      {"Bad format detected: {17891329-19-20}", "IPv4 length short (length 19, needed 20)"},
      // A segment shorter than a header, and a data offset below 5 words: one check, its minimum
      // in the name.
      {"Bad format detected: {68222977-16-20}", "TCP segment or header length below 20 (16)"},
      {"Bad format detected: {68222977-0-20}", "TCP segment or header length below 20 (0)"},
      // A code no check has: its number, under the layer its top byte names, if any.
      {"Bad format detected: {70320383-1-2}", "TCP check 0x43100FF (1, 2)"},
      {"Bad format detected: {150994945-0-0}", "check 0x9000001"},
      // Not a finding.
      {"[Gatrel] | 0004.01A0^| s/ids_pkt_format.cpp:52  | info | Bad format: {70254597-3-0}", std::nullopt},
      {"Bad format detected: {70254597-3}", std::nullopt},
      {"Bad format detected: {70254597-3-0", std::nullopt},
      {"Bad format detected: {x-3-0}", std::nullopt},
      {"Bad format detected: {99999999999-3-0}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nphost::format_finding_of_line(c.line), c.name) << c.line;
}

}  // namespace
