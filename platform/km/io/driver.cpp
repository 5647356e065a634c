// Driver and device objects: loading a driver's entry routine with its object and registry path,
// unload requests, and the device objects drivers create.

#include "km/driver.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "kernel/object_manager.h"
#include "kernel/zw_routine.h"
#include "km/control/driver.h"
#include "km/status.h"

namespace {

// Registry prefix handed to every entry routine; it is 52 characters, so a service name of n
// characters gives a path of (52 + n) * 2 bytes.
constexpr std::u16string_view kServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
constexpr std::u16string_view kDriverDirectory = u"\\Driver\\";
// Largest even byte count a USHORT Length can hold, so a counted string built from an accepted
// service name never wraps.
constexpr size_t kMaximumStringBytes = 0xFFFE;

// The object body: Windows's driver object first, so that a PDRIVER_OBJECT is the body, then what
// its strings point into.
struct DriverRecord {
  DRIVER_OBJECT object{};
  DRIVER_EXTENSION extension{};
  std::u16string service_name;
  std::u16string driver_name;
  std::u16string registry_path;
  // Points into registry_path, as DriverName and ServiceKeyName point into their own strings; none
  // of the three strings may change once new_driver has set these, and the record stays where
  // create_object placed it.
  UNICODE_STRING registry_path_string{};
  bool loaded = false;
};

// Device object body; object comes first so record_of can cast a PDEVICE_OBJECT back to its
// record, and the record owns the buffer that DeviceExtension exposes.
struct DeviceRecord {
  DEVICE_OBJECT object{};
  std::u16string name;
  std::unique_ptr<std::byte[]> extension;
  // Drops the driver reference IoCreateDevice took, so a driver object outlives every device that
  // names it, even past its unload.
  ~DeviceRecord() { ObDereferenceObject(object.DriverObject); }
};

OBJECT_TYPE driver_type = km::make_object_type<DriverRecord>("Driver");
OBJECT_TYPE device_type = km::make_object_type<DeviceRecord>("Device");

// The loaded drivers, and every driver's device list; never destroyed, as objects may be released
// while the process runs its exit handlers.
struct Drivers {
  std::mutex mutex;
  std::vector<DriverRecord*> loaded;
  std::vector<DeviceRecord*> devices;
};

Drivers& drivers() {
  // Built on first use; the language runs this initialization once even if several threads arrive
  // together.
  static Drivers* state = new Drivers;
  return *state;
}

// Valid only for pointers made by this file, since each object is the first member of its record.
DriverRecord& record_of(PDRIVER_OBJECT driver) { return *reinterpret_cast<DriverRecord*>(driver); }
DeviceRecord& record_of(PDEVICE_OBJECT device) { return *reinterpret_cast<DeviceRecord*>(device); }

// Length and MaximumLength are both the byte count without a terminator; the caller keeps size * 2
// within kMaximumStringBytes, or the USHORT cast wraps.
UNICODE_STRING counted(std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, text.data()};
}

// Refuses empty names, names with a backslash, which would add a key level, and names too long for
// the registry path: with the 52-character prefix, 32715 characters give 65534 bytes and pass,
// 32716 fail. The 8-character driver prefix then fits as well.
bool valid_service_name(std::u16string_view name) {
  return !name.empty() && name.find(u'\\') == std::u16string_view::npos &&
         (kServicesKey.size() + name.size()) * sizeof(WCHAR) <= kMaximumStringBytes;
}

// Each counted string is set only after its backing string holds its final value, since the
// UNICODE_STRING keeps that string's buffer.
DriverRecord* new_driver(std::u16string_view name, PDRIVER_INITIALIZE entry) {
  auto* record = km::create_object<DriverRecord>(&driver_type);
  record->service_name = name;
  record->driver_name = std::u16string(kDriverDirectory) + std::u16string(name);
  record->registry_path = std::u16string(kServicesKey) + std::u16string(name);
  record->registry_path_string = counted(record->registry_path);
  DRIVER_OBJECT& object = record->object;
  object.Type = IO_TYPE_DRIVER;
  object.Size = sizeof(DRIVER_OBJECT);
  object.DriverExtension = &record->extension;
  object.DriverName = counted(record->driver_name);
  object.DriverInit = entry;
  // The extension and object point at each other, as the test checks.
  record->extension.DriverObject = &object;
  record->extension.ServiceKeyName = counted(record->service_name);
  return record;
}

// Linear search by address; callers hold the mutex.
bool loaded(const Drivers& state, const DriverRecord* record) {
  return std::find(state.loaded.begin(), state.loaded.end(), record) != state.loaded.end();
}

}  // namespace

namespace km {

// Reports the drivers still loaded and the devices not deleted at kernel stop, and deletes them,
// so the next start begins without them.
void stop_drivers(std::vector<std::string>& problems) {
  std::vector<DriverRecord*> left_loaded;
  std::vector<DeviceRecord*> left_devices;
  {
    Drivers& state = drivers();
    std::lock_guard lock(state.mutex);
    // Swapping empties the shared lists under the lock, so a later call reports nothing, and the
    // reporting and releases below run unlocked.
    left_loaded.swap(state.loaded);
    left_devices.swap(state.devices);
  }
  if (!left_loaded.empty()) {
    std::string line = std::to_string(left_loaded.size()) + " driver(s) still loaded:";
    for (const DriverRecord* record : left_loaded) line.append(" ").append(platform::to_utf8(record->service_name));
    problems.push_back(line);
  }
  if (!left_devices.empty()) {
    std::string line = std::to_string(left_devices.size()) + " device object(s) not deleted:";
    for (const DeviceRecord* record : left_devices) {
      line.append(" ").append(record->name.empty() ? std::string("(unnamed)") : platform::to_utf8(record->name));
    }
    problems.push_back(line);
  }
  // Device references are dropped first; a device destroyed here also drops the driver reference
  // its IoCreateDevice took.
  for (DeviceRecord* record : left_devices) ObDereferenceObject(record);
  for (DriverRecord* record : left_loaded) ObDereferenceObject(record);
}

}  // namespace km

namespace km::control {

// Names are compared without case, so "LOADED" collides with a loaded "Loaded"; *driver is written
// only when the entry routine succeeds.
NTSTATUS load_driver(std::u16string_view name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT* driver) {
  km::require_passive_level("load_driver");
  if (entry == nullptr || driver == nullptr) return STATUS_INVALID_PARAMETER;
  if (!valid_service_name(name)) return STATUS_OBJECT_NAME_INVALID;
  Drivers& state = drivers();
  DriverRecord* record = nullptr;
  {
    std::lock_guard lock(state.mutex);
    for (const DriverRecord* other : state.loaded) {
      if (platform::equal_nocase(other->service_name, name)) return STATUS_IMAGE_ALREADY_LOADED;
    }
    record = new_driver(name, entry);
    state.loaded.push_back(record);  // holds the name while the entry routine runs
  }
  // The entry routine runs without the mutex, because IoCreateDevice, which it may call, locks the
  // same non-recursive std::mutex.
  const NTSTATUS status = entry(&record->object, &record->registry_path_string);
  if (!NT_SUCCESS(status)) {
    {
      std::lock_guard lock(state.mutex);
      // The failed driver leaves the loaded list, which frees its name for a later load.
      std::erase(state.loaded, record);
    }
    ObDereferenceObject(record);
    return status;
  }
  *driver = &record->object;
  return status;
}

NTSTATUS unload_driver(PDRIVER_OBJECT driver) {
  km::require_passive_level("unload_driver");
  Drivers& state = drivers();
  DriverRecord* record = driver == nullptr ? nullptr : &record_of(driver);
  {
    std::lock_guard lock(state.mutex);
    if (record == nullptr || !loaded(state, record)) return STATUS_INVALID_PARAMETER;
    // Without an unload routine the driver stays on the loaded list, so the request can be
    // repeated once the driver sets one.
    if (driver->DriverUnload == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Removing it before the call makes a second unload_driver return STATUS_INVALID_PARAMETER
    // instead of running the routine twice.
    std::erase(state.loaded, record);
  }
  // Called outside the lock, since an unload routine may delete its devices through
  // IoDeleteDevice, which takes the mutex.
  driver->DriverUnload(driver);
  // Devices the routine left still hold their own references to the driver object.
  ObDereferenceObject(record);
  return STATUS_SUCCESS;
}

std::vector<std::u16string> device_names(PDRIVER_OBJECT driver) {
  std::vector<std::u16string> names;
  std::lock_guard lock(drivers().mutex);
  // Lists newest first, since IoCreateDevice links each device at the head; an unnamed device
  // gives an empty string.
  for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr; device = device->NextDevice) {
    names.push_back(record_of(device).name);
  }
  return names;
}

}  // namespace km::control

extern "C" {

// A null device_name makes an unnamed device, which skips the collision check, so a driver may
// have several; a named one must be absolute and unique across all drivers without case.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver_object, ULONG device_extension_size, PUNICODE_STRING device_name,
                        DEVICE_TYPE device_type_number, ULONG device_characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device_object) {
  km::require_passive_level("IoCreateDevice");
  if (driver_object == nullptr || device_object == nullptr) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  if (device_name != nullptr) {
    std::optional<std::u16string_view> text = km::counted_text(*device_name);
    // A name must start with a backslash, so an empty name and "Device\Relative" are refused.
    if (!text || text->empty() || text->front() != u'\\') return STATUS_OBJECT_NAME_INVALID;
    name = *text;
  }
  Drivers& state = drivers();
  std::lock_guard lock(state.mutex);
  if (!name.empty()) {
    for (const DeviceRecord* other : state.devices) {
      if (platform::equal_nocase(other->name, name)) return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  auto* record = km::create_object<DeviceRecord>(&device_type);
  record->name = std::move(name);
  // The trailing () zero-fills the buffer; a size of 0 leaves DeviceExtension null.
  if (device_extension_size != 0) record->extension.reset(new std::byte[device_extension_size]());
  ObReferenceObject(driver_object);  // a device keeps its driver's object
  DEVICE_OBJECT& device = record->object;
  device.Type = IO_TYPE_DEVICE;
  device.Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT));
  device.DriverObject = driver_object;
  // Links at the head of the driver's list, under the mutex that IoDeleteDevice and device_names
  // also take.
  device.NextDevice = driver_object->DeviceObject;
  // DO_DEVICE_INITIALIZING is set here and nothing in this file clears it.
  device.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  device.Characteristics = device_characteristics;
  device.DeviceExtension = record->extension.get();
  device.DeviceType = device_type_number;
  device.StackSize = 1;
  driver_object->DeviceObject = &device;
  state.devices.push_back(record);
  *device_object = &device;
  return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT device_object) {
  km::require_passive_level("IoDeleteDevice");
  DeviceRecord* record = &record_of(device_object);
  {
    std::lock_guard lock(drivers().mutex);
    // Walks the links by address, so unlinking the head and a later device take the same step; a
    // device not in the list leaves it unchanged.
    PDEVICE_OBJECT* link = &device_object->DriverObject->DeviceObject;
    while (*link != nullptr && *link != device_object) link = &(*link)->NextDevice;
    if (*link == device_object) *link = device_object->NextDevice;
    std::erase(drivers().devices, record);
  }
  // Dropped after the lock is released; the record's destructor then drops the driver reference
  // taken at creation.
  ObDereferenceObject(record);
}

}  // extern "C"
