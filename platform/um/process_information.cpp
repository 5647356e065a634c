// The process block that NtQueryInformationProcess hands out, and the command line its parameters
// hold. Any thread.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/text.h"
#include "um/control/command_line.h"
#include "um/module.h"
#include "um/process.h"
#include "um/winternl.h"

namespace {

constexpr NTSTATUS kStatusPending = 0x103;
// The most characters a UNICODE_STRING describes with room for a terminator (MaximumLength 65534).
constexpr size_t kLongestLine = 32766;

// The process's arguments as Linux keeps them (each ends with a zero), joined by spaces.
std::u16string arguments_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arguments{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!arguments.empty() && arguments.back() == '\0') arguments.pop_back();
  std::replace(arguments.begin(), arguments.end(), '\0', ' ');
  return platform::to_utf16(arguments);
}

struct ProcessBlock {
  std::mutex lock;
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  // Every line ever shown, so a block read before a change still points at valid text.
  std::set<std::u16string> lines;

  ProcessBlock() {
    peb.ProcessParameters = &parameters;
    show(arguments_line());
  }

  // Under the lock, or before the block is shared.
  void show(std::u16string line) {
    if (line.size() > kLongestLine) line.resize(kLongestLine);
    const std::u16string& kept = *lines.insert(std::move(line)).first;
    parameters.CommandLine.Length = static_cast<USHORT>(kept.size() * sizeof(WCHAR));
    parameters.CommandLine.MaximumLength = static_cast<USHORT>((kept.size() + 1) * sizeof(WCHAR));
    parameters.CommandLine.Buffer = const_cast<PWSTR>(kept.c_str());
  }
};

// Never destroyed: a block handed out stays valid while the process exits.
ProcessBlock& process_block() {
  static ProcessBlock* const instance = new ProcessBlock;
  return *instance;
}

}  // namespace

extern "C" {

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS informationClass, PVOID information,
                                   ULONG length, PULONG returnLength) {
  if (process != GetCurrentProcess()) return STATUS_INVALID_HANDLE;
  if (informationClass != ProcessBasicInformation) return STATUS_INVALID_INFO_CLASS;
  if (returnLength != nullptr) *returnLength = sizeof(PROCESS_BASIC_INFORMATION);
  if (length != sizeof(PROCESS_BASIC_INFORMATION) || information == nullptr) return STATUS_INFO_LENGTH_MISMATCH;
  PROCESS_BASIC_INFORMATION basic{};
  basic.ExitStatus = kStatusPending;
  basic.PebBaseAddress = &process_block().peb;
  basic.UniqueProcessId = GetCurrentProcessId();
  *static_cast<PROCESS_BASIC_INFORMATION*>(information) = basic;
  return STATUS_SUCCESS;
}

}  // extern "C"

namespace um::control {

void set_command_line(std::optional<std::u16string> line) {
  ProcessBlock& block = process_block();
  std::lock_guard guard(block.lock);
  block.show(line ? std::move(*line) : arguments_line());
}

}  // namespace um::control
