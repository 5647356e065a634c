// nphost's live reports: once the drivers have carried the run's traffic, Tallyrin is loaded as an
// outside host loads it, with the Rovan stand-in answering from the running drivers
// (live_answers.h), and the report of each component (FW, NIPS, NETAUTH) is printed.
#pragma once

#include <filesystem>
#include <functional>

#include "live_answers.h"

namespace nphost {

// Prints "nphost: report <component>: 0x%08X" and the report's text (or ", message: <text>" for
// an inactive component's message), each in one piece. False when the library or an export cannot
// be had or a report call does not return S_OK. `facts` is asked each time a proxy is made
// (read_driver_facts of the running Corbel, in a run).
bool print_live_reports(const std::function<DriverFacts()>& facts, const std::filesystem::path& library);

// The Tallyrin library built beside nphost.
std::filesystem::path default_tallyrin_library();

}  // namespace nphost
