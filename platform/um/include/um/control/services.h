// What a test sets about services (um/winsvc.h). A test acting as the manager names the table and
// the service, registers its own process there (platform::services::register_this_process), runs
// the service's entry on a thread of its own and sends controls with
// platform::services::control_service; the records land in the table as for any service.
#pragma once

#include <filesystem>
#include <string>

#include "um/types.h"

namespace um::control {

// The next StartServiceCtrlDispatcherW calls run service `name` of `table`, as if the manager had
// started this process for it, and OpenSCManagerW reads `table`. An empty name goes back to the
// process's environment.
void set_service_manager(const std::filesystem::path& table, const std::string& name);

// The table OpenSCManagerW reads from now on (set_service_manager names it too); an empty path
// goes back to the process's environment.
void set_service_table(const std::filesystem::path& table);

// RegisterServiceCtrlHandlerExW fails with `error` until ERROR_SUCCESS is set again.
void fail_handler_registrations(DWORD error);

}  // namespace um::control
