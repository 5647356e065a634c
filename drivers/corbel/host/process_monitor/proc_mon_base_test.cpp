// ProcMonBase: which routines a start finds on which system, and that a clean-up forgets them so
// the next start looks again.
#include "proc_mon_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utils.h"
#include "km/control/system.h"
#include "testing/common/mem_test_support.h"
#include "testing/corbel/corbel_fixture.h"

namespace records_testing {
namespace {

// The module started by hand, so a system without PsRemoveLoadImageNotifyRoutine (on which the
// process monitor keeps Corbel loaded) can be shown too.
using ProcMonBaseTest = mem_testing::LibraryPiecesTest;

// What Cleanup_ProcMonBase leaves behind: every routine null and the ready flag cleared, so the
// next Initialize_ProcMonBase looks everything up again instead of returning early at the
// file_information_ready check.
void expect_forgotten() {
  EXPECT_EQ(gProcMonBase.remove_load_image_notify, nullptr);
  EXPECT_EQ(gProcMonBase.set_create_process_notify_ex, nullptr);
  EXPECT_EQ(gProcMonBase.reference_process_file_pointer, nullptr);
  EXPECT_EQ(gProcMonBase.query_file_dos_device_name, nullptr);
  EXPECT_FALSE(gProcMonBase.file_information_ready);
}

// Each case sets the system's major version, removes the routines it lists, starts the module and
// checks which pointers were resolved. The start succeeds whichever routine is missing, because a
// missing routine simply stays null.
TEST_F(ProcMonBaseTest, AStartFindsTheRoutinesTheSystemHas) {
  // `missing` names the routines the system is made to lack; the four flags say which pointers are
  // expected to be non-null.
  struct Case {
    const char* name;
    ULONG major_version;
    std::vector<const char*> missing;
    bool remove_load_image_notify;
    bool set_create_process_notify_ex;
    bool reference_process_file_pointer;
    bool query_file_dos_device_name;
  } cases[] = {
      {"every routine", 10, {}, true, true, true, true},
      {"no image-load removal", 10, {"PsRemoveLoadImageNotifyRoutine"}, false, true, true, true},
      {"no extended creation routine", 10, {"PsSetCreateProcessNotifyRoutineEx"}, true, false, true, true},
      {"no file pointer", 10, {"PsReferenceProcessFilePointer"}, true, true, false, true},
      {"no DOS name", 10, {"IoQueryFileDosDeviceName"}, true, true, true, false},
      {"version 6", 6, {}, true, true, true, true},
      // Before version 6 the extended routine and the file pointer are not looked for.
      {"version 5", 5, {}, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    km::control::set_os_version(c.major_version, 0, 0);
    // Restores every routine first, so a routine removed by an earlier case is present again.
    km::control::reset_system_routines();
    for (const char* routine : c.missing) km::control::set_system_routine(routine, nullptr);
    Cleanup_Utils_Early();  // the version is read afresh

    ASSERT_EQ(Initialize_ProcMonBase(), STATUS_SUCCESS);
    EXPECT_EQ(gProcMonBase.remove_load_image_notify != nullptr, c.remove_load_image_notify);
    EXPECT_EQ(gProcMonBase.set_create_process_notify_ex != nullptr, c.set_create_process_notify_ex);
    EXPECT_EQ(gProcMonBase.reference_process_file_pointer != nullptr, c.reference_process_file_pointer);
    EXPECT_EQ(gProcMonBase.query_file_dos_device_name != nullptr, c.query_file_dos_device_name);
    EXPECT_TRUE(gProcMonBase.file_information_ready);

    // Cleaning up inside the loop clears file_information_ready; without it, the next case's start
    // would keep this case's file-information routines and its checks would see stale pointers.
    Cleanup_ProcMonBase();
    expect_forgotten();
  }
}

// The second call finds file_information_ready already set and returns before any lookup. Removing
// IoQueryFileDosDeviceName afterwards therefore leaves the pointer resolved at start unchanged.
TEST_F(ProcMonBaseTest, TheFileInformationGlobalsAreResolvedOncePerStart) {
  ASSERT_EQ(Initialize_ProcMonBase(), STATUS_SUCCESS);
  const IoQueryFileDosDeviceNameRoutine resolved = gProcMonBase.query_file_dos_device_name;
  ASSERT_NE(resolved, nullptr);
  km::control::set_system_routine("IoQueryFileDosDeviceName", nullptr);
  EXPECT_EQ(InitializeProcessFileInformationGlobals(), STATUS_SUCCESS);
  EXPECT_EQ(gProcMonBase.query_file_dos_device_name, resolved);
  Cleanup_ProcMonBase();
}

using ProcMonBaseModuleTest = corbel_testing::CorbelTest;

// The full driver start under this fixture resolves all four routines, because the fixture's
// system offers each of them. Unloading the driver reaches Cleanup_ProcMonBase through its module
// entry, which clears them.
TEST_F(ProcMonBaseModuleTest, CorbelsStartResolvesAndItsUnloadForgets) {
  EXPECT_NE(gProcMonBase.remove_load_image_notify, nullptr);
  EXPECT_NE(gProcMonBase.set_create_process_notify_ex, nullptr);
  EXPECT_NE(gProcMonBase.reference_process_file_pointer, nullptr);
  EXPECT_NE(gProcMonBase.query_file_dos_device_name, nullptr);
  EXPECT_TRUE(gProcMonBase.file_information_ready);
  unload_corbel();
  expect_forgotten();
}

}  // namespace
}  // namespace records_testing
