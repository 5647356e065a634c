// The loaded kernel modules: in-memory PE32+ images whose exports are jump stubs inside the image
// that go on to the stand-in's routines, so export addresses fit the 32-bit offsets of the export
// directory wherever the routines were loaded.

#include "km/control/modules.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "kernel/round_up.h"
#include "km/image.h"
#include "km/status.h"
#include "km/system.h"
#include "module_list.h"

namespace {

using km::control::ModuleExport;

// Each image mapping is rounded up to whole pages of this size.
constexpr size_t kPageSize = 4096;
// The NT headers start here, after the DOS header; with the 264-byte NT headers and the 40-byte
// section header they end at 0x80 + 264 + 40 = 432, inside kHeadersSize.
constexpr ULONG kNtHeadersOffset = 0x80;
constexpr ULONG kHeadersSize = 0x200;  // DOS header, NT headers and the one section header
// Twelve bytes of code and four breakpoints. Since first_stub is rounded up to this size, each
// stub starts on a 16-byte boundary.
constexpr ULONG kStubSize = 16;
// valid_path refuses a path of this many characters or more, so the zeroed entry of module_entry
// always keeps a terminating zero after the path.
constexpr size_t kPathCapacity = sizeof(RTL_PROCESS_MODULE_INFORMATION::FullPathName);

// An anonymous mapping; base stays null until build_image maps it, and unmap skips a null base.
struct Image {
  UCHAR* base = nullptr;
  size_t size = 0;
};

struct Module {
  std::string path;
  std::vector<ModuleExport> exports;  // sorted by name, as the export directory lists them
  Image image;
  ULONG first_stub = 0;  // offset of the first export's stub; the others follow in order
};

// Exports registered with register_module_export, keyed by path. They outlive kernel runs and are
// read only by start_modules, so a registration shows in the list from the next kernel start on.
struct RegisteredModule {
  std::string path;
  std::vector<ModuleExport> exports;
};

// All fields are guarded by mutex. Replaced and removed images go to retired, still mapped, so
// stub addresses handed out earlier stay callable until start_modules unmaps them.
struct ModuleState {
  std::mutex mutex;
  std::vector<Module> modules;
  std::vector<Image> retired;  // images replaced since the kernel started: still mapped
  std::vector<RegisteredModule> registered;
  // Run by module_information before each answer; start_modules clears it.
  std::function<void()> list_hook;  // set_module_list_hook
};

// Never destroyed: routines may be registered from other files' static initializers.
ModuleState& state() {
  static ModuleState* modules = new ModuleState;
  return *modules;
}

// Compares through UTF-16 without regard to case; paths that pass valid_path are ASCII.
bool equal_nocase(std::string_view a, std::string_view b) {
  return platform::equal_nocase(platform::to_utf16(a), platform::to_utf16(b));
}

// The part after the last backslash, or the whole string if there is none:
// "\\SystemRoot\\system32\\ntoskrnl.exe" gives "ntoskrnl.exe".
std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool valid_path(std::string_view path) {
  // Refuses an empty path, one too long for FullPathName, one ending in a backslash (an empty file
  // name) and any byte outside 1 through 0x7E, so UTF-8 such as "caf\xc3\xa9" is refused whether
  // char is signed or not.
  return !path.empty() && path.size() < kPathCapacity && path.back() != '\\' &&
         std::all_of(path.begin(), path.end(), [](char c) { return c > 0 && c < 0x7F; });
}

// Each name must be non-empty and free of zero bytes, since the string table ends names at a zero;
// each address must be non-null, and no name may appear twice. The duplicate check compares each
// entry with all earlier ones.
bool valid_exports(const std::vector<ModuleExport>& exports) {
  for (size_t i = 0; i < exports.size(); ++i) {
    const ModuleExport& entry = exports[i];
    if (entry.name.empty() || entry.name.find('\0') != std::string::npos || entry.address == nullptr) return false;
    for (size_t j = 0; j < i; ++j) {
      if (exports[j].name == entry.name) return false;
    }
  }
  return true;
}

template <typename T>
void put(UCHAR* base, size_t offset, const T& value) {
  // memcpy lets a value be written at any offset, aligned or not.
  std::memcpy(base + offset, &value, sizeof value);
}

// `movabs rax, target; jmp rax`, padded with breakpoints.
void write_stub(UCHAR* stub, void* target) {
  const auto address = reinterpret_cast<uint64_t>(target);
  // Bytes 0 and 1 are the movabs opcode, 2 through 9 the 64-bit target, 10 and 11 the jmp rax, and
  // 12 through 15 are int3 padding.
  UCHAR code[kStubSize] = {0x48, 0xB8};
  std::memcpy(code + 2, &address, sizeof address);
  code[10] = 0xFF;
  code[11] = 0xE0;
  std::fill(code + 12, code + kStubSize, 0xCC);
  std::memcpy(stub, code, kStubSize);
}

void protect(const Image& image, int protection) {
  if (mprotect(image.base, image.size, protection) != 0) {
    // Failure throws std::system_error carrying errno.
    throw std::system_error(errno, std::generic_category(), "mprotect of a module image");
  }
}

// Maps and fills the image of `module`: headers, the export directory with its tables and names,
// then one stub per export.
void build_image(Module& module) {
  // Layout after the headers: export directory, function table, name table, ordinal table, module
  // name, export names, then the stubs. For "x.sys" with exports "A" and "BB": directory 0x200,
  // functions 0x228, names 0x230, ordinals 0x238, module name 0x23C, strings_end 0x247, first_stub
  // 0x250, size 4096.
  const ULONG count = static_cast<ULONG>(module.exports.size());
  const std::string_view file_name = file_name_of(module.path);
  const ULONG directory = kHeadersSize;
  const ULONG functions = directory + sizeof(IMAGE_EXPORT_DIRECTORY);
  const ULONG names = functions + 4 * count;
  const ULONG ordinals = names + 4 * count;
  const ULONG module_name = ordinals + 2 * count;
  ULONG strings_end = module_name + static_cast<ULONG>(file_name.size()) + 1;
  for (const ModuleExport& entry : module.exports) strings_end += static_cast<ULONG>(entry.name.size()) + 1;
  // The export data directory ends at strings_end, and the stubs start past it; an export address
  // inside that range would be read as a forwarder string by PE look-ups.
  module.first_stub = static_cast<ULONG>(km::round_up(strings_end, kStubSize));
  const size_t size = km::round_up(module.first_stub + kStubSize * count, kPageSize);

  // Anonymous mappings are zero-filled, so fields left unset and the zero after each string need
  // no writes.
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap of a module image");
  UCHAR* base = static_cast<UCHAR*>(mapping);
  module.image = {base, size};

  IMAGE_DOS_HEADER dos{};
  dos.e_magic = IMAGE_DOS_SIGNATURE;
  dos.e_lfanew = kNtHeadersOffset;
  put(base, 0, dos);

  IMAGE_NT_HEADERS64 nt{};
  nt.Signature = IMAGE_NT_SIGNATURE;
  nt.FileHeader.Machine = IMAGE_FILE_MACHINE_AMD64;
  nt.FileHeader.NumberOfSections = 1;
  nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
  nt.FileHeader.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE;
  IMAGE_OPTIONAL_HEADER64& optional = nt.OptionalHeader;
  optional.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  optional.SizeOfCode = static_cast<ULONG>(size - module.first_stub);
  optional.BaseOfCode = module.first_stub;
  // ImageBase is where the mapping really is, so RVAs added to it give live addresses.
  optional.ImageBase = reinterpret_cast<ULONGLONG>(base);
  // Alignments equal to the header size keep each RVA equal to its offset in the mapping, so the
  // image as mapped is also its own file layout.
  optional.SectionAlignment = kHeadersSize;
  optional.FileAlignment = kHeadersSize;
  optional.MajorOperatingSystemVersion = 10;
  optional.MajorSubsystemVersion = 10;
  optional.SizeOfImage = static_cast<ULONG>(size);
  optional.SizeOfHeaders = kHeadersSize;
  optional.Subsystem = IMAGE_SUBSYSTEM_NATIVE;
  optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT] = {directory, strings_end - directory};
  put(base, kNtHeadersOffset, nt);

  IMAGE_SECTION_HEADER section{};
  std::memcpy(section.Name, ".text", 5);
  // One executable section from the end of the headers to the end of the mapping covers the export
  // data and every stub.
  section.VirtualSize = static_cast<ULONG>(size - kHeadersSize);
  section.VirtualAddress = kHeadersSize;
  section.SizeOfRawData = section.VirtualSize;
  section.PointerToRawData = kHeadersSize;
  section.Characteristics = IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ;
  put(base, kNtHeadersOffset + sizeof(IMAGE_NT_HEADERS64), section);

  IMAGE_EXPORT_DIRECTORY exports{};
  exports.Name = module_name;
  // With Base 1 the first function has ordinal 1; the name-ordinal table holds unbiased indexes
  // into the function table, here simply i.
  exports.Base = 1;
  exports.NumberOfFunctions = count;
  exports.NumberOfNames = count;
  exports.AddressOfFunctions = functions;
  exports.AddressOfNames = names;
  exports.AddressOfNameOrdinals = ordinals;
  put(base, directory, exports);

  std::memcpy(base + module_name, file_name.data(), file_name.size());  // the mapping is zeroed
  ULONG next_string = module_name + static_cast<ULONG>(file_name.size()) + 1;
  // Names go into the table in the order of module.exports, which built_module has sorted, since
  // Windows look-ups search the name table by binary search.
  for (ULONG i = 0; i < count; ++i) {
    const ModuleExport& entry = module.exports[i];
    const ULONG stub = module.first_stub + kStubSize * i;
    put(base, functions + 4 * i, stub);
    put(base, names + 4 * i, next_string);
    put(base, ordinals + 2 * i, static_cast<USHORT>(i));
    std::memcpy(base + next_string, entry.name.data(), entry.name.size());
    next_string += static_cast<ULONG>(entry.name.size()) + 1;
    write_stub(base + stub, entry.address);
  }
  // Once filled, the image is readable and executable but not writable; damage_module_image lifts
  // this only while it writes.
  protect(module.image, PROT_READ | PROT_EXEC);
}

// A module with its image, its exports sorted as the export directory lists them.
Module built_module(std::string path, std::vector<ModuleExport> exports) {
  // std::string's operator< compares bytes, matching the byte order in which the name table is
  // searched.
  std::sort(exports.begin(), exports.end(),
            [](const ModuleExport& a, const ModuleExport& b) { return a.name < b.name; });
  Module module{std::move(path), std::move(exports), {}, 0};
  // If build_image throws, no Module is returned and the caller's state is left as it was.
  build_image(module);
  return module;
}

void unmap(const Image& image) {
  if (image.base != nullptr) munmap(image.base, image.size);
}

// Matches on the file name alone, without regard to case, so paths in different directories with
// the same file name clash.
Module* find_module(ModuleState& modules, std::string_view file_name) {
  for (Module& module : modules.modules) {
    if (equal_nocase(file_name_of(module.path), file_name)) return &module;
  }
  return nullptr;
}

// Appends a module with its image; false, changing nothing, for what add_module refuses.
bool add_module_locked(ModuleState& modules, std::string_view path, std::vector<ModuleExport> exports) {
  // Every check runs before anything is mapped, so a refusal leaves nothing to undo.
  if (!valid_path(path) || !valid_exports(exports) || find_module(modules, file_name_of(path)) != nullptr) {
    return false;
  }
  modules.modules.push_back(built_module(std::string(path), std::move(exports)));
  return true;
}

// A null address removes the name if present; a known name gets the new address; a new name is
// appended unsorted, and built_module sorts later.
void set_export(std::vector<ModuleExport>& exports, std::string_view name, void* address) {
  auto found =
      std::find_if(exports.begin(), exports.end(), [name](const ModuleExport& entry) { return entry.name == name; });
  if (address == nullptr) {
    if (found != exports.end()) exports.erase(found);
  } else if (found != exports.end()) {
    found->address = address;
  } else {
    exports.push_back({std::string(name), address});
  }
}

const RegisteredModule* find_registered(const ModuleState& modules, std::string_view path) {
  for (const RegisteredModule& entry : modules.registered) {
    if (equal_nocase(entry.path, path)) return &entry;
  }
  return nullptr;
}

std::vector<ModuleExport> registered_exports(const ModuleState& modules, std::string_view path) {
  const RegisteredModule* entry = find_registered(modules, path);
  // Returns a copy, so a later change to the registrations does not change the list being built.
  return entry == nullptr ? std::vector<ModuleExport>{} : entry->exports;
}

// The entry is zero-initialised, so the path copied in keeps a terminating zero. For
// "\\SystemRoot\\system32\\ntoskrnl.exe" (33 characters) OffsetToFileName is 33 - 12 = 21.
RTL_PROCESS_MODULE_INFORMATION module_entry(const Module& module, USHORT index) {
  RTL_PROCESS_MODULE_INFORMATION entry{};
  entry.MappedBase = module.image.base;
  entry.ImageBase = module.image.base;
  entry.ImageSize = static_cast<ULONG>(module.image.size);
  entry.LoadOrderIndex = index;
  entry.InitOrderIndex = index;
  entry.LoadCount = 1;
  entry.OffsetToFileName = static_cast<USHORT>(module.path.size() - file_name_of(module.path).size());
  std::memcpy(entry.FullPathName, module.path.data(), module.path.size());
  return entry;
}

}  // namespace

namespace km {

void start_modules() {
  std::vector<ModuleExport> kernel_exports;
  // The system routines are gathered before the module lock is taken.
  for (auto& [name, address] : registered_system_routines()) kernel_exports.push_back({name, address});
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  // Every image of the run before is unmapped, listed and retired alike, so addresses into them
  // are gone from here on.
  for (const Module& module : modules.modules) unmap(module.image);
  for (const Image& image : modules.retired) unmap(image);
  modules.modules.clear();
  modules.retired.clear();
  modules.list_hook = nullptr;
  // Registrations for the kernel path are laid over the system routines, replacing an address of
  // the same name or adding a new name.
  for (const ModuleExport& entry : registered_exports(modules, control::kKernelModulePath)) {
    set_export(kernel_exports, entry.name, entry.address);
  }
  // The order is fixed: kernel image first, the WFP client second even with no exports, then the
  // other registrations in the order they were made; any refused by add_module_locked are skipped
  // without notice.
  add_module_locked(modules, control::kKernelModulePath, std::move(kernel_exports));
  add_module_locked(modules, control::kWfpClientModulePath, registered_exports(modules, control::kWfpClientModulePath));
  for (const RegisteredModule& entry : modules.registered) {
    if (!equal_nocase(entry.path, control::kKernelModulePath) &&
        !equal_nocase(entry.path, control::kWfpClientModulePath)) {
      add_module_locked(modules, entry.path, entry.exports);
    }
  }
}

NTSTATUS module_information(PVOID buffer, ULONG length, PULONG return_length) {
  ModuleState& modules = state();
  // The hook is copied under the lock and run without it, so it can call add_module or
  // remove_module, which take the same non-recursive mutex; the lock is then taken again, so the
  // answer includes the hook's changes.
  std::function<void()> hook;
  {
    std::lock_guard lock(modules.mutex);
    hook = modules.list_hook;
  }
  if (hook) hook();  // what it changes is in this answer
  std::lock_guard lock(modules.mutex);
  const size_t count = modules.modules.size();
  // For three modules: offsetof(RTL_PROCESS_MODULES, Modules) plus three entry sizes. The length
  // is reported even when the buffer is refused.
  const size_t needed = offsetof(RTL_PROCESS_MODULES, Modules) + count * sizeof(RTL_PROCESS_MODULE_INFORMATION);
  if (return_length != nullptr) *return_length = static_cast<ULONG>(needed);
  // A refused query writes nothing into the buffer, and a successful one writes only the first
  // `needed` bytes.
  if (length < needed || buffer == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
  auto* out = static_cast<UCHAR*>(buffer);
  // Zeroes the header, including any padding before Modules, and then writes the count over its
  // first four bytes.
  std::memset(out, 0, offsetof(RTL_PROCESS_MODULES, Modules));
  put(out, 0, static_cast<ULONG>(count));
  for (size_t i = 0; i < count; ++i) {
    put(out, offsetof(RTL_PROCESS_MODULES, Modules) + i * sizeof(RTL_PROCESS_MODULE_INFORMATION),
        module_entry(modules.modules[i], static_cast<USHORT>(i)));
  }
  return STATUS_SUCCESS;
}

// Export i of the kernel image has the stub at first_stub + 16 * i, so the first export whose
// address matches gives the address in the image. Null gives null, and with the kernel module
// removed the routine itself comes back.
void* kernel_image_address(void* routine) {
  if (routine == nullptr) return nullptr;
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  const Module* kernel = find_module(modules, file_name_of(control::kKernelModulePath));
  if (kernel == nullptr) return routine;
  for (size_t i = 0; i < kernel->exports.size(); ++i) {
    if (kernel->exports[i].address == routine) return kernel->image.base + kernel->first_stub + kStubSize * i;
  }
  return routine;
}

void register_module_export(std::string_view module_path, std::string_view name, void* address) {
  // A null address removes the name; a path with no registrations left is dropped, and a removal
  // for an unknown path adds nothing.
  if (name.empty() || name.find('\0') != std::string_view::npos) return;  // no export is named so
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  auto found =
      std::find_if(modules.registered.begin(), modules.registered.end(),
                   [module_path](const RegisteredModule& entry) { return equal_nocase(entry.path, module_path); });
  if (found == modules.registered.end()) {
    if (address == nullptr) return;
    found = modules.registered.insert(modules.registered.end(), {std::string(module_path), {}});
  }
  set_export(found->exports, name, address);
  if (found->exports.empty()) modules.registered.erase(found);  // a module with nothing registered goes
}

}  // namespace km

namespace km::control {

// Paths in list order, as SystemModuleInformation lists them.
std::vector<std::string> loaded_modules() {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  std::vector<std::string> paths;
  for (const Module& module : modules.modules) paths.push_back(module.path);
  return paths;
}

// The exports are copied, since add_module_locked takes its own vector.
bool add_module(std::string_view full_path, const std::vector<ModuleExport>& exports) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  return add_module_locked(modules, full_path, exports);
}

bool remove_module(std::string_view file_name) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  Module* module = find_module(modules, file_name);
  if (module == nullptr) return false;
  // The image is retired, not unmapped, so stubs taken from it stay callable until the next kernel
  // start.
  modules.retired.push_back(module->image);
  modules.modules.erase(modules.modules.begin() + (module - modules.modules.data()));
  return true;
}

// Works on a copy, so any refusal or a throw from built_module leaves the module as it was.
// Removing a name the module lacks returns false, and a name containing a zero is refused by
// valid_exports. On success a new image replaces the old one, which also undoes any damage.
bool set_module_export(std::string_view file_name, std::string_view name, void* address) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  Module* module = find_module(modules, file_name);
  if (module == nullptr || name.empty()) return false;
  std::vector<ModuleExport> exports = module->exports;
  const size_t before = exports.size();
  set_export(exports, name, address);
  if (address == nullptr && exports.size() == before) return false;
  if (!valid_exports(exports)) return false;
  Module rebuilt = built_module(module->path, std::move(exports));
  modules.retired.push_back(module->image);
  *module = std::move(rebuilt);
  return true;
}

std::vector<std::string> module_export_names(std::string_view file_name) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  std::vector<std::string> names;
  if (const Module* module = find_module(modules, file_name)) {
    for (const ModuleExport& entry : module->exports) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives the stub address, which is what a walk of the image's export directory finds for that
// name.
void* module_export(std::string_view file_name, std::string_view name) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  const Module* module = find_module(modules, file_name);
  if (module == nullptr) return nullptr;
  for (size_t i = 0; i < module->exports.size(); ++i) {
    if (module->exports[i].name == name) return module->image.base + module->first_stub + kStubSize * i;
  }
  return nullptr;
}

PVOID module_image_base(std::string_view file_name) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  const Module* module = find_module(modules, file_name);
  return module == nullptr ? nullptr : module->image.base;
}

// An empty function removes the hook.
void set_module_list_hook(std::function<void()> hook) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  modules.list_hook = std::move(hook);
}

// Each kind of damage makes a header check fail: a zero DOS signature; an NT signature other than
// IMAGE_NT_SIGNATURE; an optional-header magic other than the 64-bit one; an export directory RVA
// equal to the image size, so the directory cannot fit. Only a rebuild or the next kernel start
// undoes it.
bool damage_module_image(std::string_view file_name, ImageDamage damage) {
  ModuleState& modules = state();
  std::lock_guard lock(modules.mutex);
  const Module* module = find_module(modules, file_name);
  if (module == nullptr) return false;
  UCHAR* base = module->image.base;
  // The image is writable only while the one field changes, then goes back to read and execute.
  protect(module->image, PROT_READ | PROT_WRITE);
  switch (damage) {
    case ImageDamage::DosSignature:
      put(base, offsetof(IMAGE_DOS_HEADER, e_magic), USHORT{0});
      break;
    case ImageDamage::NtSignature:
      put(base, kNtHeadersOffset + offsetof(IMAGE_NT_HEADERS64, Signature), ULONG{0x00004E45});  // "NE"
      break;
    case ImageDamage::OptionalHeaderMagic:
      put(base, kNtHeadersOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.Magic), USHORT{0x10B});
      break;
    case ImageDamage::ExportDirectoryOutOfRange:
      put(base,
          kNtHeadersOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) +
              IMAGE_DIRECTORY_ENTRY_EXPORT * sizeof(IMAGE_DATA_DIRECTORY),
          static_cast<ULONG>(module->image.size));
      break;
  }
  protect(module->image, PROT_READ | PROT_EXEC);
  return true;
}

}  // namespace km::control
