/*
 * Tests the user-mode Moriad double through the calls a service makes. Ask opens the device by
 * name and, only if the open succeeds, sends one device control that expects four bytes back. Each
 * parameter case writes a state file or none, installs the double, and checks the open status, the
 * Win32 error and the state that comes back. The last test covers several things: install is
 * idempotent per object, a second object cannot register while the first is installed, uninstall
 * removes the device, and the second object then answers from the file.
 */
#include "moriad/user_mode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/support/scratch.h"
#include "testing/um/user_mode_fixture.h"
#include "um/last_error.h"
#include "um/ntdevice.h"

namespace moriad_user_mode_test {

// What the service asks: open with its access, the query with 4 bytes of output.
struct Asked {
  // These start values remain when Ask returns after a failed open or when the control fails, so
  // an unfilled field differs from any expected answer.
  NTSTATUS open = -1;
  BOOL answered = FALSE;
  DWORD error = ERROR_SUCCESS;
  DWORD state = 0xFFFFFFFF;
};

Asked Ask() {
  std::u16string name = u"\\Device\\Moriad_Sys";
  // Both lengths are in bytes, two per UTF-16 unit, and the terminator is not counted.
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  HANDLE device = nullptr;
  Asked asked;
  asked.open = NtCreateFile(&device, 0x12019F, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0);
  if (asked.open != STATUS_SUCCESS) return asked;
  DWORD returned = 0;
  DWORD state = 0xFFFFFFFF;
  asked.answered = DeviceIoControl(device, 0x00224004, nullptr, 0, &state, sizeof state, &returned, nullptr);
  // The error is read at once after the failed call, before NtClose.
  asked.error = asked.answered ? ERROR_SUCCESS : GetLastError();
  if (asked.answered) asked.state = state;
  NtClose(device);
  return asked;
}

struct FaceCase {
  const char* name;
  const char* file;  // nullptr: no file
  NTSTATUS open;
  DWORD error;
  DWORD state;
};

class UserModeMoriadTest : public testing_support::UserModeTest, public ::testing::WithParamInterface<FaceCase> {
 protected:
  void WriteStateFile(const char* text) {
    std::FILE* file = std::fopen(state_file_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
  }
  testing_support::ScratchDir scratch_;
  std::filesystem::path state_file_ = scratch_.path() / "moriad.state";
};

TEST_P(UserModeMoriadTest, AnswersFromTheStateFile) {
  const FaceCase& c = GetParam();
  // With a null file no state file exists, which the double answers like the defaults: the open
  // succeeds and the query returns 0.
  if (c.file != nullptr) WriteStateFile(c.file);
  peers::moriad::UserModeMoriad moriad(state_file_);
  moriad.install();
  const Asked asked = Ask();
  EXPECT_EQ(asked.open, c.open);
  EXPECT_EQ(asked.error, c.error);
  EXPECT_EQ(asked.state, c.state);
}

// fails lets the open through but fails the query with ERROR_NOT_READY. absent makes the open
// itself fail. An unparseable file lets the open through and fails the query with ERROR_CRC.
INSTANTIATE_TEST_SUITE_P(
    Modes, UserModeMoriadTest,
    ::testing::Values(FaceCase{"NoFileAnswersZero", nullptr, STATUS_SUCCESS, ERROR_SUCCESS, 0},
                      FaceCase{"Active", "mode=answers\nstate=2\n", STATUS_SUCCESS, ERROR_SUCCESS, 2},
                      FaceCase{"Fails", "mode=fails\n", STATUS_SUCCESS, ERROR_NOT_READY, 0xFFFFFFFF},
                      FaceCase{"Absent", "mode=absent\n", STATUS_OBJECT_NAME_NOT_FOUND, ERROR_SUCCESS, 0xFFFFFFFF},
                      FaceCase{"Malformed", "mode=broken\n", STATUS_SUCCESS, ERROR_CRC, 0xFFFFFFFF}),
    [](const ::testing::TestParamInfo<FaceCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(UserModeMoriadTest, UninstalledThereIsNoDevice) {
  peers::moriad::UserModeMoriad moriad(state_file_);
  moriad.install();
  moriad.install();
  peers::moriad::UserModeMoriad second(state_file_);
  EXPECT_THROW(second.install(), std::runtime_error);
  moriad.uninstall();
  EXPECT_EQ(Ask().open, STATUS_OBJECT_NAME_NOT_FOUND);
  // A change another process makes shows at the next query.
  second.install();
  WriteStateFile("state=1\n");
  EXPECT_EQ(Ask().state, 1u);
}

}  // namespace moriad_user_mode_test
