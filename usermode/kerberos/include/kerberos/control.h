// What a test sets about the configuration discovery (kerberos/config_discovery.h).
#pragma once

namespace kerberos::control {

// Empties the process's cached KDC profile path, so the next KDC context resolves it again.
void forget_kdc_profile();

// The calling thread's path allocations of the discovery and entry allocations of GetAddrInfoUtf8
// (kerberos/host_names.h): the next `successes` succeed and the one after fails once, as when
// memory runs out.
void fail_allocation_after(unsigned successes);
// Lets them all succeed again.
void stop_failing_allocations();

}  // namespace kerberos::control
