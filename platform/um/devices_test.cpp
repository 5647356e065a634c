/*
 * Tests the device table through a test handler, Echo, registered as \Device\Echo before each test
 * and unregistered after. Parameterized cases cover how NtCreateFile resolves names and
 * dispositions and how DeviceIoControl turns access checks and handler statuses into Win32
 * results. Single tests cover closing twice, refused opens, a handle used after its device is
 * unregistered, bad registrations and the routines ntdll names.
 */
#include "um/ntdevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "um/control/devices.h"
#include "um/control/modules.h"
#include "um/last_error.h"
#include "um/module.h"

namespace devices_test {

using testing_support::UserModeTest;

// CTL_CODE puts the access in bits 14 and 15, which DeviceIoControl checks against the rights the
// handle was granted.
constexpr DWORD kReadCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr DWORD kWriteCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_BUFFERED, FILE_WRITE_ACCESS);
// Echo returns this when the output is shorter than the input; win32_error_of maps it to
// ERROR_INSUFFICIENT_BUFFER.
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);

// Answers every control with its status, echoing the input reversed; refuses opens after
// `refuse_opens` is set. Records what reached it.
class Echo final : public um::control::DeviceHandler {
 public:
  // Every open reaches here, refused ones too, so granted_ records the mapped rights of each
  // attempt.
  NTSTATUS open(ACCESS_MASK granted) override {
    granted_.push_back(granted);
    return refuse_opens;
  }
  NTSTATUS device_control(ULONG code, std::span<const UCHAR> input, std::span<UCHAR> output,
                          ULONG_PTR& information) override {
    codes_.push_back(code);
    // Nothing is written before this status, which DeviceIoControl reports without copying.
    if (output.size() < input.size()) return kStatusBufferTooSmall;
    for (size_t at = 0; at < input.size(); ++at) output[at] = input[input.size() - 1 - at];
    // With input {1,2,3} the output starts 3,2,1 and information is 3, which DeviceIoControl
    // reports in *returned.
    information = input.size();
    return answer;
  }
  NTSTATUS refuse_opens = STATUS_SUCCESS;
  NTSTATUS answer = STATUS_SUCCESS;
  std::vector<ACCESS_MASK> granted_;
  std::vector<ULONG> codes_;
};

class DeviceTest : public UserModeTest {
 protected:
  void SetUp() override {
    UserModeTest::SetUp();
    // echo_ is passed by value, so the test keeps its own pointer to change answers and read what
    // reached the handler.
    ASSERT_EQ(um::control::register_device(u"\\Device\\Echo", echo_, registration_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Unregistering twice is harmless: a test that already unregistered left the registration
    // empty.
    registration_.unregister();
    UserModeTest::TearDown();
  }

  static NTSTATUS Open(std::u16string name, ACCESS_MASK access, HANDLE& handle, ULONG disposition = FILE_OPEN) {
    // UNICODE_STRING lengths count bytes, two per UTF-16 unit, with no terminator; `name` is a
    // by-value copy that lives through the call.
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr};
    IO_STATUS_BLOCK status{};
    // Cleared first, so a non-null handle afterwards means the open succeeded.
    handle = nullptr;
    return NtCreateFile(&handle, access, &attributes, &status, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, disposition, 0, nullptr, 0);
  }

  std::shared_ptr<Echo> echo_ = std::make_shared<Echo>();
  um::control::DeviceRegistration registration_;
};

struct OpenCase {
  const char* name;
  const char16_t* path;
  ULONG disposition;
  NTSTATUS status;
};

class DeviceOpenTest : public DeviceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DeviceOpenTest, AnswersTheStatus) {
  const OpenCase& c = GetParam();
  HANDLE handle = nullptr;
  // 0x12019F has none of the top four generic bits, so it is granted exactly as given.
  EXPECT_EQ(Open(c.path, 0x12019F, handle, c.disposition), c.status);
  EXPECT_EQ(handle != nullptr, c.status == STATUS_SUCCESS);
  if (handle != nullptr) {
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
  }
}

// AnyCase passes because names compare without regard to case and FILE_OPEN_IF is accepted like
// FILE_OPEN; CreatingADevice finds the device, but any other disposition gives
// STATUS_INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceOpenTest,
    ::testing::Values(OpenCase{"Registered", u"\\Device\\Echo", FILE_OPEN, STATUS_SUCCESS},
                      OpenCase{"AnyCase", u"\\DEVICE\\echo", FILE_OPEN_IF, STATUS_SUCCESS},
                      OpenCase{"NotRegistered", u"\\Device\\Other", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},
                      OpenCase{"BelowADevice", u"\\Device\\Echo\\x", FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
                      OpenCase{"BelowAMissingDevice", u"\\Device\\Other\\x", FILE_OPEN, STATUS_OBJECT_PATH_NOT_FOUND},
                      OpenCase{"NotADevice", u"\\??\\C:\\file", FILE_OPEN, STATUS_OBJECT_PATH_NOT_FOUND},
                      OpenCase{"CreatingADevice", u"\\Device\\Echo", 2, STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<OpenCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(DeviceTest, TheDeviceSeesTheAccessAndMayRefuse) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(u"\\Device\\Echo", GENERIC_READ, handle), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
  // The first close removed the handle from the device table, and the second is expected to be
  // refused by CloseHandle too.
  EXPECT_EQ(NtClose(handle), STATUS_INVALID_HANDLE);
  echo_->refuse_opens = STATUS_ACCESS_DENIED;
  EXPECT_EQ(Open(u"\\Device\\Echo", 0x12019F, handle), STATUS_ACCESS_DENIED);
  // GENERIC_READ maps to 0x120089, and the refused open still reached the handler with its rights.
  EXPECT_EQ(echo_->granted_, (std::vector<ACCESS_MASK>{0x120089, 0x12019F}));
}

struct ControlCase {
  const char* name;
  ACCESS_MASK access;
  DWORD code;
  DWORD output_size;
  NTSTATUS device_answer;
  DWORD error;  // ERROR_SUCCESS: TRUE
  DWORD returned;
};

class DeviceControlTest : public DeviceTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(DeviceControlTest, AnswersAsWin32) {
  const ControlCase& c = GetParam();
  echo_->answer = c.device_answer;
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(u"\\Device\\Echo", c.access, handle), STATUS_SUCCESS);
  BYTE input[3] = {1, 2, 3};
  BYTE output[8] = {};
  DWORD returned = 99;
  SetLastError(ERROR_SUCCESS);
  // Echo gets 3 input bytes; output_size limits both its buffer and what is copied back.
  const BOOL done = DeviceIoControl(handle, c.code, input, sizeof input, output, c.output_size, &returned, nullptr);
  EXPECT_EQ(done, c.error == ERROR_SUCCESS ? TRUE : FALSE);
  EXPECT_EQ(GetLastError(), c.error);
  if (c.error == ERROR_SUCCESS) {
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(output[0], 3);
  }
  EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
}

// Access failures stop before the handler; BufferTooSmall gives a 2-byte output for 3 input bytes,
// and OtherStatus sends a status win32_error_of does not list, falling back to
// ERROR_MR_MID_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceControlTest,
    ::testing::Values(
        ControlCase{"Answered", 0x12019F, kReadCode, 8, STATUS_SUCCESS, ERROR_SUCCESS, 3},
        ControlCase{"ReadAccessMissing", FILE_WRITE_DATA, kReadCode, 8, STATUS_SUCCESS, ERROR_ACCESS_DENIED, 0},
        ControlCase{"WriteAccessMissing", FILE_READ_DATA, kWriteCode, 8, STATUS_SUCCESS, ERROR_ACCESS_DENIED, 0},
        ControlCase{"BufferTooSmall", 0x12019F, kReadCode, 2, STATUS_SUCCESS, ERROR_INSUFFICIENT_BUFFER, 0},
        ControlCase{"NotReady", 0x12019F, kReadCode, 8, static_cast<NTSTATUS>(0xC00000A3), ERROR_NOT_READY, 0},
        ControlCase{"InvalidRequest", 0x12019F, kReadCode, 8, STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION,
                    0},
        ControlCase{"DataError", 0x12019F, kReadCode, 8, static_cast<NTSTATUS>(0xC000003E), ERROR_CRC, 0},
        ControlCase{"OtherStatus", 0x12019F, kReadCode, 8, static_cast<NTSTATUS>(0xC0000001), ERROR_MR_MID_NOT_FOUND,
                    0}),
    [](const ::testing::TestParamInfo<ControlCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(DeviceTest, AHandleOutlivingItsDeviceAnswersRemoved) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(u"\\Device\\Echo", 0x12019F, handle), STATUS_SUCCESS);
  registration_.unregister();
  BYTE output[4];
  DWORD returned = 0;
  // The handle is still in the table, but the device is marked removed, so the call fails before
  // reaching Echo.
  EXPECT_FALSE(DeviceIoControl(handle, kReadCode, nullptr, 0, output, sizeof output, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_DEV_NOT_EXIST);
  EXPECT_TRUE(echo_->codes_.empty());
  HANDLE again = nullptr;
  // The name left the table on unregistering, so a new open finds nothing.
  EXPECT_EQ(Open(u"\\Device\\Echo", 0x12019F, again), STATUS_OBJECT_NAME_NOT_FOUND);
  // Closing still works: the handle held the device itself, not its name.
  EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
}

TEST_F(DeviceTest, RegistrationRefusesBadNamesAndTakenOnes) {
  um::control::DeviceRegistration other;
  // Collides with the Echo registered in SetUp, as names compare without case; the number is
  // kStatusObjectNameCollision.
  EXPECT_EQ(um::control::register_device(u"\\device\\ECHO", echo_, other), static_cast<NTSTATUS>(0xC0000035));
  EXPECT_EQ(um::control::register_device(u"\\Device\\A\\B", echo_, other), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(um::control::register_device(u"\\Driver\\A", echo_, other), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(um::control::register_device(u"\\Device\\A", nullptr, other), STATUS_INVALID_PARAMETER);
  // No refusal touches `other`.
  EXPECT_FALSE(other.registered());
  DWORD returned = 0;
  // No device handle has this value, so the call fails with ERROR_INVALID_HANDLE after the
  // argument checks pass.
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x4242), kReadCode, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ntdll's names: present, and a test can take either away.
TEST_F(DeviceTest, NtdllNamesTheRoutinesUntilOneIsRemoved) {
  const HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  // GetProcAddress on ntdll returns the functions defined for the device table.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")), reinterpret_cast<void*>(&NtCreateFile));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtClose")), reinterpret_cast<void*>(&NtClose));
  // Removing NtClose makes GetProcAddress fail with ERROR_PROC_NOT_FOUND while NtCreateFile stays
  // reachable.
  um::control::set_proc_address(ntdll, "NtClose", nullptr);
  EXPECT_EQ(GetProcAddress(ntdll, "NtClose"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
}

}  // namespace devices_test
