// Loaded modules, address queries and stack back traces over the Linux loader: every ELF object
// of the process is a module whose handle is its load address. Any thread.
#include "um/control/modules.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "um/last_error.h"
#include "um/module.h"
#include "um/resource.h"
#include "um/ntdevice.h"
#include "um/winternl.h"

namespace {

// Segments and mappings are rounded to this size. page_down clears the low 12 bits: 0x1234 becomes
// 0x1000, and page_up gives 0x2000. An aligned address stays as it is.
constexpr uintptr_t page_size = 4096;
// The end of the user address space of x64 Windows (and of 47-bit Linux): VirtualQuery refuses
// addresses beyond it.
constexpr uintptr_t user_address_limit = uintptr_t{1} << 47;

uintptr_t page_down(uintptr_t a) { return a & ~(page_size - 1); }
uintptr_t page_up(uintptr_t a) { return page_down(a + page_size - 1); }

// One PT_LOAD range widened to whole pages, with the Windows protection of its flags.
struct Segment {
  uintptr_t start;
  uintptr_t end;
  DWORD protect;
};

// base is the page-rounded start of the first PT_LOAD segment. That number is the HMODULE handed
// out and taken back.
struct LoadedModule {
  uintptr_t base = 0;
  std::string file;  // Linux path as the loader gives it; empty for the executable
  bool executable = false;
  std::vector<Segment> segments;  // in load order; the first starts at base
};

// Write without execute gives PAGE_READWRITE whether or not read is set. Execute with write gives
// PAGE_EXECUTE_READWRITE even without read.
DWORD protect_of(bool read, bool write, bool execute) {
  if (execute) return write ? PAGE_EXECUTE_READWRITE : (read ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  if (write) return PAGE_READWRITE;
  return read ? PAGE_READONLY : PAGE_NOACCESS;
}

// Called by dl_iterate_phdr once per object. The first object reported is marked as the
// executable. Objects with no PT_LOAD header are dropped, so every recorded module has a base.
// Returning 0 keeps the walk going.
int collect_module(dl_phdr_info* info, size_t, void* data) {
  auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
  LoadedModule module;
  module.executable = modules.empty();
  module.file = info->dlpi_name != nullptr ? info->dlpi_name : "";
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    // dlpi_addr is the load bias. With bias 0x7f0000000000, p_vaddr 0x1000 and p_memsz 0x2345, the
    // segment spans 0x7f0000001000 to 0x7f0000004000.
    const uintptr_t start = info->dlpi_addr + header.p_vaddr;
    module.segments.push_back({page_down(start), page_up(start + header.p_memsz),
                               protect_of(header.p_flags & PF_R, header.p_flags & PF_W, header.p_flags & PF_X)});
  }
  if (module.segments.empty()) return 0;
  module.base = module.segments.front().start;
  modules.push_back(std::move(module));
  return 0;
}

// The loader's list at this moment: a library loaded or unloaded since the last call is seen.
std::vector<LoadedModule> loaded_modules() {
  std::vector<LoadedModule> modules;
  dl_iterate_phdr(collect_module, &modules);
  return modules;
}

// Linear scan; the first module with a segment holding the address wins. An address in a gap
// between segments belongs to no module.
const LoadedModule* module_at(const std::vector<LoadedModule>& modules, uintptr_t address) {
  for (const LoadedModule& module : modules) {
    for (const Segment& segment : module.segments) {
      if (address >= segment.start && address < segment.end) return &module;
    }
  }
  return nullptr;
}

const LoadedModule* module_by_handle(const std::vector<LoadedModule>& modules, HMODULE handle) {
  // A null handle means the first module, the executable, as on Windows; this needs a non-empty
  // list. Any other handle must equal a base exactly: an address inside a module does not match.
  if (handle == nullptr) return &modules.front();
  for (const LoadedModule& module : modules) {
    if (module.base == reinterpret_cast<uintptr_t>(handle)) return &module;
  }
  return nullptr;
}

// This library stands in for ntdll.dll: the module holding this function.
uintptr_t own_base() {
  // Computed once, from the object that holds own_base's own code, rounded down to its page. It is
  // 0 if dladdr finds nothing.
  static const uintptr_t base = [] {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&own_base), &info) != 0
               ? page_down(reinterpret_cast<uintptr_t>(info.dli_fbase))
               : uintptr_t{0};
  }();
  return base;
}

// "/usr/lib/libx.so" gives "libx.so"; a name without a slash comes back whole.
std::string_view file_name_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// readlink does not terminate its output, so the returned length builds the string. On failure the
// name is "program".
std::string executable_file() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  return length > 0 ? std::string(buffer.data(), static_cast<size_t>(length)) : std::string("program");
}

// Until a path is set: the executable "C:\Programs\<name>.exe", a library lib<name>.so...
// "C:\Programs\<name>.dll", and this library ntdll's own path.
std::u16string default_path(const LoadedModule& module) {
  // This library is checked first, so it gets the ntdll path even over the other rules. For
  // "/opt/lib/libpfbase.so.1" the name becomes "pfbase.so.1", is cut at ".so" to "pfbase" and
  // gives "C:\Programs\pfbase.dll". A name without ".so" is kept whole.
  if (module.base == own_base()) return u"C:\\Windows\\System32\\ntdll.dll";
  if (module.executable) return u"C:\\Programs\\" + platform::to_utf16(file_name_of(executable_file())) + u".exe";
  std::string_view name = file_name_of(module.file);
  if (name.starts_with("lib")) name.remove_prefix(3);
  name = name.substr(0, name.find(".so"));
  return u"C:\\Programs\\" + platform::to_utf16(name) + u".dll";
}

using NameTable = std::map<std::string, FARPROC, std::less<>>;

// Only this library has default exports: the four routines below. Every other module starts with
// an empty table.
NameTable default_names(uintptr_t base) {
  if (base != own_base()) return {};
  return {{"RtlCaptureStackBackTrace", reinterpret_cast<FARPROC>(&RtlCaptureStackBackTrace)},
          {"NtQueryInformationProcess", reinterpret_cast<FARPROC>(&NtQueryInformationProcess)},
          {"NtCreateFile", reinterpret_cast<FARPROC>(&NtCreateFile)},
          {"NtClose", reinterpret_cast<FARPROC>(&NtClose)}};
}

// A version resource: a VS_VERSIONINFO holding only its fixed file information (the header, the
// key "VS_VERSION_INFO" and its terminator, padding to 4 bytes, then the record).
struct VersionBlock {
  // The header's three WORDs (6 bytes) plus the 16 key characters (32 bytes) make 38, padded to
  // 40.
  static constexpr size_t kFixedOffset = 40;
  static constexpr std::u16string_view kKey{u"VS_VERSION_INFO", 16};  // with its terminator

  // alignas(4) puts the record at offset 40 on a DWORD boundary.
  alignas(4) std::array<BYTE, kFixedOffset + sizeof(VS_FIXEDFILEINFO)> bytes{};

  explicit VersionBlock(const um::control::FileVersion& version) {
    // wLength is the whole block, wValueLength the record, and wType 0 marks binary data.
    const WORD header[3] = {static_cast<WORD>(bytes.size()), sizeof(VS_FIXEDFILEINFO), 0};
    std::memcpy(bytes.data(), header, sizeof(header));
    std::memcpy(bytes.data() + sizeof(header), kKey.data(), kKey.size() * sizeof(char16_t));
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    fixed.dwFileVersionMS = static_cast<DWORD>(version.major) << 16 | version.minor;
    fixed.dwFileVersionLS = static_cast<DWORD>(version.build) << 16 | version.revision;
    fixed.dwProductVersionMS = fixed.dwFileVersionMS;
    fixed.dwProductVersionLS = fixed.dwFileVersionLS;
    std::memcpy(bytes.data() + kFixedOffset, &fixed, sizeof(fixed));
  }
};

uint64_t version_key(const um::control::FileVersion& v) {
  return uint64_t{v.major} << 48 | uint64_t{v.minor} << 32 | uint64_t{v.build} << 16 | v.revision;
}

// What the program or test set; a module absent from a map has its defaults.
struct ModuleSettings {
  // Guards all four maps; every reader and writer below holds it while touching them.
  std::mutex lock;
  std::map<uintptr_t, std::u16string> paths;
  // Once a module has an entry here, it replaces that module's defaults entirely.
  std::map<uintptr_t, NameTable> names;
  // Points into version_blocks. A module absent here has no version resource.
  std::map<uintptr_t, const VersionBlock*> versions;
  // One block per version ever set, never freed: a loaded resource stays valid for the process's
  // life, as a mapped image's does.
  std::map<uint64_t, std::unique_ptr<const VersionBlock>> version_blocks;
};

ModuleSettings& module_settings() {
  static ModuleSettings instance;
  return instance;
}

std::u16string path_of(const LoadedModule& module) {
  ModuleSettings& s = module_settings();
  {
    std::lock_guard guard(s.lock);
    const auto it = s.paths.find(module.base);
    if (it != s.paths.end()) return it->second;
  }
  return default_path(module);
}

std::u16string_view file_component(std::u16string_view path) {
  const size_t separator = path.find_last_of(u"\\/");
  return separator == std::u16string_view::npos ? path : path.substr(separator + 1);
}

// The name GetModuleHandleW compares: ".dll" appended without an extension, a trailing dot
// (meaning "no extension") dropped.
std::u16string lookup_name(std::u16string name) {
  // "ntdll." becomes "ntdll" and "ntdll" becomes "ntdll.dll". Only the last component is tested
  // for a dot, so "C:\a.b\x" gains ".dll". An empty name becomes ".dll", which matches no module.
  if (!name.empty() && name.back() == u'.') {
    name.pop_back();
  } else if (file_component(name).find(u'.') == std::u16string_view::npos) {
    name += u".dll";
  }
  return name;
}

struct Mapping {
  uintptr_t start;
  uintptr_t end;
  DWORD protect;
  bool file_backed;
};

std::vector<Mapping> process_mappings() {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    // Reads range, permissions, offset, device and inode; the path column is ignored. A nonzero
    // inode marks a file-backed mapping. Lines without a dash or with short permissions are
    // skipped.
    fields >> range >> perms >> offset >> device >> inode;
    const size_t dash = range.find('-');
    if (dash == std::string::npos || perms.size() < 3) continue;
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    mappings.push_back({start, end, protect_of(perms[0] == 'r', perms[1] == 'w', perms[2] == 'x'), inode != 0});
  }
  return mappings;
}

// Memory that no module holds: a mapping is one committed region from its start; a gap is free
// up to the next mapping.
MEMORY_BASIC_INFORMATION describe_other(uintptr_t address) {
  // For an address inside a mapping, AllocationBase is the mapping's start and the region runs
  // from the address's page to the mapping's end. For 0x10 below a first mapping at 0x400000, the
  // result is a free region at 0 of size 0x400000.
  MEMORY_BASIC_INFORMATION info{};
  const uintptr_t page = page_down(address);
  info.BaseAddress = reinterpret_cast<PVOID>(page);
  uintptr_t free_end = user_address_limit;
  for (const Mapping& mapping : process_mappings()) {
    if (address >= mapping.start && address < mapping.end) {
      info.AllocationBase = reinterpret_cast<PVOID>(mapping.start);
      info.AllocationProtect = mapping.protect;
      info.RegionSize = mapping.end - page;
      info.State = MEM_COMMIT;
      info.Protect = mapping.protect;
      info.Type = mapping.file_backed ? MEM_MAPPED : MEM_PRIVATE;
      return info;
    }
    // Keeps the lowest mapping start above the address as the end of the free gap; without one,
    // the gap runs to user_address_limit.
    if (mapping.start > address) free_end = std::min(free_end, mapping.start);
  }
  info.RegionSize = free_end - page;
  info.State = MEM_FREE;
  info.Protect = PAGE_NOACCESS;
  return info;
}

}  // namespace

extern "C" {

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  const std::vector<LoadedModule> modules = loaded_modules();
  if (moduleName == nullptr) return reinterpret_cast<HMODULE>(modules.front().base);
  const std::u16string wanted = lookup_name(moduleName);
  // A name with a separator is compared against the whole path; otherwise only the file component
  // is compared. Modules are tried in loader order and the first match wins.
  const bool full_path = wanted.find_first_of(u"\\/") != std::u16string::npos;
  for (const LoadedModule& module : modules) {
    const std::u16string path = path_of(module);
    if (platform::equal_nocase(full_path ? std::u16string_view(path) : file_component(path), wanted)) {
      return reinterpret_cast<HMODULE>(module.base);
    }
  }
  // The last error is set only on failure; success leaves it alone.
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
  // A null buffer is allowed with size 0. That call then returns 0 with ERROR_INSUFFICIENT_BUFFER,
  // since nothing fits.
  if (fileName == nullptr && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::vector<LoadedModule> modules = loaded_modules();
  const LoadedModule* found = module_by_handle(modules, module);
  if (found == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  const std::u16string path = path_of(*found);
  // The path fits only with room for its terminator, and the count returned excludes it. Otherwise
  // it is cut to size - 1 characters plus a terminator and size is returned. A 30-character path
  // with size 5 gives "C:\P" and 5.
  if (path.size() < size) {
    std::copy(path.begin(), path.end(), fileName);
    fileName[path.size()] = u'\0';
    return static_cast<DWORD>(path.size());
  }
  if (size > 0) {
    std::copy_n(path.begin(), size - 1, fileName);
    fileName[size - 1] = u'\0';
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  const std::vector<LoadedModule> modules = loaded_modules();
  const LoadedModule* found = module_by_handle(modules, module);
  if (found == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // A "name" below 0x10000 is an ordinal; no module here exports by ordinal.
  if (reinterpret_cast<uintptr_t>(procName) >= 0x10000) {
    ModuleSettings& s = module_settings();
    std::lock_guard guard(s.lock);
    const auto edited = s.names.find(found->base);
    // Defaults are rebuilt on each call and used only when the module has no edited table.
    const NameTable defaults = default_names(found->base);
    const NameTable& table = edited != s.names.end() ? edited->second : defaults;
    const auto it = table.find(std::string_view(procName));
    if (it != table.end()) return it->second;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length) {
  // The buffer check comes before the address check, so a short buffer reports ERROR_BAD_LENGTH
  // for any address.
  if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  const auto where = reinterpret_cast<uintptr_t>(address);
  if (where >= user_address_limit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::vector<LoadedModule> modules = loaded_modules();
  const LoadedModule* module = module_at(modules, where);
  if (module == nullptr) {
    *buffer = describe_other(where);
    return sizeof(MEMORY_BASIC_INFORMATION);
  }
  // module_at found the module through one of its segments, so this search finds that segment.
  const auto segment = std::find_if(module->segments.begin(), module->segments.end(),
                                    [where](const Segment& s) { return where >= s.start && where < s.end; });
  MEMORY_BASIC_INFORMATION info{};
  info.BaseAddress = reinterpret_cast<PVOID>(page_down(where));
  info.AllocationBase = reinterpret_cast<PVOID>(module->base);
  // Windows maps every image with this protection and narrows it per section.
  info.AllocationProtect = PAGE_EXECUTE_WRITECOPY;
  // The region stops at this segment's end, even when the next segment starts right there.
  info.RegionSize = segment->end - page_down(where);
  info.State = MEM_COMMIT;
  info.Protect = segment->protect;
  info.Type = MEM_IMAGE;
  *buffer = info;
  return sizeof(MEMORY_BASIC_INFORMATION);
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  const std::vector<LoadedModule> modules = loaded_modules();
  const LoadedModule* found = module_by_handle(modules, module);
  if (found == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ModuleSettings& s = module_settings();
  std::lock_guard guard(s.lock);
  const auto version = s.versions.find(found->base);
  // Type and name are compared as integer resource ids. A module with no version set fails on the
  // type, as a missing type would.
  if (type != RT_VERSION || version == s.versions.end()) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (name != MAKEINTRESOURCEW(VS_VERSION_INFO)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // The handle is the block pointer itself.
  return reinterpret_cast<HRSRC>(const_cast<VersionBlock*>(version->second));
}

HGLOBAL LoadResource(HMODULE /*module*/, HRSRC resource) {
  ModuleSettings& s = module_settings();
  std::lock_guard guard(s.lock);
  // Accepts only a pointer to a block made by set_file_version; the module is ignored. Blocks are
  // never freed, so a handle stays loadable after reset_modules or after its version is removed.
  for (const auto& [key, block] : s.version_blocks) {
    if (reinterpret_cast<const VersionBlock*>(resource) == block.get()) {
      return const_cast<BYTE*>(block->bytes.data());
    }
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

LPVOID LockResource(HGLOBAL loaded) { return loaded; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  // Every known block has the same size: 40 bytes plus the fixed record.
  return LoadResource(module, resource) != nullptr ? static_cast<DWORD>(sizeof(VersionBlock::bytes)) : 0;
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
  // Only the root query "\" is answered.
  if (block == nullptr || sub_block == nullptr || buffer == nullptr || length == nullptr ||
      std::u16string_view(sub_block) != u"\\") {
    return FALSE;
  }
  const auto* bytes = static_cast<const BYTE*>(block);
  WORD value_length = 0;
  // Checks wValueLength at offset 2 and the key at offset 6, then returns the record at offset 40.
  // Any block laid out as VersionBlock passes.
  std::memcpy(&value_length, bytes + sizeof(WORD), sizeof(value_length));
  if (value_length != sizeof(VS_FIXEDFILEINFO) || std::memcmp(bytes + 3 * sizeof(WORD), VersionBlock::kKey.data(),
                                                              VersionBlock::kKey.size() * sizeof(char16_t)) != 0) {
    return FALSE;
  }
  *buffer = const_cast<BYTE*>(bytes + VersionBlock::kFixedOffset);
  *length = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}

__attribute__((noinline)) USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture, PVOID* backTrace,
                                                          PULONG backTraceHash) {
  if (backTrace == nullptr || framesToCapture == 0) return 0;
  // backtrace() may itself be wrapped (the sanitizers intercept it), so the caller's frame is found
  // by its return address rather than counted from the top.
  // Room above the caller's frame for this function's own and for a wrapper's or two.
  constexpr size_t wrapper_frames = 4;
  const size_t wanted =
      std::min<size_t>(size_t{framesToSkip} + framesToCapture + wrapper_frames, std::numeric_limits<USHORT>::max());
  std::vector<void*> frames(wanted);
  const size_t count = static_cast<size_t>(backtrace(frames.data(), static_cast<int>(frames.size())));
  // The address this function returns to in its caller. noinline keeps this frame real, so the
  // address appears in the backtrace as the caller's frame.
  void* const caller = __builtin_return_address(0);
  const size_t caller_index = static_cast<size_t>(
      std::find(frames.begin(), frames.begin() + static_cast<ptrdiff_t>(count), caller) - frames.begin());
  // Not finding the caller (caller_index == count) captures nothing, as does skipping past the end.
  const size_t first = caller_index + framesToSkip;
  const size_t captured = first < count ? std::min<size_t>(count - first, framesToCapture) : 0;
  ULONG hash = 0;
  for (size_t i = 0; i < captured; ++i) {
    backTrace[i] = frames[first + i];
    // The hash is the sum of the low 32 bits of the captured addresses, wrapping on overflow.
    hash += static_cast<ULONG>(reinterpret_cast<uintptr_t>(backTrace[i]));
  }
  // The hash is written even when nothing was captured, as 0.
  if (backTraceHash != nullptr) *backTraceHash = hash;
  return static_cast<USHORT>(captured);
}

}  // extern "C"

namespace um::control {

bool set_module_path(HMODULE module, std::u16string path) {
  const std::vector<LoadedModule> modules = loaded_modules();
  // Unlike the lookups, null is refused here, and so is an empty path.
  if (module == nullptr || path.empty() || module_by_handle(modules, module) == nullptr) return false;
  ModuleSettings& s = module_settings();
  std::lock_guard guard(s.lock);
  s.paths[reinterpret_cast<uintptr_t>(module)] = std::move(path);
  return true;
}

bool set_file_version(HMODULE module, std::optional<FileVersion> version) {
  const std::vector<LoadedModule> modules = loaded_modules();
  const LoadedModule* found = module_by_handle(modules, module);
  if (found == nullptr) return false;
  ModuleSettings& s = module_settings();
  std::lock_guard guard(s.lock);
  if (!version) {
    // Only the module's link is removed; the block stays in version_blocks.
    s.versions.erase(found->base);
    return true;
  }
  // Creates the block for a version the first time it is set and reuses it afterwards.
  std::unique_ptr<const VersionBlock>& block = s.version_blocks[version_key(*version)];
  if (!block) block = std::make_unique<const VersionBlock>(*version);
  s.versions[found->base] = block.get();
  return true;
}

// Fails only if the executable's handle is rejected or the path is empty.
bool set_executable_path(std::u16string path) { return set_module_path(GetModuleHandleW(nullptr), std::move(path)); }

bool set_proc_address(HMODULE module, std::string name, FARPROC routine) {
  const std::vector<LoadedModule> modules = loaded_modules();
  if (module == nullptr || module_by_handle(modules, module) == nullptr) return false;
  const auto base = reinterpret_cast<uintptr_t>(module);
  ModuleSettings& s = module_settings();
  std::lock_guard guard(s.lock);
  // The first edit copies the defaults, so a module's other default names remain. A null routine
  // erases the name; removing every name makes GetProcAddress fail for all of them.
  NameTable& table = s.names.try_emplace(base, default_names(base)).first->second;
  if (routine == nullptr) {
    table.erase(name);
  } else {
    table[std::move(name)] = routine;
  }
  return true;
}

// version_blocks is kept, so resource handles already given out still load.
void reset_modules() {
  ModuleSettings& s = module_settings();
  std::lock_guard guard(s.lock);
  s.paths.clear();
  s.names.clear();
  s.versions.clear();
}

}  // namespace um::control
