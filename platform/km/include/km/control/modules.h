// Control of the loaded kernel modules that SystemModuleInformation lists (km/system.h), for
// tests and host programs. Any thread; not for driver code.
//
// Each module is an in-memory PE32+ image: DOS header, NT headers with a PE32+ optional header,
// one section, and an export directory whose routines are small jump stubs inside the image that
// go on to the routines given. Export addresses are 32-bit offsets from the image base, and the
// stubs keep them so wherever the library that holds the routines was loaded.
//
// Every kernel start builds the default list afresh: the kernel image (kKernelModulePath,
// exporting every routine the kernel registers for MmGetSystemRoutineAddress, "PsGetVersion"
// among them), then FWPKCLNT.SYS (kWfpClientModulePath), NETIO.SYS (the endpoint tables) and any
// other module with exports registered through km::register_module_export. Changing a module's exports rebuilds its image
// at a new base; the old image stays mapped until the next kernel start, so addresses a driver
// took from it stay callable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "km/types.h"

namespace km::control {

inline constexpr std::string_view kKernelModulePath = "\\SystemRoot\\system32\\ntoskrnl.exe";
inline constexpr std::string_view kWfpClientModulePath = "\\SystemRoot\\System32\\drivers\\FWPKCLNT.SYS";

struct ModuleExport {
  std::string name;
  void* address;
};

// The full paths of the modules, in load order.
std::vector<std::string> loaded_modules();

// Appends a module. False, changing nothing, for a path that is empty, not ASCII, 256 characters
// or longer, ends in a backslash, or whose file name (after the last backslash) a module already
// has (file names compare without case), and for an export with an empty or repeated name or a
// null address.
bool add_module(std::string_view full_path, const std::vector<ModuleExport>& exports = {});
// Removes the module of that file name (any case); false when there is none.
bool remove_module(std::string_view file_name);

// Adds or replaces the export `name` of the module of that file name, or with a null address
// removes it; the image is rebuilt. False when there is no such module, or when the name to
// remove is not exported.
bool set_module_export(std::string_view file_name, std::string_view name, void* address);

// The names the module of that file name exports, sorted; empty when there is no such module.
std::vector<std::string> module_export_names(std::string_view file_name);

// Where the module of that file name exports `name`: its stub in the image, what a driver's look-up
// of the export finds; null when there is no such module or export.
void* module_export(std::string_view file_name, std::string_view name);

// The image base of the module of that file name; null when there is none.
PVOID module_image_base(std::string_view file_name);

// Runs `hook` on the calling thread each time SystemModuleInformation is asked for, before the
// list is read, so a test can change the list between a driver's queries (add_module and
// remove_module may be called there). An empty function removes it; a kernel start too.
void set_module_list_hook(std::function<void()> hook);

// What damage_module_image breaks in an image's headers, for drivers' look-ups to refuse.
enum class ImageDamage {
  DosSignature,               // e_magic no longer "MZ"
  NtSignature,                // the NT headers' signature no longer "PE\0\0"
  OptionalHeaderMagic,        // a PE32 optional-header magic (0x10B) instead of PE32+
  ExportDirectoryOutOfRange,  // the export directory starts past the end of the image
};
// Breaks the headers of the module of that file name in place (until its exports change or the
// kernel starts again); false when there is no such module.
bool damage_module_image(std::string_view file_name, ImageDamage damage);

}  // namespace km::control
