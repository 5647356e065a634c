/*
 * Drives the device double through the kernel's own calls, opening and querying it the way the
 * support driver does, and checks each mode's answer, the record the double keeps and how changes
 * to the shared state reach it. Every test gets a copy installed over a state file in its own
 * sandbox directory, destroyed before the kernel fixture tears down. The mode table is one
 * parameterised suite. The other tests change the state between calls on one open handle, from
 * child processes, by writing a malformed file, by putting a directory at the path, and by
 * uninstalling and installing again.
 */
#include "moriad/moriad.h"

#include <fstream>
#include <optional>

#include "km/km.h"
#include "testing/kernel/kernel_fixture.h"
#include "testing/support/scratch.h"

namespace peers::moriad {
namespace {

using ::testing_support::expect_child_succeeded;
using ::testing_support::start_child;

// Preset into the answer fields and the I/O status block, so that a field no call wrote still
// holds it, which tells "left alone" apart from a real status.
constexpr NTSTATUS kNotWritten = NTSTATUS_VALUE(0x0BADF00D);

// Opens the device as the support driver does: for reading data, sharing everything, an existing
// non-directory object, by a case-insensitive kernel-handle name.
NTSTATUS open_as_the_driver_does(HANDLE& device) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\Moriad_Sys");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  // FILE_OPEN only opens an existing object and never creates one.
  return ZwCreateFile(&device, FILE_READ_DATA, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                      nullptr, 0);
}

// What the support driver learns when it asks whether protection is active.
struct Answer {
  NTSTATUS open = kNotWritten;
  NTSTATUS control = kNotWritten;
  // The status starts as kNotWritten and Information as 0, so a control that fails without
  // touching the block shows kNotWritten in the mode cases.
  IO_STATUS_BLOCK io{{kNotWritten}, 0};
  ULONG state = 0;

  // The driver's rule: both calls and the I/O status succeed and the state is not zero.
  bool active() const { return NT_SUCCESS(open) && NT_SUCCESS(control) && NT_SUCCESS(io.Status) && state != 0; }
};

// The whole question as the support driver asks it: open, IOCTL_MORIAD_QUERY_STATE with no input
// and four bytes of output, close.
Answer ask_whether_protection_is_active() {
  Answer answer;
  HANDLE device = nullptr;
  answer.open = open_as_the_driver_does(device);
  // A failed open gives no handle: control stays kNotWritten and the state stays 0.
  if (!NT_SUCCESS(answer.open)) return answer;
  UCHAR state[4] = {};
  // The literal is the value of IOCTL_MORIAD_QUERY_STATE.
  answer.control =
      ZwDeviceIoControlFile(device, nullptr, nullptr, nullptr, &answer.io, 0x00224004, nullptr, 0, state, sizeof state);
  EXPECT_EQ(ZwClose(device), STATUS_SUCCESS);
  // Assembled little-endian, e.g. D4 C3 B2 A1 gives 0xA1B2C3D4. The top byte is cast to ULONG
  // first because state[3] would otherwise promote to int, and shifting a byte of 0x80 or more by
  // 24 overflows int. After a failed control the buffer is still all zeros.
  answer.state = state[0] | state[1] << 8 | state[2] << 16 | static_cast<ULONG>(state[3]) << 24;
  return answer;
}

// Every test has a copy of the double installed, its state file in the test's own directory.
class MoriadTest : public ::testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    moriad_.emplace(state_file_in(sandbox_root()));
    moriad_->install();
  }
  void TearDown() override {
    // Reset first, so that the double's destructor uninstalls while the kernel fixture still
    // exists.
    moriad_.reset();
    KernelTest::TearDown();
  }

  Moriad& moriad() { return *moriad_; }

  // output_length lets a test offer fewer or more than 4 bytes, up to the 8 of the local buffer.
  // The I/O block is thrown away and only the returned status counts.
  static NTSTATUS control(HANDLE device, ULONG code, ULONG output_length) {
    UCHAR output[8] = {};
    IO_STATUS_BLOCK io{};
    return ZwDeviceIoControlFile(device, nullptr, nullptr, nullptr, &io, code, nullptr, 0, output, output_length);
  }

 private:
  // Optional so the copy is built in SetUp after the kernel fixture and destroyed before it.
  std::optional<Moriad> moriad_;
};

// --- Each mode as the driver sees it -------------------------------------------------------------

struct ModeCase {
  const char* name;
  std::optional<State> state;  // nullopt: no state file at all
  NTSTATUS open;
  NTSTATUS control;    // kNotWritten where the open failed
  NTSTATUS io_status;  // kNotWritten where the I/O status block is left as it was
  ULONG_PTR information;
  ULONG answered;
  bool active;
};

class MoriadModeTest : public MoriadTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MoriadModeTest, TheDriversQuestionGetsTheModesAnswer) {
  const ModeCase& c = GetParam();
  // Without a state the test writes nothing, so the defaults answer: mode answers, value 0. A
  // failure is passed only with mode fails, because StateFile::set_mode throws invalid_argument
  // for a failure with any other mode.
  if (c.state) {
    moriad().set_mode(c.state->mode, c.state->mode == Mode::fails ? std::optional(c.state->failure) : std::nullopt);
    moriad().set_state(c.state->value);
  }
  const Answer answer = ask_whether_protection_is_active();
  EXPECT_EQ(answer.open, c.open);
  EXPECT_EQ(answer.control, c.control);
  EXPECT_EQ(answer.io.Status, c.io_status);
  EXPECT_EQ(answer.io.Information, c.information);
  EXPECT_EQ(answer.state, c.answered);
  EXPECT_EQ(answer.active(), c.active);
}

// In the fails rows the control returns the status and leaves the I/O block as it was, so
// io_status is kNotWritten and information 0. Absent stops at the open. AnswersLittleEndian uses
// four different bytes so any wrong order shows.
INSTANTIATE_TEST_SUITE_P(Moriad, MoriadModeTest,
                         ::testing::Values(ModeCase{"NoStateFileAnswersZero", std::nullopt, STATUS_SUCCESS,
                                                    STATUS_SUCCESS, STATUS_SUCCESS, 4, 0, false},
                                           ModeCase{"AnswersActive", State{Mode::answers, 1}, STATUS_SUCCESS,
                                                    STATUS_SUCCESS, STATUS_SUCCESS, 4, 1, true},
                                           ModeCase{"AnswersInactive", State{Mode::answers, 0}, STATUS_SUCCESS,
                                                    STATUS_SUCCESS, STATUS_SUCCESS, 4, 0, false},
                                           ModeCase{"AnswersLittleEndian", State{Mode::answers, 0xA1B2C3D4},
                                                    STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS, 4, 0xA1B2C3D4,
                                                    true},
                                           ModeCase{"FailsNotReadyByDefault", State{Mode::fails, 1}, STATUS_SUCCESS,
                                                    STATUS_DEVICE_NOT_READY, kNotWritten, 0, 0, false},
                                           ModeCase{"FailsWithTheStatusSet", State{Mode::fails, 1, STATUS_UNSUCCESSFUL},
                                                    STATUS_SUCCESS, STATUS_UNSUCCESSFUL, kNotWritten, 0, 0, false},
                                           ModeCase{"Absent", State{Mode::absent, 1}, STATUS_OBJECT_NAME_NOT_FOUND,
                                                    kNotWritten, kNotWritten, 0, 0, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& param) { return param.param.name; });

// The second question is refused at the open yet still recorded. With no handle it sends no
// control, so the double records two opens and one control.
TEST_F(MoriadTest, RecordsWhatReachesTheDevice) {
  moriad().set_state(1);
  ask_whether_protection_is_active();
  moriad().set_mode(Mode::absent);
  ask_whether_protection_is_active();

  const std::vector<ReceivedOpen> opens = moriad().opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].access, ACCESS_MASK{FILE_READ_DATA});
  EXPECT_EQ(opens[0].status, STATUS_SUCCESS);
  EXPECT_EQ(opens[1].status, STATUS_OBJECT_NAME_NOT_FOUND);
  const std::vector<ReceivedControl> controls = moriad().controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].code, IOCTL_MORIAD_QUERY_STATE);
  EXPECT_TRUE(controls[0].input.empty());
  EXPECT_EQ(controls[0].output_length, 4u);
  EXPECT_EQ(controls[0].status, STATUS_SUCCESS);
}

// All calls go over one handle. Each control reads the state file again, so the switch to fails
// takes effect on the handle already open.
TEST_F(MoriadTest, OnlyTheQueryWithRoomForItsAnswerSucceeds) {
  moriad().set_state(1);
  HANDLE device = nullptr;
  ASSERT_EQ(open_as_the_driver_does(device), STATUS_SUCCESS);
  const ULONG other_code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x002, METHOD_BUFFERED, FILE_READ_ACCESS);
  EXPECT_EQ(control(device, other_code, 4), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(control(device, IOCTL_MORIAD_QUERY_STATE, 3), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(control(device, IOCTL_MORIAD_QUERY_STATE, 8), STATUS_SUCCESS);
  moriad().set_mode(Mode::fails);
  EXPECT_EQ(control(device, IOCTL_MORIAD_QUERY_STATE, 3), STATUS_DEVICE_NOT_READY) << "failing beats a short buffer";
  EXPECT_EQ(ZwClose(device), STATUS_SUCCESS);
}

// The device stays registered in mode absent, so the same handle works again once the mode is back
// to answers.
TEST_F(MoriadTest, AHandleOpenWhenTheDeviceGoesAbsentAnswersDeviceRemoved) {
  HANDLE device = nullptr;
  ASSERT_EQ(open_as_the_driver_does(device), STATUS_SUCCESS);
  moriad().set_mode(Mode::absent);
  EXPECT_EQ(control(device, IOCTL_MORIAD_QUERY_STATE, 4), STATUS_DEVICE_REMOVED);
  moriad().set_mode(Mode::answers);
  EXPECT_EQ(control(device, IOCTL_MORIAD_QUERY_STATE, 4), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(device), STATUS_SUCCESS);
}

// --- Shared state ----------------------------------------------------------------------------------

TEST_F(MoriadTest, AChangeMadeByAnotherProcessShowsAtTheNextQuery) {
  moriad().set_state(1);
  EXPECT_TRUE(ask_whether_protection_is_active().active());
  const std::filesystem::path state_file = moriad().state_file();

  // Each child builds its own copy on the same path and only edits the file, never installing.
  // This process's device reads the child's change at its next query.
  expect_child_succeeded(start_child([&] {
    Moriad(state_file).set_state(0);
    return true;
  }));
  const Answer inactive = ask_whether_protection_is_active();
  EXPECT_EQ(inactive.control, STATUS_SUCCESS);
  EXPECT_FALSE(inactive.active());

  expect_child_succeeded(start_child([&] {
    Moriad(state_file).set_mode(Mode::fails, STATUS_UNSUCCESSFUL);
    return true;
  }));
  EXPECT_EQ(ask_whether_protection_is_active().control, STATUS_UNSUCCESSFUL);

  expect_child_succeeded(start_child([&] {
    Moriad(state_file).set_mode(Mode::absent);
    return true;
  }));
  EXPECT_EQ(ask_whether_protection_is_active().open, STATUS_OBJECT_NAME_NOT_FOUND);
  // Each change kept the others' keys: the value 0 from the first child and the status from the
  // second both survive the switch to absent.
  EXPECT_EQ(moriad().state(), (State{Mode::absent, 0, STATUS_UNSUCCESSFUL}));
}

TEST_F(MoriadTest, AMalformedStateFileFailsEveryQueryUntilMended) {
  moriad().set_state(1);
  // "active" is not a mode name, so this text written straight to the file makes it malformed.
  std::ofstream(moriad().state_file(), std::ios::binary) << "mode=active\nstate=1\n";
  const Answer answer = ask_whether_protection_is_active();
  // The open still succeeds on a malformed file; only the control fails, with
  // kUnreadableStateStatus.
  EXPECT_EQ(answer.open, STATUS_SUCCESS);
  EXPECT_EQ(answer.control, kUnreadableStateStatus);
  EXPECT_FALSE(answer.active());
  EXPECT_THROW(moriad().state(), MalformedState);

  // Writes through StateFile refuse a malformed file, so it is removed first, and set_state then
  // starts from the defaults.
  std::filesystem::remove(moriad().state_file());
  moriad().set_state(2);
  EXPECT_EQ(ask_whether_protection_is_active().state, 2u);
}

TEST_F(MoriadTest, AStateFileThatCannotBeReadFailsTheQuery) {
  std::filesystem::create_directory(moriad().state_file());  // read() on a directory fails
  // This reaches the system_error branch of readable_state, which gives the same status as a parse
  // fault.
  EXPECT_EQ(ask_whether_protection_is_active().control, kUnreadableStateStatus);
  std::filesystem::remove(moriad().state_file());
}

// --- Installation ------------------------------------------------------------------------------------

TEST_F(MoriadTest, UninstallingRemovesTheDeviceFromUnderOpenHandles) {
  HANDLE device = nullptr;
  ASSERT_EQ(open_as_the_driver_does(device), STATUS_SUCCESS);
  // The open handle can still be closed, but its control answers STATUS_DEVICE_REMOVED, and a new
  // open finds no name.
  moriad().uninstall();
  EXPECT_FALSE(moriad().installed());
  EXPECT_EQ(control(device, IOCTL_MORIAD_QUERY_STATE, 4), STATUS_DEVICE_REMOVED);
  EXPECT_EQ(ZwClose(device), STATUS_SUCCESS);
  EXPECT_EQ(ask_whether_protection_is_active().open, STATUS_OBJECT_NAME_NOT_FOUND);

  // Installing again registers the same device object, so queries succeed once more.
  moriad().install();
  EXPECT_EQ(ask_whether_protection_is_active().control, STATUS_SUCCESS);
}

TEST_F(MoriadTest, OneCopyPerProcessHoldsTheDevice) {
  moriad().install();  // again: nothing changes
  EXPECT_TRUE(moriad().installed());
  // A second copy in the same process cannot take the name: install throws and the copy stays
  // uninstalled.
  Moriad second(moriad().state_file());
  EXPECT_THROW(second.install(), std::runtime_error);
  EXPECT_FALSE(second.installed());
}

}  // namespace
}  // namespace peers::moriad
