// The packet format checks' findings by name: the drivers log each as "Bad format detected:
// {<code>-<value 1>-<value 2>}" (the check code of pkt_check.h in decimal); nphost names it by its
// layer and check, with what its values are ("TCP flags SYN+FIN", "ICMP code (type 8, code 1)").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "km/types.h"

namespace nphost {

// The finding's name and values; a code no check has is named by its number.
std::string format_finding_text(ULONG code, ULONG value1, ULONG value2);

// The finding a drivers' "Bad format detected" line holds, named; nullopt for any other line.
std::optional<std::string> format_finding_of_line(std::string_view line);

}  // namespace nphost
