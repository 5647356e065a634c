/*
 * Tests the module calls through their Windows entry points. Each test starts with a marker in the
 * last error so it can tell a call that left the error alone. TearDown clears paths, name tables
 * and versions through reset_modules, so settings never leak between tests. Parameterized suites
 * cover GetModuleFileNameW truncation and GetModuleHandleW matching. Other tests cover
 * VirtualQuery of image, stack and unmapped memory, editing GetProcAddress tables, and the frames
 * RtlCaptureStackBackTrace picks.
 */
#include "um/control/modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "um/last_error.h"
#include "um/module.h"

namespace um_modules_test {

// What the last error reads when a call left it alone.
constexpr DWORD untouched_error = 0xDEAD;

// 30 characters; the array holds 31 with the terminator, and tool_path_length is 30.
constexpr char16_t tool_path[] = u"C:\\Program Files\\Tool\\tool.exe";
constexpr DWORD tool_path_length = sizeof(tool_path) / sizeof(char16_t) - 1;

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLastError(untouched_error); }
  void TearDown() override {
    um::control::reset_modules();
    SetLastError(ERROR_SUCCESS);
  }

  // Found by name because this library's default path ends in "ntdll.dll".
  static HMODULE ntdll() { return GetModuleHandleW(u"ntdll.dll"); }
};

std::u16string module_file_name(HMODULE module) {
  // The buffer is prefilled with '#', and the returned length builds the string, so a short count
  // shows up as a short string.
  std::vector<WCHAR> buffer(1024, u'#');
  const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::u16string(buffer.data(), length);
}

// One call with a given buffer size, and the result, text and last error expected.
struct TruncationCase {
  DWORD size;
  DWORD expected_result;
  std::u16string expected_text;  // what the buffer holds up to its first terminator
  DWORD expected_error;
  const char* why;
};

class ModuleFileNameTruncationTest : public ModulesTest, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(ModuleFileNameTruncationTest, CopiesOrTruncatesAsWindows) {
  const TruncationCase& c = GetParam();
  ASSERT_TRUE(um::control::set_executable_path(tool_path));
  std::vector<WCHAR> buffer(64, u'#');
  // The 64-entry buffer leaves buffer[c.size] in range for every case, the largest being 60.
  EXPECT_EQ(GetModuleFileNameW(nullptr, buffer.data(), c.size), c.expected_result) << c.why;
  EXPECT_EQ(GetLastError(), c.expected_error) << c.why;
  // With size 0 nothing is written, so the buffer has no terminator for the string read to stop
  // at.
  if (c.size > 0) {
    EXPECT_EQ(std::u16string(buffer.data()), c.expected_text) << c.why;
  }
  // Nothing is written past the buffer the caller gave.
  EXPECT_EQ(buffer[c.size], u'#') << c.why;
}

// Size 5 copies four characters and returns 5. Size 30 copies 29 and returns 30. Size 31 is the
// first that fits, returning 30 and leaving the error alone.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ModuleFileNameTruncationTest,
    ::testing::Values(TruncationCase{0, 0, u"", ERROR_INSUFFICIENT_BUFFER, "no room at all: nothing written"},
                      TruncationCase{1, 1, u"", ERROR_INSUFFICIENT_BUFFER, "room for the terminator alone"},
                      TruncationCase{5, 5, u"C:\\P", ERROR_INSUFFICIENT_BUFFER, "cut and terminated"},
                      TruncationCase{tool_path_length, tool_path_length,
                                     std::u16string(tool_path, tool_path_length - 1), ERROR_INSUFFICIENT_BUFFER,
                                     "the path fills the buffer, its terminator does not fit"},
                      TruncationCase{tool_path_length + 1, tool_path_length, tool_path, untouched_error,
                                     "exactly enough: the length without the terminator"},
                      TruncationCase{60, tool_path_length, tool_path, untouched_error, "ample room"}));

TEST_F(ModulesTest, FileNameRefusesANullBufferAndUnknownModules) {
  // A null buffer with a nonzero size is refused before any module lookup.
  EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  int not_a_module = 0;
  WCHAR buffer[16] = {};
  // The address of a local matches no module base, so the lookup fails.
  EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(&not_a_module), buffer, 16), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModulesTest, PathsUntilSetComeFromTheLoadedFiles) {
  EXPECT_EQ(module_file_name(ntdll()), u"C:\\Windows\\System32\\ntdll.dll");
  const std::u16string executable = module_file_name(nullptr);
  EXPECT_TRUE(executable.starts_with(u"C:\\Programs\\")) << std::string(executable.begin(), executable.end());
  EXPECT_TRUE(executable.ends_with(u".exe"));
  // A null handle and the executable's own handle give the same path.
  EXPECT_EQ(module_file_name(GetModuleHandleW(nullptr)), executable);
}

TEST_F(ModulesTest, EveryLoadedLibraryIsAModule) {
  // libpfbase.so: "lib" and ".so" give way to ".dll".
  const HMODULE base_library = GetModuleHandleW(u"pfbase.dll");
  ASSERT_NE(base_library, nullptr);
  EXPECT_NE(base_library, GetModuleHandleW(nullptr));
  EXPECT_NE(base_library, ntdll());
  EXPECT_EQ(module_file_name(base_library), u"C:\\Programs\\pfbase.dll");
  MEMORY_BASIC_INFORMATION info{};
  // The test expects to_utf8 to lie in the base library, so the allocation base of its code is
  // that library's handle.
  ASSERT_NE(VirtualQuery(reinterpret_cast<const void*>(&platform::to_utf8), &info, sizeof(info)), 0u);
  EXPECT_EQ(info.AllocationBase, static_cast<void*>(base_library));
}

TEST_F(ModulesTest, SetPathsLastUntilReset) {
  ASSERT_TRUE(um::control::set_executable_path(tool_path));
  ASSERT_TRUE(um::control::set_module_path(ntdll(), u"D:\\sys\\ntdll.dll"));
  EXPECT_EQ(module_file_name(nullptr), tool_path);
  // An upper-case full path still finds the set path: paths are compared without case.
  EXPECT_EQ(module_file_name(GetModuleHandleW(u"D:\\SYS\\NTDLL.DLL")), u"D:\\sys\\ntdll.dll");
  um::control::reset_modules();
  EXPECT_EQ(module_file_name(ntdll()), u"C:\\Windows\\System32\\ntdll.dll");
  // After reset the executable falls back to its default path.
  EXPECT_NE(module_file_name(nullptr), tool_path);
}

TEST_F(ModulesTest, SettingAPathNeedsALoadedModuleAndAPath) {
  int not_a_module = 0;
  EXPECT_FALSE(um::control::set_module_path(reinterpret_cast<HMODULE>(&not_a_module), u"C:\\x.dll"));
  EXPECT_FALSE(um::control::set_module_path(nullptr, u"C:\\x.dll"));
  // The executable is found, so only the empty path makes this fail.
  EXPECT_FALSE(um::control::set_executable_path(u""));
}

struct HandleCase {
  const char16_t* name;
  // Which module the name should find, or None for a failed lookup.
  enum { Executable, Ntdll, None } expected;
  const char* why;
};

class ModuleHandleTest : public ModulesTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(ModuleHandleTest, FindsModulesByNameOrPath) {
  const HandleCase& c = GetParam();
  ASSERT_TRUE(um::control::set_executable_path(tool_path));
  const HMODULE executable = GetModuleHandleW(nullptr);
  const HMODULE own = GetModuleHandleW(u"ntdll.dll");
  ASSERT_NE(executable, nullptr);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(executable, own);
  // Reset after setup, so only the call under test can change the last error.
  SetLastError(untouched_error);
  const HMODULE found = GetModuleHandleW(c.name);
  switch (c.expected) {
    case HandleCase::Executable:
      EXPECT_EQ(found, executable) << c.why;
      break;
    case HandleCase::Ntdll:
      EXPECT_EQ(found, own) << c.why;
      break;
    case HandleCase::None:
      EXPECT_EQ(found, nullptr) << c.why;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << c.why;
      break;
  }
}

// "ntdll." looks for "ntdll" and finds no such file name. "tool" looks for "tool.dll", not
// "tool.exe". "" becomes ".dll" and matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Names, ModuleHandleTest,
    ::testing::Values(HandleCase{nullptr, HandleCase::Executable, "null names the executable"},
                      HandleCase{u"ntdll.dll", HandleCase::Ntdll, "by file name"},
                      HandleCase{u"NTDLL.DLL", HandleCase::Ntdll, "case-insensitively"},
                      HandleCase{u"ntdll", HandleCase::Ntdll, "\".dll\" appended without an extension"},
                      HandleCase{u"ntdll.", HandleCase::None, "a trailing dot means no extension"},
                      HandleCase{u"c:\\windows\\system32\\ntdll.dll", HandleCase::Ntdll, "by full path"},
                      HandleCase{u"C:\\Other\\ntdll.dll", HandleCase::None, "a path must be the module's"},
                      HandleCase{u"tool.exe", HandleCase::Executable, "the executable by its set name"},
                      HandleCase{u"tool", HandleCase::None, "\"tool\" means tool.dll"},
                      HandleCase{u"C:\\Program Files\\Tool\\TOOL.EXE", HandleCase::Executable, "its set path"},
                      HandleCase{u"kernel32.dll", HandleCase::None, "not loaded"},
                      HandleCase{u"", HandleCase::None, "an empty name"}));

// Distinct addresses in this executable's code.
__attribute__((noinline)) void code_in_the_executable() { asm volatile(""); }

TEST_F(ModulesTest, VirtualQueryOfModuleCodeGivesTheModuleAsAllocationBase) {
  struct Case {
    const void* address;
    HMODULE module;
    const char* why;
  };
  // Taken from ntdll's table, so the address is code in this library.
  const auto capture = reinterpret_cast<const void*>(GetProcAddress(ntdll(), "RtlCaptureStackBackTrace"));
  ASSERT_NE(capture, nullptr);
  const Case cases[] = {
      {reinterpret_cast<const void*>(&code_in_the_executable), GetModuleHandleW(nullptr), "the executable's code"},
      {capture, ntdll(), "ntdll's code"},
      {GetModuleHandleW(nullptr), GetModuleHandleW(nullptr), "the executable's base"},
      {ntdll(), ntdll(), "ntdll's base"},
  };
  for (const Case& c : cases) {
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(c.address, &info, sizeof(info)), sizeof(info)) << c.why;
    EXPECT_EQ(info.AllocationBase, static_cast<void*>(c.module)) << c.why;
    EXPECT_EQ(info.Type, MEM_IMAGE) << c.why;
    EXPECT_EQ(info.State, MEM_COMMIT) << c.why;
    // BaseAddress is the queried address rounded down to its page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress) % 4096, 0u) << c.why;
    EXPECT_LE(info.BaseAddress, c.address) << c.why;
    EXPECT_GT(static_cast<const char*>(info.BaseAddress) + info.RegionSize, c.address) << c.why;
  }
}

TEST_F(ModulesTest, VirtualQueryTellsExecutableCodeFromData) {
  MEMORY_BASIC_INFORMATION code{};
  ASSERT_NE(VirtualQuery(reinterpret_cast<const void*>(&code_in_the_executable), &code, sizeof(code)), 0u);
  // Either executable protection passes, depending on how the loader flagged the code segment.
  EXPECT_TRUE(code.Protect == PAGE_EXECUTE_READ || code.Protect == PAGE_EXECUTE_READWRITE) << code.Protect;
  EXPECT_EQ(code.AllocationProtect, PAGE_EXECUTE_WRITECOPY);
}

TEST_F(ModulesTest, VirtualQueryOfOtherMemory) {
  // The stack lies in no module, so it is described from the process mappings.
  const int on_the_stack = 0;
  MEMORY_BASIC_INFORMATION stack{};
  ASSERT_EQ(VirtualQuery(&on_the_stack, &stack, sizeof(stack)), sizeof(stack));
  EXPECT_EQ(stack.State, MEM_COMMIT);
  EXPECT_NE(stack.Type, MEM_IMAGE);
  EXPECT_NE(stack.AllocationBase, nullptr);
  EXPECT_LE(stack.AllocationBase, stack.BaseAddress);
  EXPECT_GT(static_cast<const char*>(stack.BaseAddress) + stack.RegionSize, static_cast<const void*>(&on_the_stack));

  // The first page is never mapped.
  MEMORY_BASIC_INFORMATION free{};
  // Nothing maps page 0, so the region starts at null and is free up to the first mapping.
  ASSERT_EQ(VirtualQuery(reinterpret_cast<const void*>(0x10), &free, sizeof(free)), sizeof(free));
  EXPECT_EQ(free.State, MEM_FREE);
  EXPECT_EQ(free.AllocationBase, nullptr);
  EXPECT_EQ(free.BaseAddress, nullptr);
  EXPECT_GT(free.RegionSize, 0u);
}

TEST_F(ModulesTest, VirtualQueryRefusesAShortBufferAndKernelAddresses) {
  MEMORY_BASIC_INFORMATION info{};
  EXPECT_EQ(VirtualQuery(&info, &info, sizeof(info) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  EXPECT_EQ(VirtualQuery(&info, nullptr, sizeof(info)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  // An address at or above 2^47 is refused.
  EXPECT_EQ(VirtualQuery(reinterpret_cast<const void*>(0xFFFF800000000000), &info, sizeof(info)), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

void stand_in_routine() {}

TEST_F(ModulesTest, ProcAddressesComeFromTheEditableTable) {
  const auto routine = reinterpret_cast<FARPROC>(&stand_in_routine);
  // Before any edit, ntdll's default table answers.
  EXPECT_EQ(GetProcAddress(ntdll(), "RtlCaptureStackBackTrace"), reinterpret_cast<FARPROC>(&RtlCaptureStackBackTrace));
  ASSERT_TRUE(um::control::set_proc_address(ntdll(), "NtCreateFile", routine));
  // The executable has no defaults; this edit gives it a table holding only "Entry".
  ASSERT_TRUE(um::control::set_proc_address(GetModuleHandleW(nullptr), "Entry", routine));
  struct Case {
    HMODULE module;
    LPCSTR name;
    FARPROC expected;
    DWORD error;  // when nothing is found
    const char* why;
  };
  const Case cases[] = {
      {ntdll(), "NtCreateFile", routine, 0, "added to ntdll's table"},
      {ntdll(), "RtlCaptureStackBackTrace", reinterpret_cast<FARPROC>(&RtlCaptureStackBackTrace), 0,
       "the first entry stays"},
      {GetModuleHandleW(nullptr), "Entry", routine, 0, "any module has a table"},
      {nullptr, "Entry", routine, 0, "null is the executable"},
      {GetModuleHandleW(nullptr), "NtCreateFile", nullptr, ERROR_PROC_NOT_FOUND, "tables are per module"},
      {ntdll(), "ntcreatefile", nullptr, ERROR_PROC_NOT_FOUND, "names are case-sensitive"},
      {ntdll(), "NtQuerySystemInformation", nullptr, ERROR_PROC_NOT_FOUND, "not in the table"},
      {ntdll(), reinterpret_cast<LPCSTR>(5), nullptr, ERROR_PROC_NOT_FOUND, "an ordinal"},
      {reinterpret_cast<HMODULE>(0x10000), "Entry", nullptr, ERROR_MOD_NOT_FOUND, "not a module"},
  };
  for (const Case& c : cases) {
    SetLastError(untouched_error);
    EXPECT_EQ(GetProcAddress(c.module, c.name), c.expected) << c.why;
    // A successful lookup must leave the marker in the last error.
    EXPECT_EQ(GetLastError(), c.expected != nullptr ? untouched_error : c.error) << c.why;
  }
}

TEST_F(ModulesTest, RemovedProcAddressesComeBackOnReset) {
  // A null routine erases the name from ntdll's copied table.
  ASSERT_TRUE(um::control::set_proc_address(ntdll(), "RtlCaptureStackBackTrace", nullptr));
  EXPECT_EQ(GetProcAddress(ntdll(), "RtlCaptureStackBackTrace"), nullptr);
  um::control::reset_modules();
  // Reset drops the edited table, so the defaults answer again.
  EXPECT_NE(GetProcAddress(ntdll(), "RtlCaptureStackBackTrace"), nullptr);
  int not_a_module = 0;
  // Edits need a handle that is a loaded module's base.
  EXPECT_FALSE(um::control::set_proc_address(reinterpret_cast<HMODULE>(&not_a_module), "Entry",
                                             reinterpret_cast<FARPROC>(&stand_in_routine)));
}

struct Capture {
  void* own_return = nullptr;  // where the function below returns to
  std::vector<void*> frames;
  ULONG hash = 0;
};

// noinline keeps this call a real frame with its own return address.
__attribute__((noinline)) Capture capture_from_here(ULONG skip, ULONG count) {
  Capture result;
  result.frames.assign(count, nullptr);
  const USHORT captured = RtlCaptureStackBackTrace(skip, count, result.frames.data(), &result.hash);
  result.frames.resize(captured);
  result.own_return = __builtin_return_address(0);
  asm volatile("");  // keeps the call above from being the last, and so from becoming a jump
  return result;
}

__attribute__((noinline)) Capture capture_two_calls_down(ULONG skip, ULONG count) {
  Capture result = capture_from_here(skip, count);
  asm volatile("");
  return result;
}

TEST_F(ModulesTest, StackCaptureStartsAtTheCallerAndSkipsWhatIsAsked) {
  // No skip and five frames, two calls below the test.
  const Capture whole = capture_two_calls_down(0, 5);
  ASSERT_EQ(whole.frames.size(), 5u);
  // Frame 0 is inside capture_from_here, frame 1 where it returns to in capture_two_calls_down.
  EXPECT_NE(whole.frames[0], whole.own_return);
  EXPECT_EQ(whole.frames[1], whole.own_return);
  ULONG sum = 0;
  for (void* frame : whole.frames) sum += static_cast<ULONG>(reinterpret_cast<uintptr_t>(frame));
  // The hash must equal the wrapping sum of the low 32 bits of each frame.
  EXPECT_EQ(whole.hash, sum);
  for (void* frame : whole.frames) {
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(frame, &info, sizeof(info)), 0u);
    EXPECT_EQ(info.Type, MEM_IMAGE);
  }
  MEMORY_BASIC_INFORMATION first{};
  ASSERT_NE(VirtualQuery(whole.frames[0], &first, sizeof(first)), 0u);
  // Frame 0 is inside capture_from_here, which is in the executable.
  EXPECT_EQ(first.AllocationBase, static_cast<void*>(GetModuleHandleW(nullptr)));

  // Skipping one drops the frame in capture_from_here, so the first frame is where it returns to.
  const Capture skipped = capture_two_calls_down(1, 2);
  ASSERT_EQ(skipped.frames.size(), 2u);
  EXPECT_EQ(skipped.frames[0], skipped.own_return);
}

TEST_F(ModulesTest, StackCaptureOfNothing) {
  void* frames[4] = {};
  ULONG hash = 7;
  EXPECT_EQ(RtlCaptureStackBackTrace(0, 0, frames, &hash), 0);
  EXPECT_EQ(RtlCaptureStackBackTrace(0, 4, nullptr, &hash), 0);
  // A skip past the stack's end captures nothing, yet the hash is still written, turning 7 into 0.
  EXPECT_EQ(RtlCaptureStackBackTrace(100000, 4, frames, &hash), 0) << "deeper than the stack";
  EXPECT_EQ(hash, 0u);
  // A call that captures nothing leaves the frame buffer untouched.
  EXPECT_EQ(frames[0], nullptr);
}

}  // namespace um_modules_test
