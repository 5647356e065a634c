// What the system tells drivers: the version structures, the boot mode and routine lookup, and
// how the control API changes and restores them.
#include <gtest/gtest.h>

#include <cstring>

#include "km/control/system.h"
#include "km/status.h"
#include "km/system.h"

namespace {

// Builds a counted string over the literal, with Length and MaximumLength both set to the byte
// count without the terminator; the const_cast only satisfies the non-const Buffer field, and the
// lookups only read through it.
UNICODE_STRING counted_name(const char16_t* text) {
  USHORT bytes = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, const_cast<PWCH>(text)};
}

void* lookup(const char16_t* name) {
  UNICODE_STRING text = counted_name(name);
  return MmGetSystemRoutineAddress(&text);
}

// Only the addresses of these two matter: they serve as two distinct routine addresses to register
// and compare.
int routine_a = 0;
int routine_b = 0;

TEST(SystemInfoTest, VersionIsWindows10ByDefault) {
  RTL_OSVERSIONINFOW info;
  // The 0xCC fill makes any field the call leaves unwritten show up as a mismatch.
  std::memset(&info, 0xCC, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
  EXPECT_EQ(info.dwOSVersionInfoSize, sizeof info);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.dwMinorVersion, 0u);
  EXPECT_EQ(info.dwBuildNumber, 19045u);
  EXPECT_EQ(info.dwPlatformId, ULONG{VER_PLATFORM_WIN32_NT});
  EXPECT_EQ(info.szCSDVersion[0], u'\0');
  // Index 127 is the last unit of the CSD array, so this shows the whole array is cleared, not
  // just its first unit.
  EXPECT_EQ(info.szCSDVersion[127], u'\0');
}

TEST(SystemInfoTest, TheExtendedStructureGetsItsOwnFields) {
  RTL_OSVERSIONINFOEXW info;
  std::memset(&info, 0xCC, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_SUCCESS);
  EXPECT_EQ(info.dwMajorVersion, 10u);
  EXPECT_EQ(info.wServicePackMajor, 0);
  EXPECT_EQ(info.wServicePackMinor, 0);
  EXPECT_EQ(info.wSuiteMask, VER_SUITE_SINGLEUSERTS);
  EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
  EXPECT_EQ(info.wReserved, 0);
}

TEST(SystemInfoTest, AnyOtherSizeIsRefusedUntouched) {
  // Zero, one byte short of the basic size, just past it, and past the extended size; only the two
  // exact sizes are accepted.
  const ULONG sizes[] = {0, sizeof(RTL_OSVERSIONINFOW) - 1, sizeof(RTL_OSVERSIONINFOW) + 2,
                         sizeof(RTL_OSVERSIONINFOEXW) + 4};
  for (ULONG size : sizes) {
    RTL_OSVERSIONINFOEXW info;
    std::memset(&info, 0xCC, sizeof info);
    info.dwOSVersionInfoSize = size;
    EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)), STATUS_INVALID_PARAMETER) << size;
    // The fill surviving in a field that success would overwrite shows that a refused call writes
    // nothing.
    EXPECT_EQ(info.dwMajorVersion, 0xCCCCCCCCu) << size;
  }
}

TEST(SystemInfoTest, ControlSetsTheVersion) {
  km::control::set_os_version(6, 1, 7601);
  RTL_OSVERSIONINFOW info{sizeof(RTL_OSVERSIONINFOW)};
  EXPECT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
  // The default is restored before the checks, so a failing expectation cannot leave the changed
  // version to later tests.
  km::control::set_os_version(10, 0, 19045);
  EXPECT_EQ(info.dwMajorVersion, 6u);
  EXPECT_EQ(info.dwMinorVersion, 1u);
  EXPECT_EQ(info.dwBuildNumber, 7601u);
}

TEST(SystemInfoTest, SafeBootModeIsReadThroughThePointer) {
  ASSERT_NE(InitSafeBootMode, nullptr);
  // The pointer is read afresh each time, so a control change shows through it without fetching
  // the pointer again.
  EXPECT_EQ(*InitSafeBootMode, 0u);
  km::control::set_safe_boot_mode(2);
  EXPECT_EQ(*InitSafeBootMode, 2u);
  // Restored so later tests see the normal boot mode.
  km::control::set_safe_boot_mode(0);
  EXPECT_EQ(*InitSafeBootMode, 0u);
}

TEST(SystemInfoTest, RegisteredRoutinesAreFoundByExactName) {
  km::register_system_routine("SystemInfoTestRoutineA", &routine_a);
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineA"), &routine_a);
  EXPECT_EQ(lookup(u"systeminfotestroutinea"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(lookup(u"SystemInfoTestRoutine"), nullptr) << "no prefix matches";
  // The unit é is at or above 0x80, so the lookup refuses the whole name rather than matching its
  // ASCII prefix.
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineA\u00e9"), nullptr) << "no non-ASCII names";
  EXPECT_EQ(MmGetSystemRoutineAddress(nullptr), nullptr);

  // The name is its counted units, whatever follows them in the buffer.
  UNICODE_STRING longer = counted_name(u"SystemInfoTestRoutineAXYZ");
  // Three units fewer in Length leave XYZ in the buffer but outside the counted name.
  longer.Length -= 3 * sizeof(WCHAR);
  EXPECT_EQ(MmGetSystemRoutineAddress(&longer), &routine_a);

  // Registering null erases the name from both the registered and current tables, which leaves the
  // shared table as it was for later tests.
  km::register_system_routine("SystemInfoTestRoutineA", nullptr);
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineA"), nullptr);
}

TEST(SystemInfoTest, ControlOverridesAndResetRestoresTheRegisteredRoutines) {
  km::register_system_routine("SystemInfoTestRoutineA", &routine_a);

  km::control::set_system_routine("SystemInfoTestRoutineA", &routine_b);
  km::control::set_system_routine("SystemInfoTestRoutineB", &routine_b);
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineA"), &routine_b);
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineB"), &routine_b);

  km::control::set_system_routine("SystemInfoTestRoutineA", nullptr);
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineA"), nullptr) << "a system that lacks the routine";

  // The reset copies the registered table back over the current one: A returns to its registered
  // address, and B, set only through control, disappears.
  km::control::reset_system_routines();
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineA"), &routine_a);
  EXPECT_EQ(lookup(u"SystemInfoTestRoutineB"), nullptr);

  // Unregisters A so the shared table carries nothing into other tests.
  km::register_system_routine("SystemInfoTestRoutineA", nullptr);
}

}  // namespace
