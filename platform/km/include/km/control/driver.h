// Loading and unloading drivers (km/driver.h), for host programs and tests. PASSIVE_LEVEL; not for
// driver code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "km/driver.h"
#include "km/types.h"

namespace km::control {

// Loads a driver as the service `name`: creates its driver object ("\Driver\<name>", its
// extension's ServiceKeyName `name`) and the registry path
// "\Registry\Machine\System\CurrentControlSet\Services\<name>", then calls `entry` with both on
// the calling thread. On success the driver is loaded and `*driver` is its object; when `entry`
// fails, the object is deleted (the driver must have deleted its devices) and its status returned.
// STATUS_INVALID_PARAMETER without an entry routine or output, STATUS_OBJECT_NAME_INVALID for an
// empty name, one holding a backslash or one too long for a counted string,
// STATUS_IMAGE_ALREADY_LOADED for the name of a loaded driver (names compare without case).
NTSTATUS load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver);

// An unload request: refused with STATUS_INVALID_DEVICE_REQUEST while the driver has no
// DriverUnload routine (it stays loaded); otherwise calls it and deletes the driver object. A
// device the routine left keeps the object until it is deleted too. STATUS_INVALID_PARAMETER for
// an object that is no loaded driver.
NTSTATUS unload_driver(PDRIVER_OBJECT driver);

// The names of the driver's devices, newest first, as its DeviceObject list holds them; an
// unnamed device's is empty.
std::vector<std::u16string> device_names(PDRIVER_OBJECT driver);

}  // namespace km::control
