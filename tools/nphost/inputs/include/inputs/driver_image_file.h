// A driver image checked as a file before the kernel starts, without loading it: an ELF shared
// object for this machine, and the names its dynamic symbol table defines (the exports the loader
// finds).
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace nphost {

// The names the image at `file` exports. InputError (inputs.h) naming the file when it is not an
// ELF shared object for this machine, or its symbol tables cannot be read.
std::set<std::string, std::less<>> driver_image_exports(const std::filesystem::path& file);

// InputError naming the file unless it is a driver image (driver_image_exports) that exports
// `entry`, the routine the system calls first.
void check_driver_image(const std::filesystem::path& file, const std::string& entry);

}  // namespace nphost
