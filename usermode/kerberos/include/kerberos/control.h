// What a test sets about the configuration discovery (kerberos/config_discovery.h).
#pragma once

#include <functional>
#include <string>

namespace kerberos::control {

// Empties the process's cached KDC profile path, so the next KDC context resolves it again.
void forget_kdc_profile();

// The calling thread's path allocations of the discovery and entry allocations of GetAddrInfoUtf8
// (kerberos/host_names.h): the next `successes` succeed and the one after fails once, as when
// memory runs out.
void fail_allocation_after(unsigned successes);
// Lets them all succeed again.
void stop_failing_allocations();

// Makes the server location compute its plug-in directory again at its next look-up
// (kerberos/server_location.h).
void forget_plugin_directory();

// Called with a plug-in's path after it passed its checks and before it is loaded
// (kerberos/plugins.h); an empty function calls nothing.
void set_plugin_checked_hook(std::function<void(const std::string& path)> hook);

}  // namespace kerberos::control
