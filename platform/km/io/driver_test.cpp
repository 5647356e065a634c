// Driver objects: the entry routine with its object and registry path, unload requests, and the
// device objects a driver creates.
#include "km/control/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/zw_test_support.h"
#include "km/control/kernel.h"
#include "km/device.h"
#include "km/driver.h"
#include "km/irql.h"
#include "km/status.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

// Length counts bytes, so it is halved to get characters; the buffer need not be terminated.
std::u16string driver_text(const UNICODE_STRING& text) { return {text.Buffer, text.Length / sizeof(WCHAR)}; }

// What the entry and unload routines of the test driver saw. One test at a time uses them.
struct DriverSeen {
  PDRIVER_OBJECT driver = nullptr;
  std::u16string registry_path;
  // Starts apart from PASSIVE_LEVEL, so the later check passes only once test_entry has stored the
  // real level.
  KIRQL irql = 0xFF;
  int unloads = 0;
  PDRIVER_OBJECT unloaded = nullptr;
  NTSTATUS entry_status = STATUS_SUCCESS;
  bool set_unload = false;
  bool create_devices = false;
  PDEVICE_OBJECT unnamed = nullptr;
  PDEVICE_OBJECT named = nullptr;
  // When false, the unload routine leaves its devices, which
  // ADeviceTheUnloadLeftKeepsItsDriverObject needs.
  bool unload_deletes_devices = true;
};
DriverSeen driver_seen;

// Counts calls and, unless told otherwise, deletes every device; each IoDeleteDevice unlinks the
// current head, so the loop ends when the list is empty.
VOID test_unload(PDRIVER_OBJECT driver) {
  ++driver_seen.unloads;
  driver_seen.unloaded = driver;
  if (!driver_seen.unload_deletes_devices) return;
  while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

// Records what the loader passed, may create an unnamed device then a named one, and returns
// entry_status; a failing device creation returns its own status early. As each device goes to the
// list head, the named one ends first.
NTSTATUS test_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  driver_seen.driver = driver;
  driver_seen.registry_path = driver_text(*registry_path);
  driver_seen.irql = KeGetCurrentIrql();
  if (driver_seen.create_devices) {
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_NETWORK, 0, FALSE, &driver_seen.unnamed);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = km::testing_support::counted(u"\\Device\\TestControl");
    status = IoCreateDevice(driver, 64, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, TRUE, &driver_seen.named);
    if (!NT_SUCCESS(status)) return status;
  }
  // Left unset, unload_driver refuses with STATUS_INVALID_DEVICE_REQUEST.
  if (driver_seen.set_unload) driver->DriverUnload = &test_unload;
  return driver_seen.entry_status;
}

class DriverTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // Resets the shared record, so each test starts with default flags and nothing seen.
    driver_seen = DriverSeen{};
  }
};

// Checks every field new_driver fills and that MajorFunction starts all null, then unloads once;
// the second unload fails because the driver has left the loaded list.
TEST_F(DriverTest, TheEntryRoutineGetsItsObjectAndRegistryPath) {
  driver_seen.set_unload = true;
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::control::load_driver(u"Gatrel", &test_entry, &driver), STATUS_SUCCESS);
  ASSERT_EQ(driver_seen.driver, driver);
  EXPECT_EQ(driver_seen.irql, PASSIVE_LEVEL);
  EXPECT_EQ(driver_seen.registry_path, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Gatrel");
  EXPECT_EQ(driver->Type, IO_TYPE_DRIVER);
  EXPECT_EQ(driver->Size, static_cast<CSHORT>(sizeof(DRIVER_OBJECT)));
  EXPECT_EQ(driver_text(driver->DriverName), u"\\Driver\\Gatrel");
  ASSERT_NE(driver->DriverExtension, nullptr);
  EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
  EXPECT_EQ(driver_text(driver->DriverExtension->ServiceKeyName), u"Gatrel");
  EXPECT_EQ(driver->DriverInit, &test_entry);
  EXPECT_EQ(driver->DeviceObject, nullptr);
  for (PDRIVER_DISPATCH dispatch : driver->MajorFunction) EXPECT_EQ(dispatch, nullptr);

  EXPECT_EQ(km::control::unload_driver(driver), STATUS_SUCCESS);
  EXPECT_EQ(driver_seen.unloads, 1);
  EXPECT_EQ(driver_seen.unloaded, driver);
  EXPECT_EQ(km::control::unload_driver(driver), STATUS_INVALID_PARAMETER) << "no longer loaded";
}

// Without DriverUnload the driver stays loaded and repeated unloads fail the same way; setting the
// routine afterwards lets the next unload succeed.
TEST_F(DriverTest, AnUnloadIsRefusedUntilTheDriverSetsItsRoutine) {
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::control::load_driver(u"Pinned", &test_entry, &driver), STATUS_SUCCESS);
  EXPECT_EQ(km::control::unload_driver(driver), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(km::control::unload_driver(driver), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(driver_seen.unloads, 0);
  // The driver allows its unload later, as a driver does once it may go.
  driver->DriverUnload = &test_unload;
  EXPECT_EQ(km::control::unload_driver(driver), STATUS_SUCCESS);
  EXPECT_EQ(driver_seen.unloads, 1);
}

// The entry status comes back unchanged, the output stays null, and the name can then be loaded
// again.
TEST_F(DriverTest, AFailingEntryLeavesNoDriverBehind) {
  driver_seen.entry_status = STATUS_INSUFFICIENT_RESOURCES;
  PDRIVER_OBJECT driver = nullptr;
  EXPECT_EQ(km::control::load_driver(u"Failing", &test_entry, &driver), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(driver, nullptr);
  driver_seen.entry_status = STATUS_SUCCESS;
  driver_seen.set_unload = true;
  ASSERT_EQ(km::control::load_driver(u"Failing", &test_entry, &driver), STATUS_SUCCESS) << "the name is free again";
  EXPECT_EQ(km::control::unload_driver(driver), STATUS_SUCCESS);
}

TEST_F(DriverTest, BadLoadsAreRefused) {
  driver_seen.set_unload = true;
  PDRIVER_OBJECT loaded = nullptr;
  ASSERT_EQ(km::control::load_driver(u"Loaded", &test_entry, &loaded), STATUS_SUCCESS);
  // Cleared so that any entry routine run by the cases below shows up in the final check.
  driver_seen.driver = nullptr;
  // 32767 characters: (52 + 32767) * 2 bytes is over the 65534-byte limit, so the name is refused
  // before anything is built.
  const std::u16string too_long(0x7FFF, u'a');
  struct Case {
    std::u16string name;
    PDRIVER_INITIALIZE entry;
    bool output;
    NTSTATUS status;
  };
  const Case cases[] = {
      {u"", &test_entry, true, STATUS_OBJECT_NAME_INVALID},
      {u"Sub\\Name", &test_entry, true, STATUS_OBJECT_NAME_INVALID},
      {too_long, &test_entry, true, STATUS_OBJECT_NAME_INVALID},
      {u"Other", nullptr, true, STATUS_INVALID_PARAMETER},
      {u"Other", &test_entry, false, STATUS_INVALID_PARAMETER},
      {u"LOADED", &test_entry, true, STATUS_IMAGE_ALREADY_LOADED},
  };
  for (const Case& test : cases) {
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(km::control::load_driver(test.name, test.entry, test.output ? &driver : nullptr), test.status);
    // Every refused load leaves the output pointer untouched.
    EXPECT_EQ(driver, nullptr);
  }
  EXPECT_EQ(driver_seen.driver, nullptr) << "no entry routine ran";
  // A null driver pointer is refused rather than followed.
  EXPECT_EQ(km::control::unload_driver(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(km::control::unload_driver(loaded), STATUS_SUCCESS);
}

TEST_F(DriverTest, DevicesNamedAndUnnamedAreListedPerDriver) {
  driver_seen.set_unload = true;
  driver_seen.create_devices = true;
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::control::load_driver(u"Devices", &test_entry, &driver), STATUS_SUCCESS);
  // Newest first: the named device was created second, so it heads the list, and the unnamed one
  // follows as an empty string.
  EXPECT_EQ(km::control::device_names(driver), (std::vector<std::u16string>{u"\\Device\\TestControl", u""}));
  ASSERT_NE(driver_seen.unnamed, nullptr);
  EXPECT_EQ(driver_seen.unnamed->Type, IO_TYPE_DEVICE);
  EXPECT_EQ(driver_seen.unnamed->DriverObject, driver);
  EXPECT_EQ(driver_seen.unnamed->DeviceType, ULONG{FILE_DEVICE_NETWORK});
  EXPECT_EQ(driver_seen.unnamed->DeviceExtension, nullptr);
  // Created non-exclusive, so only the initializing flag is set.
  EXPECT_EQ(driver_seen.unnamed->Flags, ULONG{DO_DEVICE_INITIALIZING});
  ASSERT_NE(driver_seen.named, nullptr);
  EXPECT_EQ(driver_seen.named->Flags, ULONG{DO_DEVICE_INITIALIZING | DO_EXCLUSIVE});
  EXPECT_EQ(driver_seen.named->Characteristics, ULONG{FILE_DEVICE_SECURE_OPEN});
  ASSERT_NE(driver_seen.named->DeviceExtension, nullptr);
  const auto* extension = static_cast<const UCHAR*>(driver_seen.named->DeviceExtension);
  // All 64 extension bytes start at zero.
  EXPECT_TRUE(std::all_of(extension, extension + 64, [](UCHAR byte) { return byte == 0; }));
  EXPECT_EQ(driver->DeviceObject, driver_seen.named);
  EXPECT_EQ(driver_seen.named->NextDevice, driver_seen.unnamed);

  // Deleting the head leaves the unnamed device as the only entry.
  IoDeleteDevice(driver_seen.named);
  EXPECT_EQ(km::control::device_names(driver), std::vector<std::u16string>{u""});
  EXPECT_EQ(km::control::unload_driver(driver), STATUS_SUCCESS);
}

TEST_F(DriverTest, BadDevicesAreRefused) {
  driver_seen.set_unload = true;
  driver_seen.create_devices = true;
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::control::load_driver(u"Devices", &test_entry, &driver), STATUS_SUCCESS);
  struct Case {
    const char16_t* name;
    NTSTATUS status;
  };
  const Case cases[] = {
      {u"", STATUS_OBJECT_NAME_INVALID},
      {u"Device\\Relative", STATUS_OBJECT_NAME_INVALID},
      {u"\\device\\testcontrol", STATUS_OBJECT_NAME_COLLISION},
  };
  for (const Case& test : cases) {
    UNICODE_STRING name = km::testing_support::counted(test.name);
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), test.status);
    EXPECT_EQ(device, nullptr);
  }
  // A 3-byte length is not a whole number of characters, while the text does begin with a
  // backslash, so the refusal rests on the count, not the text.
  UNICODE_STRING odd{3, 4, const_cast<PWCH>(u"\\a")};
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver, 0, &odd, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(IoCreateDevice(nullptr, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, nullptr), STATUS_INVALID_PARAMETER);
  // None of the refused calls added a device; only the two from test_entry remain.
  EXPECT_EQ(km::control::device_names(driver).size(), 2u);
  EXPECT_EQ(km::control::unload_driver(driver), STATUS_SUCCESS);
}

TEST_F(DriverTest, ADeviceTheUnloadLeftKeepsItsDriverObject) {
  driver_seen.set_unload = true;
  driver_seen.create_devices = true;
  driver_seen.unload_deletes_devices = false;
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::control::load_driver(u"Careless", &test_entry, &driver), STATUS_SUCCESS);
  ASSERT_EQ(km::control::unload_driver(driver), STATUS_SUCCESS);
  // The unload routine left both devices, yet DriverObject still reads back the driver, since each
  // device holds a reference to it.
  EXPECT_EQ(driver_seen.named->DriverObject, driver);
  // Each deletion drops one device's reference to the driver object.
  IoDeleteDevice(driver_seen.named);
  IoDeleteDevice(driver_seen.unnamed);
}

// No unload routine is set, so the driver and both its devices remain when the kernel stops.
TEST_F(DriverTest, LeftoversAreReportedAtKernelStop) {
  driver_seen.create_devices = true;
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(km::control::load_driver(u"Leftover", &test_entry, &driver), STATUS_SUCCESS);
  const std::vector<std::string> problems = km::control::stop_kernel();
  km::control::start_kernel(kernel_config());
  // The lines follow the format stop_drivers builds, with devices in creation order and the
  // unnamed one shown as (unnamed).
  EXPECT_EQ(problems, (std::vector<std::string>{"1 driver(s) still loaded: Leftover",
                                                "2 device object(s) not deleted: (unnamed) \\Device\\TestControl"}));
}

}  // namespace
