// Driver and device objects: what DriverEntry receives, and the device objects a driver creates.
// A driver is loaded through km/control/driver.h (host programs and tests): the kernel creates its
// DRIVER_OBJECT and registry path, calls DriverEntry, and later, on an unload request, the
// DriverUnload routine the driver has set. PASSIVE_LEVEL for every routine here.
#pragma once

#include "km/types.h"

struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct IRP;  // no I/O requests reach drivers here: only the dispatch table's type needs it
using PIRP = IRP*;

using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);
using PDRIVER_INITIALIZE = DRIVER_INITIALIZE*;
using DRIVER_UNLOAD = VOID(PDRIVER_OBJECT driver_object);
using PDRIVER_UNLOAD = DRIVER_UNLOAD*;
using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT device_object, PIRP irp);
using PDRIVER_DISPATCH = DRIVER_DISPATCH*;

using DEVICE_TYPE = ULONG;

#define IO_TYPE_DRIVER 4
#define IO_TYPE_DEVICE 3
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define DO_EXCLUSIVE 0x00000008
#define DO_BUFFERED_IO 0x00000004
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080

struct DRIVER_EXTENSION {
  PDRIVER_OBJECT DriverObject;
  PVOID AddDevice;
  ULONG Count;
  UNICODE_STRING ServiceKeyName;  // the driver's name: the last component of its registry path
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
  CSHORT Type;  // IO_TYPE_DRIVER
  CSHORT Size;
  PDEVICE_OBJECT DeviceObject;  // the driver's devices, newest first, linked through NextDevice
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PDRIVER_EXTENSION DriverExtension;
  UNICODE_STRING DriverName;  // "\Driver\<Name>"
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PDRIVER_INITIALIZE DriverInit;
  PVOID DriverStartIo;
  PDRIVER_UNLOAD DriverUnload;  // none until the driver sets one: the driver cannot be unloaded
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 0x30);
static_assert(offsetof(DRIVER_OBJECT, DriverName) == 0x38);
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 0x68);
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 0x70);

// The leading fields of Windows's device object; the rest of it is the I/O manager's own.
struct DEVICE_OBJECT {
  CSHORT Type;  // IO_TYPE_DEVICE
  USHORT Size;
  LONG ReferenceCount;
  PDRIVER_OBJECT DriverObject;
  PDEVICE_OBJECT NextDevice;
  PDEVICE_OBJECT AttachedDevice;
  PIRP CurrentIrp;
  PVOID Timer;
  ULONG Flags;  // DO_DEVICE_INITIALIZING until the driver clears it; DO_EXCLUSIVE when asked
  ULONG Characteristics;
  PVOID Vpb;
  PVOID DeviceExtension;  // the zeroed extension of the size asked, or NULL for none
  DEVICE_TYPE DeviceType;
  CCHAR StackSize;
};

extern "C" {

// Creates a device object of `driver_object`, with a zeroed extension of `device_extension_size`
// bytes, unnamed when `device_name` is NULL. A name must be a counted string that starts with a
// backslash (else STATUS_OBJECT_NAME_INVALID) and that no other device created here holds, in any
// case (else STATUS_OBJECT_NAME_COLLISION). No driver object or output is STATUS_INVALID_PARAMETER.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver_object, ULONG device_extension_size, PUNICODE_STRING device_name,
                        DEVICE_TYPE device_type, ULONG device_characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device_object);

// Takes the device out of its driver's list and deletes it.
VOID IoDeleteDevice(PDEVICE_OBJECT device_object);

}  // extern "C"
