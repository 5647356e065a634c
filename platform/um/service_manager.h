// What the service manager's client side (service_control.cpp) shares with the rest of the
// stand-in: the table it reads and the notices an alertable wait delivers (synch.cpp).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace um {

// The table a test named (um::control::set_service_table or set_service_manager), else the one
// of the process's environment; nullopt for none.
std::optional<std::filesystem::path> service_table_path();

// The calling thread's notices that are due, taken off the pending list as the callbacks to run;
// `pending` tells whether notices of the thread are left.
std::vector<std::function<void()>> take_due_service_notices(bool& pending);

}  // namespace um
