// The names of files: the forms a name may take (DOS paths, the DOS device forms, the native
// names of volumes and shares), the names a file object keeps, and the routines that report them.
//
// Volumes: drive C: is \Device\HarddiskVolume1, D: HarddiskVolume2 and so on to Z:
// (HarddiskVolume24); drives A: and B: have no volume here. Shares are reached through
// \Device\Mup, as Windows's multiple UNC provider names them.

#include <cstring>

#include "base/text.h"
#include "file_object.h"
#include "kernel/routine_failure.h"
#include "kernel/zw_routine.h"
#include "km/control/routine_failures.h"
#include "km/pool.h"
#include "km/status.h"
#include "km/system.h"

namespace {

constexpr std::u16string_view kVolumePrefix = u"\\Device\\HarddiskVolume";
constexpr std::u16string_view kSharePrefix = u"\\Device\\Mup\\";
constexpr char16_t kFirstVolumeDrive = u'C';
constexpr int kVolumeCount = 24;  // C: to Z:

POBJECT_TYPE file_type_pointer = &km::file_object_type;

bool consume_nocase(std::u16string_view& text, std::u16string_view prefix) {
  if (text.size() < prefix.size() || !platform::equal_nocase(text.substr(0, prefix.size()), prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A share's path after its "\\" or "UNC\": the server and the share must both be there.
std::optional<km::FileNames> share_names(std::u16string_view path) {
  const size_t server_end = path.find(u'\\');
  if (server_end == 0 || server_end == std::u16string_view::npos) return std::nullopt;
  const std::u16string_view share = path.substr(server_end + 1);
  if (share.empty() || share.front() == u'\\') return std::nullopt;
  km::FileNames names;
  names.native = std::u16string(kSharePrefix) + std::u16string(path);
  names.device_length = kSharePrefix.size() - 1;  // FileName keeps the backslash before the server
  names.dos = u"\\\\" + std::u16string(path);
  return names;
}

// A drive's path: the letter, a colon, then a path from the drive's root.
std::optional<km::FileNames> drive_names(std::u16string_view path) {
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return std::nullopt;
  const char16_t drive = platform::fold_case(path[0]);
  if (drive < kFirstVolumeDrive || drive > u'Z') return std::nullopt;
  km::FileNames names;
  names.native = std::u16string(kVolumePrefix) + platform::to_utf16(std::to_string(drive - kFirstVolumeDrive + 1));
  names.device_length = names.native.size();
  names.native += path.substr(2);
  names.dos = std::u16string(1, drive) + std::u16string(path.substr(1));
  return names;
}

// "\Device\HarddiskVolumeN\..." to the drive's path.
std::optional<km::FileNames> volume_names(std::u16string_view rest) {
  size_t digits = 0;
  int volume = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= u'0' && rest[digits] <= u'9') {
    volume = volume * 10 + (rest[digits] - u'0');
    ++digits;
  }
  if (digits == 0 || rest[0] == u'0' || volume > kVolumeCount || digits == rest.size() || rest[digits] != u'\\') {
    return std::nullopt;
  }
  std::u16string dos(1, static_cast<char16_t>(kFirstVolumeDrive + volume - 1));
  dos += u':';
  dos += rest.substr(digits);
  return drive_names(dos);
}

// An OBJECT_NAME_INFORMATION holding `name`, into the caller's buffer by the size protocol.
NTSTATUS answer_name(std::u16string_view name, POBJECT_NAME_INFORMATION information, ULONG length,
                     PULONG return_length) {
  const size_t text_bytes = name.empty() ? 0 : (name.size() + 1) * sizeof(WCHAR);
  if (text_bytes > 0xFFFF) return STATUS_NAME_TOO_LONG;  // a native name longer than the name opened
  const ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + text_bytes);
  if (return_length != nullptr) *return_length = needed;
  if (length < sizeof(OBJECT_NAME_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  if (information == nullptr) return STATUS_INVALID_PARAMETER;
  if (length < needed) return STATUS_BUFFER_OVERFLOW;
  OBJECT_NAME_INFORMATION answer{};
  if (!name.empty()) {
    auto* text = reinterpret_cast<PWCH>(information + 1);
    std::memcpy(text, name.data(), name.size() * sizeof(WCHAR));
    text[name.size()] = u'\0';
    answer.Name = {static_cast<USHORT>(name.size() * sizeof(WCHAR)), static_cast<USHORT>(text_bytes), text};
  }
  std::memcpy(information, &answer, sizeof answer);
  return STATUS_SUCCESS;
}

// IoQueryFileDosDeviceName: found by name only, as systems before 6 lack it.
NTSTATUS query_file_dos_device_name(PFILE_OBJECT file_object, POBJECT_NAME_INFORMATION* information) {
  km::require_passive_level("IoQueryFileDosDeviceName");
  if (file_object == nullptr || information == nullptr) return STATUS_INVALID_PARAMETER;
  *information = nullptr;
  const NTSTATUS failure = km::routine_failure("IoQueryFileDosDeviceName");
  if (failure != STATUS_SUCCESS) return failure;
  const std::u16string& name = static_cast<km::FileObject*>(file_object)->names.dos;
  if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  const size_t text_bytes = (name.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<POBJECT_NAME_INFORMATION>(
      ExAllocatePoolWithTag(PagedPool, sizeof(OBJECT_NAME_INFORMATION) + text_bytes, km::pool_tag("IoDn")));
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const NTSTATUS status =
      answer_name(name, block, static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) + text_bytes), nullptr);
  if (!NT_SUCCESS(status)) {
    ExFreePool(block);
    return status;
  }
  *information = block;
  return STATUS_SUCCESS;
}

}  // namespace

namespace km {

FileObject::FileObject(std::unique_ptr<FileTarget> target_, FileNames names_, std::shared_ptr<const void> identity_)
    : FILE_OBJECT{}, target(std::move(target_)), names(std::move(names_)), identity(std::move(identity_)) {
  Type = 5;  // IO_TYPE_FILE
  Size = sizeof(FILE_OBJECT);
  FsContext = const_cast<void*>(identity.get());
  const std::u16string_view below_device = std::u16string_view(names.native).substr(names.device_length);
  FileName.Length = static_cast<USHORT>(below_device.size() * sizeof(WCHAR));
  FileName.MaximumLength = FileName.Length;
  FileName.Buffer = below_device.empty() ? nullptr : const_cast<PWCH>(below_device.data());
}

std::optional<FileNames> file_names(std::u16string_view name) {
  if (consume_nocase(name, kVolumePrefix)) return volume_names(name);
  if (consume_nocase(name, kSharePrefix)) return share_names(name);
  if (consume_nocase(name, u"\\SystemRoot\\")) return drive_names(u"C:\\Windows\\" + std::u16string(name));
  if (consume_nocase(name, u"\\??\\") || consume_nocase(name, u"\\DosDevices\\") || consume_nocase(name, u"\\\\?\\")) {
    if (consume_nocase(name, u"UNC\\")) return share_names(name);
    return drive_names(name);
  }
  if (consume_nocase(name, u"\\\\")) return share_names(name);
  return drive_names(name);
}

}  // namespace km

extern "C" {

POBJECT_TYPE* IoFileObjectType = &file_type_pointer;

NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION object_name_info, ULONG length,
                           PULONG return_length) {
  km::require_passive_level("ObQueryNameString");
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  const NTSTATUS failure = km::routine_failure("ObQueryNameString");
  if (failure != STATUS_SUCCESS) return failure;
  const bool file = km::object_type_of(object) == &km::file_object_type;
  return answer_name(file ? std::u16string_view(static_cast<km::FileObject*>(object)->names.native) : u"",
                     object_name_info, length, return_length);
}

}  // extern "C"

namespace km {

void register_file_name_routines() {
  register_system_routine("IoQueryFileDosDeviceName", reinterpret_cast<void*>(&query_file_dos_device_name));
}

}  // namespace km
