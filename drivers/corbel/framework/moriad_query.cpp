// Asking Moriad whether its protection is active, through its device's one control.
//
// Kernel mode, PASSIVE_LEVEL, on the thread of the internal state's update.

#include "moriad_query.h"

#include "km/device.h"
#include "km/file.h"
#include "km/object.h"
#include "km/rtl.h"
#include "km/status.h"

namespace {

constexpr WCHAR kMoriadDeviceName[] = u"\\Device\\Moriad_Sys";

// No input; a 4-byte output, non-zero while protection is active. Read access: the handle is opened
// for reading data.
constexpr ULONG IOCTL_MORIAD_QUERY_STATE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x001, METHOD_BUFFERED, FILE_READ_ACCESS);
static_assert(IOCTL_MORIAD_QUERY_STATE == 0x00224004);

}  // namespace

bool MoriadIsProtectionActive() {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kMoriadDeviceName);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE device = nullptr;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ZwCreateFile(&device, FILE_READ_DATA, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE, nullptr, 0);
  if (!NT_SUCCESS(status)) return false;

  // Zeroed, so an answer shorter than four bytes cannot pass for an active state.
  ULONG state = 0;
  io = IO_STATUS_BLOCK{};
  status = ZwDeviceIoControlFile(device, nullptr, nullptr, nullptr, &io, IOCTL_MORIAD_QUERY_STATE, nullptr, 0, &state,
                                 sizeof state);
  bool active = NT_SUCCESS(status) && NT_SUCCESS(io.Status) && state != 0;
  ZwClose(device);
  return active;
}
