// Loaded kernel modules and their exports.
//
// Kernel mode, PASSIVE_LEVEL. The module list comes from the system; the images it names are the
// system's own, but their export tables are still read only within the image's size, so a
// damaged image gives an error rather than a read out of bounds.

#include "support/kernel_modules.h"

#include "common/memory.h"
#include "common/utils.h"
#include "km/status.h"

namespace {

// "tbap": the paged blocks of module-list snapshots.
const VarAlloc snapshot_alloc = {PagedPool, km::pool_tag("tbap"), NormalPoolPriority, 0};

// The first block's size: the count alone, so the first answer says how much the list needs.
constexpr ULONG kFirstSnapshotSize = 8;
constexpr SIZE_T kModulesOffset = offsetof(RTL_PROCESS_MODULES, Modules);

CHAR upper_ascii(CHAR c) { return c >= 'a' && c <= 'z' ? static_cast<CHAR>(c - ('a' - 'A')) : c; }

// Compares a zero-terminated name with at most `limit` characters of `text`, which must end with
// a zero within them to be equal.
bool equal_nocase_a(PCSTR text, SIZE_T limit, PCSTR name) {
  for (SIZE_T i = 0; i < limit; ++i) {
    if (upper_ascii(text[i]) != upper_ascii(name[i])) return false;
    if (name[i] == '\0') return true;
  }
  return false;
}

bool names_kernel(PCSTR name) {
  for (PCSTR kernel_name : {"NT", "NTOSKRNL", "NTOSKRNL.EXE"}) {
    if (equal_nocase_a(kernel_name, SIZE_T(-1), name)) return true;
  }
  return false;
}

// Whether [offset, offset + length) lies within an image of `image_size` bytes.
bool in_image(ULONG64 offset, ULONG64 length, ULONG image_size) {
  return offset <= image_size && length <= image_size - offset;
}

}  // namespace

NTSTATUS QuerySystemModules(PRTL_PROCESS_MODULES* snapshot) {
  if (snapshot == nullptr) return STATUS_INVALID_PARAMETER;
  *snapshot = nullptr;
  ULONG size = kFirstSnapshotSize;
  PVOID block;
  NTSTATUS status = mem_alloc_n(&snapshot_alloc, size, &block);
  if (!NT_SUCCESS(status)) return status;
  ULONG returned = 0;
  for (;;) {
    status = ZwQuerySystemInformation(SystemModuleInformation, block, size, &returned);
    // A list that grew since the last answer asks for more again; one that asks for no more than
    // the block holds will not be satisfied by trying again.
    if (status != STATUS_INFO_LENGTH_MISMATCH || returned <= size) break;
    mem_free_n(&snapshot_alloc, block);
    size = returned;
    status = mem_alloc_n(&snapshot_alloc, size, &block);
    if (!NT_SUCCESS(status)) return status;
  }
  if (NT_SUCCESS(status)) {
    auto* modules = static_cast<PRTL_PROCESS_MODULES>(block);
    const bool whole = returned >= kModulesOffset && returned <= size &&
                       (returned - kModulesOffset) / sizeof(RTL_PROCESS_MODULE_INFORMATION) >= modules->NumberOfModules;
    if (whole) {
      *snapshot = modules;
      return STATUS_SUCCESS;
    }
    status = STATUS_UNSUCCESSFUL;
  }
  mem_free_n(&snapshot_alloc, block);
  return status;
}

VOID FreeSystemModules(PRTL_PROCESS_MODULES snapshot) {
  if (snapshot != nullptr) mem_free_n(&snapshot_alloc, snapshot);
}

BOOLEAN KernelModuleMatchByFileName(const RTL_PROCESS_MODULE_INFORMATION* module, const void* match_data) {
  const SIZE_T offset = module->OffsetToFileName;
  if (offset >= sizeof module->FullPathName) return FALSE;
  auto* path = reinterpret_cast<PCSTR>(module->FullPathName);
  return equal_nocase_a(path + offset, sizeof module->FullPathName - offset, static_cast<PCSTR>(match_data));
}

BOOLEAN KernelModuleMatchByAddress(const RTL_PROCESS_MODULE_INFORMATION* module, const void* match_data) {
  const auto address = reinterpret_cast<ULONG_PTR>(match_data);
  const auto base = reinterpret_cast<ULONG_PTR>(module->ImageBase);
  return address >= base && address - base < module->ImageSize;
}

NTSTATUS FindKernelModule(KernelModuleMatch match, const void* match_data, PRTL_PROCESS_MODULES* holder,
                          PRTL_PROCESS_MODULE_INFORMATION* module) {
  if (match == nullptr || holder == nullptr || module == nullptr) return STATUS_INVALID_PARAMETER;
  *holder = nullptr;
  *module = nullptr;
  PRTL_PROCESS_MODULES snapshot;
  NTSTATUS status = QuerySystemModules(&snapshot);
  if (!NT_SUCCESS(status)) return status;
  for (ULONG i = 0; i < snapshot->NumberOfModules; ++i) {
    if (match(&snapshot->Modules[i], match_data)) {
      *holder = snapshot;
      *module = &snapshot->Modules[i];
      return STATUS_SUCCESS;
    }
  }
  FreeSystemModules(snapshot);
  return STATUS_NOT_FOUND;
}

NTSTATUS KeQueryKernelModuleHandle(PCSTR module_file_name, PVOID* image_base) {
  if (module_file_name == nullptr || image_base == nullptr) return STATUS_INVALID_PARAMETER;
  *image_base = nullptr;
  PRTL_PROCESS_MODULES holder;
  PRTL_PROCESS_MODULE_INFORMATION module;
  NTSTATUS status;
  if (names_kernel(module_file_name)) {
    // The kernel's file name differs between systems; the module that holds one of its routines
    // is the kernel whatever it is called.
    PVOID kernel_routine = GetSystemRoutineByName(u"PsGetVersion");
    if (kernel_routine == nullptr) return STATUS_INVALID_PARAMETER;
    status = FindKernelModule(KernelModuleMatchByAddress, kernel_routine, &holder, &module);
  } else {
    status = FindKernelModule(KernelModuleMatchByFileName, module_file_name, &holder, &module);
  }
  if (!NT_SUCCESS(status)) return status;
  *image_base = module->ImageBase;
  FreeSystemModules(holder);
  return STATUS_SUCCESS;
}

NTSTATUS GetPeHeaders(PVOID image_base, PIMAGE_FILE_HEADER* file_header, PIMAGE_OPTIONAL_HEADER64* optional_header,
                      PIMAGE_SECTION_HEADER* first_section) {
  if (image_base == nullptr) return STATUS_INVALID_PARAMETER;
  auto* image = static_cast<UCHAR*>(image_base);
  auto* dos = reinterpret_cast<PIMAGE_DOS_HEADER>(image);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < static_cast<LONG>(sizeof(IMAGE_DOS_HEADER))) {
    return STATUS_UNSUCCESSFUL;
  }
  auto* nt = reinterpret_cast<PIMAGE_NT_HEADERS64>(image + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return STATUS_UNSUCCESSFUL;
  }
  // The section headers follow an optional header of the standard size, whatever the file header
  // says it is.
  if (file_header != nullptr) *file_header = &nt->FileHeader;
  if (optional_header != nullptr) *optional_header = &nt->OptionalHeader;
  if (first_section != nullptr) *first_section = reinterpret_cast<PIMAGE_SECTION_HEADER>(nt + 1);
  return STATUS_SUCCESS;
}

NTSTATUS MmGetKernelModuleRoutineAddress(PVOID image_base, PCSTR routine_name, PVOID* address) {
  if (address == nullptr) return STATUS_INVALID_PARAMETER;
  *address = nullptr;
  if (image_base == nullptr || routine_name == nullptr) return STATUS_INVALID_PARAMETER;
  PIMAGE_OPTIONAL_HEADER64 optional_header;
  NTSTATUS status = GetPeHeaders(image_base, nullptr, &optional_header, nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (optional_header->NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) return STATUS_NOT_FOUND;
  const IMAGE_DATA_DIRECTORY& directory = optional_header->DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (directory.VirtualAddress == 0) return STATUS_NOT_FOUND;
  const ULONG image_size = optional_header->SizeOfImage;
  auto* image = static_cast<UCHAR*>(image_base);
  if (!in_image(directory.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY), image_size)) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  auto* exports = reinterpret_cast<PIMAGE_EXPORT_DIRECTORY>(image + directory.VirtualAddress);
  if (!in_image(exports->AddressOfFunctions, ULONG64{exports->NumberOfFunctions} * sizeof(ULONG), image_size) ||
      !in_image(exports->AddressOfNames, ULONG64{exports->NumberOfNames} * sizeof(ULONG), image_size) ||
      !in_image(exports->AddressOfNameOrdinals, ULONG64{exports->NumberOfNames} * sizeof(USHORT), image_size)) {
    return STATUS_INVALID_IMAGE_FORMAT;
  }
  auto* functions = reinterpret_cast<const ULONG*>(image + exports->AddressOfFunctions);
  auto* names = reinterpret_cast<const ULONG*>(image + exports->AddressOfNames);
  auto* ordinals = reinterpret_cast<const USHORT*>(image + exports->AddressOfNameOrdinals);
  for (ULONG function = 0; function < exports->NumberOfFunctions; ++function) {
    if (functions[function] == 0) continue;
    for (ULONG name = 0; name < exports->NumberOfNames; ++name) {
      if (ordinals[name] != function || names[name] >= image_size) continue;
      if (!equal_nocase_a(reinterpret_cast<PCSTR>(image + names[name]), image_size - names[name], routine_name)) {
        continue;
      }
      if (functions[function] >= image_size) return STATUS_INVALID_IMAGE_FORMAT;
      *address = image + functions[function];
      return STATUS_SUCCESS;
    }
  }
  return STATUS_NOT_FOUND;
}
