// The tour's service stage: Pellhaven (the program built beside nphost) started through the
// service manager with the run's Moriad state, its Windows Firewall registration shown
// (firewall_section.h), STOP refused while protection is on, "StopAccept" set, INTERROGATE, STOP;
// then the service's status records and its log lines.
#pragma once

#include <filesystem>

namespace nphost {

// Runs the section in <sandbox root>/service-manager (the manager's table, the registry's live
// file that nphost and the service share) with the service's C:\ in the sandbox root. Without a
// Moriad state file it does nothing. False when a step did not go as it should.
bool run_service_section(const std::filesystem::path& moriad_state, const std::filesystem::path& sandbox_root);

}  // namespace nphost
