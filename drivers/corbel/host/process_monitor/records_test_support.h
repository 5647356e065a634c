// What the process records' tests share: Corbel running, a user's program with its image file,
// command line and token, creation infos as the extended notification hands them over, and builds
// read back through the record reader.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image_paths.h"
#include "process_records.h"
#include "km/control/process.h"
#include "km/control/security.h"
#include "km/km.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/process_fixtures.h"
#include "testing/kernel/token_fixtures.h"
#include "readers/process_records.h"

namespace records_testing {

using process_record_reading::Bytes;
using process_record_reading::ProcessRecordReading;
using process_record_reading::read_process_record;

inline constexpr char16_t kAppDosPath[] = u"C:\\Program Files\\App\\app.exe";
inline constexpr char16_t kAppNativePath[] = u"\\Device\\HarddiskVolume1\\Program Files\\App\\app.exe";
inline constexpr char16_t kAppNormalizedPath[] = u"C:\\PROGRAM FILES\\APP\\APP.EXE";
inline constexpr char16_t kAppCommandLine[] = u"\"C:\\Program Files\\App\\app.exe\" /run";
inline constexpr char16_t kAliceName[] = u"CONTOSO\\alice";

// A counted string over the text, which the caller keeps alive.
inline UNICODE_STRING counted(std::u16string_view text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text.data())};
}

inline std::u16string text_of(PCUNICODE_STRING string) {
  if (string == nullptr) return u"-";
  return std::u16string(string->Buffer, string->Length / sizeof(char16_t));
}

// A counted string of the routes (image_paths.h), freed at the end of the scope.
struct HeldString {
  HeldString() = default;
  HeldString(const HeldString&) = delete;
  HeldString& operator=(const HeldString&) = delete;
  ~HeldString() { ProcMonString_Free(string); }

  std::u16string text() const { return text_of(string); }

  PUNICODE_STRING string = nullptr;
};

// The object a record is built for; the record is freed at the end of the scope.
struct RecordTarget {
  explicit RecordTarget(ULONG64 pid) {
    info.pid = pid;
    info.parent_pid = 0x1234;
    info.unique_pid = 7;
    info.parent_unique_pid = 3;
  }
  RecordTarget(const RecordTarget&) = delete;
  RecordTarget& operator=(const RecordTarget&) = delete;
  ~RecordTarget() { ProcessNotifyRecord_Free(info.record); }

  ProcessRecordReading read() const {
    if (info.record == nullptr) {
      ProcessRecordReading none;
      none.error = "no record";
      return none;
    }
    return read_process_record(info.record, info.record->header.size);
  }

  ProcessMonInfo info{};
};

// The creation info of the extended notification for a process made from kAppDosPath.
struct CreationInfo {
  CreationInfo(const std::u16string& image, const std::u16string& command, PFILE_OBJECT file)
      : image_text(image), command_text(command) {
    image_name = counted(image_text);
    command_line = counted(command_text);
    info.Size = sizeof(info);
    info.FileOpenNameAvailable = 1;
    info.FileObject = file;
    info.ImageFileName = &image_name;
    info.CommandLine = &command_line;
  }
  CreationInfo(const CreationInfo&) = delete;
  CreationInfo& operator=(const CreationInfo&) = delete;

  std::u16string image_text;
  std::u16string command_text;
  UNICODE_STRING image_name;
  UNICODE_STRING command_line;
  PS_CREATE_NOTIFY_INFO info{};
};

class RecordsTest : public corbel_testing::CorbelTest {
 protected:
  // A user logged on at the console of session 1, whose token also holds a deny-only group and
  // a disabled one.
  static km::control::TokenSpec alice_token_spec() {
    km::control::TokenSpec spec = testing_support::interactive_token_spec(LUID{0x5000, 0}, 1);
    spec.groups.push_back({"S-1-5-32-544", SE_GROUP_USE_FOR_DENY_ONLY});
    spec.groups.push_back({"S-1-5-32-555", 0});
    return spec;
  }

  static km::control::ProcessSpec app_spec(PACCESS_TOKEN token) {
    km::control::ProcessSpec spec;
    spec.token = token;
    spec.session_id = 1;
    spec.image_file = kAppDosPath;
    spec.command_line = kAppCommandLine;
    spec.load_image_at_creation = false;
    return spec;
  }

  // The process's image file object, referenced (release with ObDereferenceObject).
  static PFILE_OBJECT image_file_of(PEPROCESS process) {
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(ProcMon_ReferenceProcessFile(process, &file), STATUS_SUCCESS);
    return file;
  }

  static NTSTATUS build(RecordTarget& target, PCUNICODE_STRING image_name, PPS_CREATE_NOTIFY_INFO creation_info,
                        PEPROCESS process) {
    return ProcMon_BuildNotifyRecord(&target.info, ProcessNotifySources{image_name, creation_info, process});
  }

  // The record of a new process of `spec`, built from its object alone after `arrange` ran with
  // it, and read back.
  static ProcessRecordReading record_of(const km::control::ProcessSpec& spec,
                                        const std::function<void(PEPROCESS)>& arrange = {}) {
    testing_support::TestProcess process(spec);
    ProcessRecordReading reading;
    reading.error = "no process";
    if (process.get() == nullptr) return reading;
    if (arrange) arrange(process.get());
    RecordTarget target(process.id());
    const NTSTATUS status = build(target, nullptr, nullptr, process.get());
    if (status != STATUS_SUCCESS) {
      reading.error = "build failed with " + std::to_string(status);
      return reading;
    }
    return target.read();
  }

  // A kernel handle of the process with PROCESS_QUERY_INFORMATION (close with ZwClose).
  static HANDLE open_handle(PEPROCESS process) {
    HANDLE handle = nullptr;
    EXPECT_EQ(ObOpenObjectByPointer(process, OBJ_KERNEL_HANDLE, nullptr, PROCESS_QUERY_INFORMATION, *PsProcessType,
                                    KernelMode, &handle),
              STATUS_SUCCESS);
    return handle;
  }

  static Bytes sid(const std::string& text) { return *km::control::parse_sid(text); }
};

}  // namespace records_testing
