/*
 * Tests the device namespace and device I/O against a TestDevice handler registered as
 * \Device\Test in every test, opened through ZwCreateFile or ZwOpenFile and sent controls through
 * ZwDeviceIoControlFile. Parameterised tables cover which names and dispositions open, how each
 * handler answer reaches the caller's status, IO_STATUS_BLOCK and buffer, and which names
 * register. The control helper pre-fills the output with '.' and the status block with sentinels,
 * so any byte or field the call left alone shows in the expected result. Other tests follow a
 * registration through unregistering, moving, re-registering and destruction, and death tests
 * check the stops for IRQL and handler contract breaches.
 */
#include "km/device.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/zw_test_support.h"
#include "km/control/device.h"
#include "km/irql.h"
#include "km/registry.h"
#include "testing/kernel/kernel_fixture.h"

namespace {

using km::control::DeviceHandler;
using km::control::DeviceRegistration;
using km::control::register_device;
using km::testing_support::Handle;
using km::testing_support::ObjectName;

// Known Windows codes, so the layout is checked against numbers that exist outside this code.
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 1, METHOD_BUFFERED, FILE_READ_ACCESS) == 0x00224004);
// 0x2D << 16 is 0x2D0000, and 0x420 << 2 is 0x1080; method and access add nothing.
static_assert(CTL_CODE(0x2D, 0x420, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x002D1080);  // storage device number
// Access 3 << 14 is 0xC000 and function 4 << 2 is 0x10, so with 0x70000 for the device type the
// sum is 0x7C010.
static_assert(CTL_CODE(0x07, 0x004, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS) == 0x0007C010);
// The device type is the top 16 bits.
static_assert(DEVICE_TYPE_FROM_CTL_CODE(0x0007C010) == 0x07);
// The method is the low two bits.
static_assert(METHOD_FROM_CTL_CODE(CTL_CODE(FILE_DEVICE_UNKNOWN, 2, METHOD_NEITHER, FILE_ANY_ACCESS)) ==
              METHOD_NEITHER);

// Bits 14 and 15 hold the required access. ZwDeviceIoControlFile demands the same bits in the
// handle's grant, since FILE_READ_ACCESS and FILE_WRITE_ACCESS equal FILE_READ_DATA and
// FILE_WRITE_DATA.
constexpr ULONG kQuery = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS);
constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFailing = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Needs FILE_WRITE_DATA. The open helper grants only FILE_READ_DATA by default, so this code is
// denied there.
constexpr ULONG kWriting = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG kUnknown = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x8FF, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Breaks the handler contract; call_handler stops on it.
constexpr ULONG kOverrun = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Also breaks the contract: a pending answer stops the kernel.
constexpr ULONG kPending = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A device answering a few controls the way drivers commonly do, recording what reaches it.
class TestDevice : public DeviceHandler {
 public:
  // Records the access the handle would get and answers with open_status. A failure there leaves
  // no handle.
  NTSTATUS open(ACCESS_MASK granted_access) override {
    opens.push_back(granted_access);
    return open_status;
  }

  // Works on its own copies of the caller's buffers. On an error ZwDeviceIoControlFile copies
  // nothing back and leaves the IO_STATUS_BLOCK alone.
  NTSTATUS device_control(ULONG code, std::span<const UCHAR> input, std::span<UCHAR> output,
                          ULONG_PTR& information) override {
    controls.push_back(code);
    switch (code) {
      case kQuery:  // four fixed bytes
        // An error, so the caller's buffer keeps its dots: "ShortOutput" expects "...".
        if (output.size() < 4) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(output.data(), "WXYZ", 4);
        information = 4;
        return STATUS_SUCCESS;
      case kEcho:  // the input back; what does not fit is cut, with a warning
        // "abcdef" into 4 bytes gives information 4. STATUS_BUFFER_OVERFLOW is a warning, not an
        // error, so "abcd" still reaches the caller and the block is completed.
        information = std::min(input.size(), output.size());
        std::copy_n(input.begin(), information, output.begin());
        return information < input.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
      case kFailing:  // scribbles over the output, then fails
      case kWriting:
        // Fills only the handler's copy. For kFailing the error means the caller sees "....",
        // while kWriting succeeds and copies all of it.
        std::fill(output.begin(), output.end(), '!');
        information = output.size();
        return code == kFailing ? STATUS_DEVICE_NOT_READY : STATUS_SUCCESS;
      case kOverrun:
        // One byte past the buffer, which call_handler answers with a bug check.
        information = output.size() + 1;
        return STATUS_SUCCESS;
      case kPending:
        return STATUS_PENDING;
      default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

  // Set by a test to make the next open fail.
  NTSTATUS open_status = STATUS_SUCCESS;
  // The granted access of each open that reached the handler.
  std::vector<ACCESS_MASK> opens;
  // The code of each control that reached the handler.
  std::vector<ULONG> controls;
};

// A status no routine here sets, so an io.Status still equal to it shows the block was never
// completed.
constexpr NTSTATUS kUntouchedStatus = NTSTATUS_VALUE(0x0BADF00D);
// The same marker for io.Information.
constexpr ULONG_PTR kUntouchedInformation = 0xBAD;

// The outcome of one control as the caller sees it.
struct ControlResult {
  NTSTATUS status;
  IO_STATUS_BLOCK io;
  std::string output;
};

// Every test has \Device\Test registered with a TestDevice.
class DeviceTest : public testing_support::KernelTest {
 protected:
  // Registers after the kernel starts. A failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(register_device(u"\\Device\\Test", device_, registration_), STATUS_SUCCESS);
  }

  // Shares read, write and delete, so a test can hold several handles on one name without a
  // sharing conflict.
  static NTSTATUS open(std::u16string_view name, Handle& handle, ACCESS_MASK access = FILE_READ_DATA,
                       ULONG disposition = FILE_OPEN, ULONG options = FILE_NON_DIRECTORY_FILE,
                       IO_STATUS_BLOCK* io = nullptr) {
    ObjectName object_name(name);
    IO_STATUS_BLOCK ignored{};
    return ZwCreateFile(handle.out(), access, object_name.get(), io != nullptr ? io : &ignored, nullptr, 0,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition, options, nullptr, 0);
  }

  // Sends `code` with `input`, into an output buffer of `output_length` bytes filled with '.'
  // beforehand, so what the call left untouched shows.
  static ControlResult control(HANDLE handle, ULONG code, std::string input, ULONG output_length) {
    // The output starts as output_length dots, so the expected strings show exactly which bytes
    // were written.
    ControlResult result{kUntouchedStatus, {}, std::string(output_length, '.')};
    result.io.Status = kUntouchedStatus;
    result.io.Information = kUntouchedInformation;
    // Empty input and zero-length output go as nullptr with length 0, a pairing
    // ZwDeviceIoControlFile accepts. A nullptr with a nonzero length is STATUS_INVALID_PARAMETER.
    result.status = ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &result.io, code,
                                          input.empty() ? nullptr : input.data(), static_cast<ULONG>(input.size()),
                                          output_length == 0 ? nullptr : result.output.data(), output_length);
    return result;
  }

  // Shared with the registration, so the test can read the records after the calls.
  std::shared_ptr<TestDevice> device_ = std::make_shared<TestDevice>();
  // Its destructor unregisters \Device\Test when the test ends.
  DeviceRegistration registration_;
};

// --- Opening -----------------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  const char16_t* path;
  ULONG disposition;
  ULONG options;
  NTSTATUS status;
};

class DeviceOpenTest : public DeviceTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DeviceOpenTest, OpensWhatTheNamespaceHolds) {
  const OpenCase& c = GetParam();
  Handle handle;
  IO_STATUS_BLOCK io{};
  io.Information = kUntouchedInformation;
  // The helper's default access is FILE_READ_DATA, so a successful open records one grant.
  ASSERT_EQ(open(c.path, handle, FILE_READ_DATA, c.disposition, c.options, &io), c.status);
  if (NT_SUCCESS(c.status)) {
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(io.Information, ULONG_PTR{FILE_OPENED});
    EXPECT_EQ(device_->opens.size(), 1u);
  } else {
    EXPECT_EQ(handle.value, nullptr);
    // Every refusal returns before complete(), so io.Information keeps its marker.
    EXPECT_EQ(io.Information, kUntouchedInformation);
    EXPECT_TRUE(device_->opens.empty()) << "a refused name never reaches the device";
  }
}

// open_device checks in a fixed order: an empty component first, then the lookup, then components
// below the device, then the disposition, then the directory option. That order explains why
// FILE_OPEN_IF on a missing name gives NAME_NOT_FOUND and not INVALID_PARAMETER.
INSTANTIATE_TEST_SUITE_P(
    Device, DeviceOpenTest,
    ::testing::Values(
        OpenCase{"Open", u"\\Device\\Test", FILE_OPEN, FILE_NON_DIRECTORY_FILE, STATUS_SUCCESS},
        OpenCase{"AnyCase", u"\\DEVICE\\tEsT", FILE_OPEN, 0, STATUS_SUCCESS},
        OpenCase{"OpenIf", u"\\Device\\Test", FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT, STATUS_SUCCESS},
        OpenCase{"Missing", u"\\Device\\Missing", FILE_OPEN, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        OpenCase{"OpenIfCreatesNoDevice", u"\\Device\\Missing", FILE_OPEN_IF, 0, STATUS_OBJECT_NAME_NOT_FOUND},
        OpenCase{"BelowAMissingDevice", u"\\Device\\Missing\\x", FILE_OPEN, 0, STATUS_OBJECT_PATH_NOT_FOUND},
        OpenCase{"BelowADevice", u"\\Device\\Test\\x", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        OpenCase{"NoDeviceName", u"\\Device\\", FILE_OPEN, 0, STATUS_OBJECT_NAME_INVALID},
        OpenCase{"Create", u"\\Device\\Test", FILE_CREATE, 0, STATUS_INVALID_PARAMETER},
        OpenCase{"Supersede", u"\\Device\\Test", FILE_SUPERSEDE, 0, STATUS_INVALID_PARAMETER},
        OpenCase{"OverwriteIf", u"\\Device\\Test", FILE_OVERWRITE_IF, 0, STATUS_INVALID_PARAMETER},
        OpenCase{"AsADirectory", u"\\Device\\Test", FILE_OPEN, FILE_DIRECTORY_FILE, STATUS_NOT_A_DIRECTORY}),
    [](const ::testing::TestParamInfo<OpenCase>& param) { return param.param.name; });

TEST_F(DeviceTest, TheHandlerSeesTheGrantedAccessAndMayRefuse) {
  Handle handle;
  // GENERIC_READ is mapped before the handler sees it, which receives FILE_GENERIC_READ.
  ASSERT_EQ(open(u"\\Device\\Test", handle, GENERIC_READ), STATUS_SUCCESS);
  ASSERT_EQ(device_->opens.size(), 1u);
  EXPECT_EQ(device_->opens[0], ACCESS_MASK{FILE_GENERIC_READ});

  device_->open_status = STATUS_ACCESS_DENIED;
  Handle refused;
  EXPECT_EQ(open(u"\\Device\\Test", refused), STATUS_ACCESS_DENIED);
  EXPECT_EQ(refused.value, nullptr);
}

TEST_F(DeviceTest, ZwOpenFileOpensADevice) {
  Handle handle;
  ObjectName name(u"\\Device\\Test");
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(ZwOpenFile(handle.out(), FILE_READ_DATA, name.get(), &io, FILE_SHARE_READ, 0), STATUS_SUCCESS);
  // The handle holds FILE_READ_DATA, so kQuery's read requirement is met.
  EXPECT_EQ(control(handle.value, kQuery, "", 4).status, STATUS_SUCCESS);
}

// --- Controls ----------------------------------------------------------------------------------

struct ControlCase {
  const char* name;
  ULONG code;
  std::string input;
  ULONG output_length;
  NTSTATUS status;
  ULONG_PTR information;  // kUntouchedInformation: the IO_STATUS_BLOCK is left as it was
  std::string output;     // the caller's buffer afterwards ('.' where nothing was written)
};

class DeviceControlTest : public DeviceTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(DeviceControlTest, TheCallerGetsWhatTheDeviceAnswered) {
  const ControlCase& c = GetParam();
  Handle handle;
  ASSERT_EQ(open(u"\\Device\\Test", handle), STATUS_SUCCESS);
  const ControlResult result = control(handle.value, c.code, c.input, c.output_length);
  EXPECT_EQ(result.status, c.status);
  // For an error answer both fields keep their markers. Otherwise io.Status equals the returned
  // status.
  EXPECT_EQ(result.io.Status, c.information == kUntouchedInformation ? kUntouchedStatus : c.status);
  EXPECT_EQ(result.io.Information, c.information);
  EXPECT_EQ(result.output, c.output);
  EXPECT_EQ(handle.close(), STATUS_SUCCESS);
}

// "NoBuffers" succeeds with information 0, so nothing is copied but the block is completed.
// "TheHandleLacksTheCodesAccess" is refused before the handler runs.
INSTANTIATE_TEST_SUITE_P(
    Device, DeviceControlTest,
    ::testing::Values(ControlCase{"SuccessCopiesTheInformationBytes", kQuery, "", 6, STATUS_SUCCESS, 4, "WXYZ.."},
                      ControlCase{"ShortOutput", kQuery, "", 3, STATUS_BUFFER_TOO_SMALL, kUntouchedInformation, "..."},
                      ControlCase{"WrongCode", kUnknown, "", 4, STATUS_INVALID_DEVICE_REQUEST, kUntouchedInformation,
                                  "...."},
                      ControlCase{"HandlerFailureLeavesTheOutput", kFailing, "", 4, STATUS_DEVICE_NOT_READY,
                                  kUntouchedInformation, "...."},
                      ControlCase{"InputReachesTheDevice", kEcho, "abc", 5, STATUS_SUCCESS, 3, "abc.."},
                      ControlCase{"AWarningStillCopies", kEcho, "abcdef", 4, STATUS_BUFFER_OVERFLOW, 4, "abcd"},
                      ControlCase{"NoBuffers", kEcho, "", 0, STATUS_SUCCESS, 0, ""},
                      ControlCase{"TheHandleLacksTheCodesAccess", kWriting, "", 4, STATUS_ACCESS_DENIED,
                                  kUntouchedInformation, "...."}),
    [](const ::testing::TestParamInfo<ControlCase>& param) { return param.param.name; });

TEST_F(DeviceTest, ACodeNeedingWriteAccessPassesOnAWriteHandleOnly) {
  Handle reader;
  Handle writer;
  ASSERT_EQ(open(u"\\Device\\Test", reader, FILE_READ_DATA), STATUS_SUCCESS);
  ASSERT_EQ(open(u"\\Device\\Test", writer, FILE_WRITE_DATA), STATUS_SUCCESS);
  // FILE_READ_DATA grants bit 1 only, while kWriting requires bit 2.
  EXPECT_EQ(control(reader.value, kWriting, "", 1).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(writer.value, kWriting, "", 1).status, STATUS_SUCCESS);
  // A write-only handle lacks the read bit kQuery requires.
  EXPECT_EQ(control(writer.value, kQuery, "", 4).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(device_->controls, std::vector<ULONG>{kWriting}) << "a denied control never reaches the device";
}

// METHOD_BUFFERED callers often hand one buffer for both directions; the device reads its own copy
// of the input, so the answer cannot overwrite input it has yet to read.
TEST_F(DeviceTest, OneBufferCanCarryTheInputAndTheOutput) {
  Handle handle;
  ASSERT_EQ(open(u"\\Device\\Test", handle), STATUS_SUCCESS);
  char buffer[] = "ping";
  IO_STATUS_BLOCK io{};
  // The handler reads a vector copy of the input and writes a separate output vector, which is
  // copied back only after it returns.
  ASSERT_EQ(ZwDeviceIoControlFile(handle.value, nullptr, nullptr, nullptr, &io, kEcho, buffer, 4, buffer, 4),
            STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer), "ping");
  EXPECT_EQ(io.Information, 4u);
}

TEST_F(DeviceTest, ControlsNeedADeviceHandleAndSoundArguments) {
  std::filesystem::create_directories(sandbox_root() / "c");
  Handle file;
  ASSERT_EQ(open(u"\\??\\C:\\f.txt", file, FILE_READ_DATA, FILE_OPEN_IF), STATUS_SUCCESS);
  EXPECT_EQ(control(file.value, kQuery, "", 4).status, STATUS_INVALID_DEVICE_REQUEST);

  Handle key;
  ObjectName key_name(u"\\Registry\\Machine\\DeviceTest");
  ASSERT_EQ(ZwCreateKey(key.out(), KEY_READ, key_name.get(), 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  // reference_handle refuses a key handle as the wrong object type, before any device check.
  EXPECT_EQ(control(key.value, kQuery, "", 4).status, STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(control(reinterpret_cast<HANDLE>(0x1234), kQuery, "", 4).status, STATUS_INVALID_HANDLE);

  Handle device;
  ASSERT_EQ(open(u"\\Device\\Test", device), STATUS_SUCCESS);
  char output[4];
  // No IO_STATUS_BLOCK. This argument check comes before the handle is even referenced.
  EXPECT_EQ(ZwDeviceIoControlFile(device.value, nullptr, nullptr, nullptr, nullptr, kQuery, nullptr, 0, output, 4),
            STATUS_INVALID_PARAMETER);
  IO_STATUS_BLOCK io{};
  // A nonzero output length with no output buffer.
  EXPECT_EQ(ZwDeviceIoControlFile(device.value, nullptr, nullptr, nullptr, &io, kQuery, nullptr, 0, nullptr, 4),
            STATUS_INVALID_PARAMETER);
  // A nonzero input length with no input buffer.
  EXPECT_EQ(ZwDeviceIoControlFile(device.value, nullptr, nullptr, nullptr, &io, kEcho, nullptr, 2, output, 4),
            STATUS_INVALID_PARAMETER);
  // None of the refusals above reached the handler.
  EXPECT_TRUE(device_->controls.empty());
}

TEST_F(DeviceTest, ADeviceHandleDoesNoFileIo) {
  Handle handle;
  ASSERT_EQ(open(u"\\Device\\Test", handle, FILE_READ_DATA | FILE_WRITE_DATA, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT),
            STATUS_SUCCESS);
  char buffer[8] = {};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(ZwReadFile(handle.value, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, nullptr, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(ZwWriteFile(handle.value, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, nullptr, nullptr),
            STATUS_INVALID_DEVICE_REQUEST);
  FILE_STANDARD_INFORMATION standard{};
  EXPECT_EQ(ZwQueryInformationFile(handle.value, &io, &standard, sizeof standard, FileStandardInformation),
            STATUS_INVALID_DEVICE_REQUEST);
  FILE_POSITION_INFORMATION position{};
  EXPECT_EQ(ZwSetInformationFile(handle.value, &io, &position, sizeof position, FilePositionInformation),
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(ZwFlushBuffersFile(handle.value, &io), STATUS_INVALID_DEVICE_REQUEST);
}

// --- Registration ------------------------------------------------------------------------------

struct RegisterCase {
  const char* name;
  const char16_t* device_name;
  bool with_handler;
  NTSTATUS status;
};

class DeviceRegisterTest : public DeviceTest, public ::testing::WithParamInterface<RegisterCase> {};

TEST_P(DeviceRegisterTest, TakesOneFreeNameUnderDevice) {
  const RegisterCase& c = GetParam();
  DeviceRegistration registration;
  ASSERT_EQ(register_device(c.device_name, c.with_handler ? std::make_shared<TestDevice>() : nullptr, registration),
            c.status);
  // registered() is true only after a success; a failure leaves the registration empty, with an
  // empty name.
  EXPECT_EQ(registration.registered(), NT_SUCCESS(c.status));
  EXPECT_EQ(registration.name(), NT_SUCCESS(c.status) ? std::u16string_view(c.device_name) : std::u16string_view());
}

// The prefix and the device component are both compared without case, so \Device\TEST collides
// with \Device\Test.
INSTANTIATE_TEST_SUITE_P(
    Device, DeviceRegisterTest,
    ::testing::Values(RegisterCase{"AFreeName", u"\\Device\\Other", true, STATUS_SUCCESS},
                      RegisterCase{"AnyCaseOfThePrefix", u"\\DEVICE\\Other", true, STATUS_SUCCESS},
                      RegisterCase{"ANameTakenInAnotherCase", u"\\Device\\TEST", true, STATUS_OBJECT_NAME_COLLISION},
                      RegisterCase{"NoHandler", u"\\Device\\Other", false, STATUS_INVALID_PARAMETER},
                      RegisterCase{"NotUnderDevice", u"\\??\\Other", true, STATUS_OBJECT_NAME_INVALID},
                      RegisterCase{"NoLeadingBackslash", u"Device\\Other", true, STATUS_OBJECT_NAME_INVALID},
                      RegisterCase{"NoName", u"\\Device\\", true, STATUS_OBJECT_NAME_INVALID},
                      RegisterCase{"TwoComponents", u"\\Device\\Other\\Sub", true, STATUS_OBJECT_NAME_INVALID}),
    [](const ::testing::TestParamInfo<RegisterCase>& param) { return param.param.name; });

TEST_F(DeviceTest, AFailedRegistrationKeepsWhatTheRegistrationHeld) {
  // register_device returns on the collision before it assigns, so registration_ keeps
  // \Device\Test and the device stays openable.
  EXPECT_EQ(register_device(u"\\Device\\Test", std::make_shared<TestDevice>(), registration_),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(registration_.name(), u"\\Device\\Test");
  Handle handle;
  EXPECT_EQ(open(u"\\Device\\Test", handle), STATUS_SUCCESS);
}

TEST_F(DeviceTest, HandlesOpenAcrossAnUnregistrationAnswerDeviceRemoved) {
  Handle old_handle;
  ASSERT_EQ(open(u"\\Device\\Test", old_handle), STATUS_SUCCESS);
  // Takes the name out of the namespace and the handler out of the shared record. The old handle's
  // DeviceFile still points at that record, now without a handler.
  registration_.unregister();
  EXPECT_FALSE(registration_.registered());

  EXPECT_EQ(control(old_handle.value, kQuery, "", 4).status, STATUS_DEVICE_REMOVED);
  EXPECT_TRUE(device_->controls.empty());
  Handle refused;
  EXPECT_EQ(open(u"\\Device\\Test", refused), STATUS_OBJECT_NAME_NOT_FOUND);

  // A new device under the same name is not the one the old handle opened.
  auto successor = std::make_shared<TestDevice>();
  // A fresh record. The old handle keeps the removed one, so it still answers
  // STATUS_DEVICE_REMOVED.
  ASSERT_EQ(register_device(u"\\Device\\Test", successor, registration_), STATUS_SUCCESS);
  Handle new_handle;
  ASSERT_EQ(open(u"\\Device\\Test", new_handle), STATUS_SUCCESS);
  EXPECT_EQ(control(old_handle.value, kQuery, "", 4).status, STATUS_DEVICE_REMOVED);
  EXPECT_EQ(control(new_handle.value, kQuery, "", 4).status, STATUS_SUCCESS);
  EXPECT_EQ(successor->controls, std::vector<ULONG>{kQuery});
  // Closing works even though the device is gone.
  EXPECT_EQ(old_handle.close(), STATUS_SUCCESS);
}

TEST_F(DeviceTest, ARegistrationLastsAsLongAsItsObject) {
  {
    DeviceRegistration scoped;
    ASSERT_EQ(register_device(u"\\Device\\Scoped", std::make_shared<TestDevice>(), scoped), STATUS_SUCCESS);
    // The move leaves `scoped` empty, so only `moved` unregisters, at the end of the block.
    DeviceRegistration moved = std::move(scoped);
    EXPECT_FALSE(scoped.registered());
    Handle handle;
    EXPECT_EQ(open(u"\\Device\\Scoped", handle), STATUS_SUCCESS);
  }
  Handle handle;
  EXPECT_EQ(open(u"\\Device\\Scoped", handle), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DeviceTest, RegisteringAgainThroughARegistrationReleasesItsOldName) {
  // The move assignment into registration_ unregisters \Device\Test before it takes
  // \Device\Renamed.
  ASSERT_EQ(register_device(u"\\Device\\Renamed", device_, registration_), STATUS_SUCCESS);
  Handle handle;
  EXPECT_EQ(open(u"\\Device\\Test", handle), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(open(u"\\Device\\Renamed", handle), STATUS_SUCCESS);
}

// --- Faults ------------------------------------------------------------------------------------

using DeviceDeathTest = DeviceTest;

TEST_F(DeviceDeathTest, ControlsAbovePassiveLevelStop) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary
  // rather than a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Handle handle;
  ASSERT_EQ(open(u"\\Device\\Test", handle), STATUS_SUCCESS);
  // require_passive_level stops with a message that names the routine.
  EXPECT_DEATH(
      {
        KIRQL old_irql;
        KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
        control(handle.value, kQuery, "", 4);
      },
      "ZwDeviceIoControlFile above PASSIVE_LEVEL");
}

TEST_F(DeviceDeathTest, AHandlerBreakingItsContractStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Handle handle;
  ASSERT_EQ(open(u"\\Device\\Test", handle), STATUS_SUCCESS);
  // Each statement runs in a separate child process, so the first stop does not prevent the second
  // check.
  EXPECT_DEATH(control(handle.value, kOverrun, "", 4), "reported more output than the buffer holds");
  EXPECT_DEATH(control(handle.value, kPending, "", 4), "left a control pending");
}

}  // namespace
