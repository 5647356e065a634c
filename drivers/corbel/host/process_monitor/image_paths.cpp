// The routes to a process's image file and its names (image_paths.h).
//
// Kernel mode, PASSIVE_LEVEL with kernel APCs enabled.

#include "image_paths.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "common/memory.h"
#include "proc_mon_base.h"

namespace {

// Counted strings and the temporary answers they are copied from. Non-paged: a string becomes a
// piece of a record that readers take at DISPATCH_LEVEL, and the answers are as short-lived.
const VarAlloc kStringAlloc = {kVarAllocDefaultNonPaged, km::pool_tag("tpQR"), NormalPoolPriority, 0};

// The unknown-size protocol of the process queries: the first buffer holds the name of any image
// under MAX_PATH characters with its header, and without a size from the system the buffer doubles
// up to a size no name reaches.
constexpr ULONG kFirstQuerySize = 528;
constexpr ULONG kLargestGuessedQuerySize = 1024 * 1024;

// How much of the PEB and of the process parameters is read: up to ProcessParameters, and up to
// the end of CommandLine.
constexpr SIZE_T kPebReadSize = offsetof(PEB, ProcessParameters) + sizeof(PVOID);
constexpr SIZE_T kParametersReadSize = offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) + sizeof(UNICODE_STRING);
static_assert(kPebReadSize == 40 && kParametersReadSize == 128);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName) ==
                  static_cast<ULONG>(ProcessParameter::ImagePathName) &&
              offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine) == static_cast<ULONG>(ProcessParameter::CommandLine));

// Parameters whose strings hold addresses; without it their Buffer fields are offsets from the
// parameters, as a process that has not started running leaves them.
constexpr ULONG kParametersNormalized = 0x1;

// A string of `length` bytes rounded down to whole characters, with its zero character in place,
// for the caller to fill: STATUS_INVALID_PARAMETER above kProcMonStringMaxLength.
NTSTATUS allocate_string(SIZE_T length, PUNICODE_STRING* string) {
  if (length > kProcMonStringMaxLength) return STATUS_INVALID_PARAMETER;
  length &= ~SIZE_T{1};
  PVOID block;
  NTSTATUS status = mem_alloc_n(&kStringAlloc, sizeof(UNICODE_STRING) + length + sizeof(WCHAR), &block);
  if (!NT_SUCCESS(status)) return status;
  auto* result = static_cast<PUNICODE_STRING>(block);
  result->Buffer = reinterpret_cast<PWCH>(result + 1);
  result->Length = static_cast<USHORT>(length);
  result->MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
  result->Buffer[length / sizeof(WCHAR)] = 0;
  *string = result;
  return STATUS_SUCCESS;
}

// A copy of a name the system answered, or no string for an empty one.
NTSTATUS copy_name(const UNICODE_STRING& name, PUNICODE_STRING* string) {
  *string = nullptr;
  if (name.Length < sizeof(WCHAR)) return STATUS_SUCCESS;
  return ProcMonString_Create(name.Buffer, name.Length, string);
}

// ObQueryNameString of the file: asked with room for the header alone first, so the second call
// gets the size the name needs.
NTSTATUS file_object_name(PFILE_OBJECT file, PUNICODE_STRING* string) {
  OBJECT_NAME_INFORMATION header;
  ULONG needed = 0;
  NTSTATUS status = ObQueryNameString(file, &header, sizeof(header), &needed);
  if (NT_SUCCESS(status)) {
    *string = nullptr;
    return STATUS_SUCCESS;
  }
  if (status != STATUS_INFO_LENGTH_MISMATCH && status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) {
    return status;
  }
  if (needed <= sizeof(OBJECT_NAME_INFORMATION)) return STATUS_UNSUCCESSFUL;
  PVOID answer;
  status = mem_alloc_n(&kStringAlloc, needed, &answer);
  if (!NT_SUCCESS(status)) return status;
  status = ObQueryNameString(file, static_cast<POBJECT_NAME_INFORMATION>(answer), needed, &needed);
  if (NT_SUCCESS(status)) status = copy_name(static_cast<POBJECT_NAME_INFORMATION>(answer)->Name, string);
  mem_free_n(&kStringAlloc, answer);
  return status;
}

// IoQueryFileDosDeviceName of the file, where the system has it.
NTSTATUS file_dos_name(PFILE_OBJECT file, PUNICODE_STRING* string) {
  if (gProcMonBase.query_file_dos_device_name == nullptr) return STATUS_NOT_IMPLEMENTED;
  POBJECT_NAME_INFORMATION answer = nullptr;
  NTSTATUS status = gProcMonBase.query_file_dos_device_name(file, &answer);
  if (!NT_SUCCESS(status)) return status;
  status = copy_name(answer->Name, string);
  ExFreePool(answer);
  return status;
}

// The size of the next query after a short buffer of `size` bytes, or false to give up: the
// reported size when it is larger, else (none reported) twice the buffer up to the largest guess.
bool next_query_size(ULONG reported, ULONG size, ULONG* next) {
  if (reported != 0) {
    *next = reported;
    return reported > size;
  }
  if (size >= kLargestGuessedQuerySize) return false;
  *next = std::min(size * 2, kLargestGuessedQuerySize);
  return true;
}

// The string `parameter` of the parameters of the process the thread is in (or attached to). Every
// read of its memory is guarded: the PEB, the parameters and the string each must lie in its user
// memory, or the read fails with the fault's status and nothing is made.
NTSTATUS read_parameter_string(const UCHAR* peb, ProcessParameter parameter, PUNICODE_STRING* string) {
  UCHAR peb_start[kPebReadSize];
  NTSTATUS status = KmCopyFromUser(peb_start, peb, sizeof(peb_start), alignof(PEB));
  if (!NT_SUCCESS(status)) return status;
  ULONG_PTR parameters;
  std::memcpy(&parameters, peb_start + offsetof(PEB, ProcessParameters), sizeof(parameters));

  UCHAR parameters_start[kParametersReadSize];
  status = KmCopyFromUser(parameters_start, reinterpret_cast<const VOID*>(parameters), sizeof(parameters_start),
                          alignof(RTL_USER_PROCESS_PARAMETERS));
  if (!NT_SUCCESS(status)) return status;
  ULONG flags;
  std::memcpy(&flags, parameters_start + offsetof(RTL_USER_PROCESS_PARAMETERS, Flags), sizeof(flags));
  UNICODE_STRING text;
  std::memcpy(&text, parameters_start + static_cast<ULONG>(parameter), sizeof(text));

  *string = nullptr;
  if (text.Length < sizeof(WCHAR)) return STATUS_SUCCESS;
  // Unsigned arithmetic: an offset that wraps lands outside user memory and fails the check.
  ULONG_PTR characters = reinterpret_cast<ULONG_PTR>(text.Buffer);
  if ((flags & kParametersNormalized) == 0) characters += parameters;

  PUNICODE_STRING copy;
  status = allocate_string(text.Length, &copy);
  if (!NT_SUCCESS(status)) return status;
  status = KmCopyFromUser(copy->Buffer, reinterpret_cast<const VOID*>(characters), copy->Length, sizeof(WCHAR));
  if (!NT_SUCCESS(status)) {
    ProcMonString_Free(copy);
    return status;
  }
  *string = copy;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ProcMonString_Create(const WCHAR* characters, SIZE_T length, PUNICODE_STRING* string) {
  PUNICODE_STRING result;
  NTSTATUS status = allocate_string(length, &result);
  if (!NT_SUCCESS(status)) return status;
  if (result->Length != 0) RtlCopyMemory(result->Buffer, characters, result->Length);
  *string = result;
  return STATUS_SUCCESS;
}

NTSTATUS ProcMonString_Upcase(PCUNICODE_STRING source, PUNICODE_STRING* string) {
  PUNICODE_STRING result;
  NTSTATUS status = allocate_string(source->Length, &result);
  if (!NT_SUCCESS(status)) return status;
  status = RtlUpcaseUnicodeString(result, source, FALSE);
  if (!NT_SUCCESS(status)) {
    ProcMonString_Free(result);
    return status;
  }
  *string = result;
  return STATUS_SUCCESS;
}

VOID ProcMonString_Free(PUNICODE_STRING string) {
  if (string != nullptr) mem_free_n(&kStringAlloc, string);
}

NTSTATUS ProcMon_CreationImageName(PCUNICODE_STRING name, PUNICODE_STRING* string) {
  UNICODE_STRING unc_prefix;
  UNICODE_STRING dos_prefix;
  RtlInitUnicodeString(&unc_prefix, u"\\??\\UNC\\");
  RtlInitUnicodeString(&dos_prefix, u"\\??\\");
  if (name == nullptr || (name->Length != 0 && name->Buffer == nullptr)) return STATUS_INVALID_PARAMETER;
  if (RtlPrefixUnicodeString(&unc_prefix, name, TRUE)) {
    // The share's server follows two backslashes, as a user writes it.
    const USHORT rest = name->Length - unc_prefix.Length;
    PUNICODE_STRING result;
    NTSTATUS status = allocate_string(2 * sizeof(WCHAR) + rest, &result);
    if (!NT_SUCCESS(status)) return status;
    result->Buffer[0] = u'\\';
    result->Buffer[1] = u'\\';
    RtlCopyMemory(result->Buffer + 2, name->Buffer + unc_prefix.Length / sizeof(WCHAR),
                  result->Length - 2 * sizeof(WCHAR));
    *string = result;
    return STATUS_SUCCESS;
  }
  const USHORT skipped = RtlPrefixUnicodeString(&dos_prefix, name, TRUE) ? dos_prefix.Length : 0;
  const UNICODE_STRING rest = {static_cast<USHORT>(name->Length - skipped), 0, name->Buffer + skipped / sizeof(WCHAR)};
  return copy_name(rest, string);
}

NTSTATUS ProcMon_ProcessParameterString(PEPROCESS process, HANDLE process_handle, ProcessParameter parameter,
                                        PUNICODE_STRING* string) {
  PROCESS_BASIC_INFORMATION basic;
  NTSTATUS status = ZwQueryInformationProcess(process_handle, ProcessBasicInformation, &basic, sizeof(basic), nullptr);
  if (!NT_SUCCESS(status)) return status;
  if (basic.PebBaseAddress == nullptr) return STATUS_INVALID_PARAMETER;
  const bool attach = process != PsGetCurrentProcess();
  KAPC_STATE apc_state;
  if (attach) KeStackAttachProcess(process, &apc_state);
  status = read_parameter_string(reinterpret_cast<const UCHAR*>(basic.PebBaseAddress), parameter, string);
  if (attach) KeUnstackDetachProcess(&apc_state);
  return status;
}

NTSTATUS ProcMon_ReferenceProcessFile(PEPROCESS process, PFILE_OBJECT* file) {
  if (gProcMonBase.reference_process_file_pointer == nullptr) return STATUS_NOT_IMPLEMENTED;
  PVOID object = nullptr;
  NTSTATUS status = gProcMonBase.reference_process_file_pointer(process, &object);
  if (NT_SUCCESS(status)) *file = static_cast<PFILE_OBJECT>(object);
  return status;
}

NTSTATUS ProcMon_ImageFileName(PFILE_OBJECT file, HANDLE process_handle, PUNICODE_STRING* string) {
  if (file != nullptr && NT_SUCCESS(file_object_name(file, string))) return STATUS_SUCCESS;
  return ProcMon_QueryProcessImageName(process_handle, ProcessImageFileName, string);
}

NTSTATUS ProcMon_DosImageName(PEPROCESS process, PACCESS_TOKEN token, HANDLE process_handle, PFILE_OBJECT file,
                              PCUNICODE_STRING image_path, PUNICODE_STRING* string) {
  if (file != nullptr && NT_SUCCESS(file_dos_name(file, string))) return STATUS_SUCCESS;
  NTSTATUS status = ProcMon_QueryProcessImageName(process_handle, ProcessImageFileNameWin32, string);
  // A file object that could not name itself would answer the same again.
  if (NT_SUCCESS(status) || file != nullptr || image_path == nullptr || image_path->Length == 0) return status;
  PFILE_OBJECT opened;
  status = ProcMon_OpenFileAsProcess(process, token, image_path, &opened);
  if (!NT_SUCCESS(status)) return status;
  status = file_dos_name(opened, string);
  ObDereferenceObject(opened);
  return status;
}

NTSTATUS ProcMon_OpenFileAsProcess(PEPROCESS process, PACCESS_TOKEN token, PCUNICODE_STRING path, PFILE_OBJECT* file) {
  const PETHREAD thread = PsGetCurrentThread();
  const bool impersonate = process != PsGetCurrentProcess();
  PACCESS_TOKEN saved = nullptr;
  BOOLEAN saved_copy_on_open = FALSE;
  BOOLEAN saved_effective_only = FALSE;
  SECURITY_IMPERSONATION_LEVEL saved_level = SecurityAnonymous;
  if (impersonate) {
    saved = PsReferenceImpersonationToken(thread, &saved_copy_on_open, &saved_effective_only, &saved_level);
    const NTSTATUS impersonated = PsImpersonateClient(thread, token, FALSE, FALSE, SecurityImpersonation);
    if (!NT_SUCCESS(impersonated)) LOG_FAILED("PsImpersonateClient(Process)", impersonated);
  }

  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(path), OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                             nullptr, nullptr);
  IO_STATUS_BLOCK io_status;
  HANDLE handle;
  NTSTATUS status = ZwCreateFile(&handle, FILE_EXECUTE | SYNCHRONIZE, &attributes, &io_status, nullptr, 0,
                                 FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (NT_SUCCESS(status)) {
    PVOID object;
    status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (NT_SUCCESS(status)) *file = static_cast<PFILE_OBJECT>(object);
    ZwClose(handle);
  }

  if (impersonate) {
    if (saved != nullptr) {
      const NTSTATUS reverted =
          PsImpersonateClient(thread, saved, saved_copy_on_open, saved_effective_only, saved_level);
      if (!NT_SUCCESS(reverted)) LOG_FAILED("PsImpersonateClient(Revert)", reverted);
      PsDereferenceImpersonationToken(saved);
    } else {
      PsRevertToSelf();
    }
  }
  return status;
}

NTSTATUS ProcMon_QueryProcessImageName(HANDLE process_handle, PROCESSINFOCLASS information_class,
                                       PUNICODE_STRING* string) {
  ULONG size = kFirstQuerySize;
  for (;;) {
    PVOID answer;
    NTSTATUS status = mem_alloc_n(&kStringAlloc, size, &answer);
    if (!NT_SUCCESS(status)) return status;
    ULONG reported = 0;
    status = ZwQueryInformationProcess(process_handle, information_class, answer, size, &reported);
    if (NT_SUCCESS(status)) status = copy_name(*static_cast<PUNICODE_STRING>(answer), string);
    mem_free_n(&kStringAlloc, answer);
    if (status != STATUS_INFO_LENGTH_MISMATCH || !next_query_size(reported, size, &size)) return status;
  }
}
