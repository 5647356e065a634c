// ProcMonBase: which routines a start finds on which system, and that an unload forgets them so
// the next start looks again.
#include "host/process_monitor/proc_mon_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "km/control/system.h"
#include "testing/corbel/corbel_fixture.h"

namespace records_testing {
namespace {

struct BaseCase {
  const char* name;
  ULONG major_version;
  std::vector<const char*> missing;
  bool remove_load_image_notify;
  bool set_create_process_notify_ex;
  bool reference_process_file_pointer;
  bool query_file_dos_device_name;
};

std::ostream& operator<<(std::ostream& out, const BaseCase& c) { return out << c.name; }

const BaseCase kBaseCases[] = {
    {"every_routine", 10, {}, true, true, true, true},
    {"no_remove_load_image_notify", 10, {"PsRemoveLoadImageNotifyRoutine"}, false, true, true, true},
    {"no_extended_creation_routine", 10, {"PsSetCreateProcessNotifyRoutineEx"}, true, false, true, true},
    {"no_file_pointer", 10, {"PsReferenceProcessFilePointer"}, true, true, false, true},
    {"no_dos_name", 10, {"IoQueryFileDosDeviceName"}, true, true, true, false},
    {"version_6", 6, {}, true, true, true, true},
    // Before version 6 the extended routine and the file pointer are not looked for.
    {"version_5", 5, {}, true, false, false, true},
};

class ProcMonBaseTest : public corbel_testing::CorbelTest, public testing::WithParamInterface<BaseCase> {
 protected:
  void prepare_system() override {
    km::control::set_os_version(GetParam().major_version, 0, 0);
    for (const char* routine : GetParam().missing) km::control::set_system_routine(routine, nullptr);
  }
};

TEST_P(ProcMonBaseTest, AStartFindsTheRoutinesTheSystemHas) {
  const BaseCase& c = GetParam();
  EXPECT_EQ(gProcMonBase.remove_load_image_notify != nullptr, c.remove_load_image_notify);
  EXPECT_EQ(gProcMonBase.set_create_process_notify_ex != nullptr, c.set_create_process_notify_ex);
  EXPECT_EQ(gProcMonBase.reference_process_file_pointer != nullptr, c.reference_process_file_pointer);
  EXPECT_EQ(gProcMonBase.query_file_dos_device_name != nullptr, c.query_file_dos_device_name);
  EXPECT_TRUE(gProcMonBase.file_information_ready);
}

TEST_P(ProcMonBaseTest, AnUnloadForgetsEveryRoutine) {
  unload_corbel();
  EXPECT_EQ(gProcMonBase.remove_load_image_notify, nullptr);
  EXPECT_EQ(gProcMonBase.set_create_process_notify_ex, nullptr);
  EXPECT_EQ(gProcMonBase.reference_process_file_pointer, nullptr);
  EXPECT_EQ(gProcMonBase.query_file_dos_device_name, nullptr);
  EXPECT_FALSE(gProcMonBase.file_information_ready);
}

INSTANTIATE_TEST_SUITE_P(Systems, ProcMonBaseTest, testing::ValuesIn(kBaseCases),
                         [](const testing::TestParamInfo<BaseCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

using ProcMonBaseOnceTest = corbel_testing::CorbelTest;

TEST_F(ProcMonBaseOnceTest, TheFileInformationGlobalsAreResolvedOncePerStart) {
  const IoQueryFileDosDeviceNameRoutine resolved = gProcMonBase.query_file_dos_device_name;
  ASSERT_NE(resolved, nullptr);
  km::control::set_system_routine("IoQueryFileDosDeviceName", nullptr);
  EXPECT_EQ(InitializeProcessFileInformationGlobals(), STATUS_SUCCESS);
  EXPECT_EQ(gProcMonBase.query_file_dos_device_name, resolved);
}

}  // namespace
}  // namespace records_testing
