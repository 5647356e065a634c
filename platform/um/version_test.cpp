/*
 * Checks VerifyVersionInfoW against versions set through the control interface, with the
 * PlayedVersion guard putting back the earlier version after each case so that cases don't leak
 * into one another. The helper at_least_6 builds the usual ">= 6.minor, service pack 0" query with
 * VerSetConditionMask. The cases cover the default version, major and minor compared as one
 * number, the build compared alone and bad-argument rejections.
 */
#include "um/version.h"

#include <gtest/gtest.h>

#include "um/control/version.h"
#include "um/last_error.h"

namespace um_version_test {

// Plays a version for one test and puts back the one before.
class PlayedVersion {
 public:
  // The current version is captured before the new one is set, so the destructor restores what was
  // there.
  explicit PlayedVersion(um::control::OsVersion version) : before_(um::control::os_version()) {
    um::control::set_os_version(version);
  }
  ~PlayedVersion() { um::control::set_os_version(before_); }
  // A copy would restore the saved version a second time when it is destroyed.
  PlayedVersion(const PlayedVersion&) = delete;
  PlayedVersion& operator=(const PlayedVersion&) = delete;

 private:
  um::control::OsVersion before_;
};

// Windows 6.<minor> service pack 0 or later, as a program asks it.
BOOL at_least_6(DWORD minor) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof info;
  info.dwMajorVersion = 6;
  info.dwMinorVersion = minor;
  ULONGLONG mask = 0;
  // Every requested field gets its own condition; leaving one out makes VerifyVersionInfoW fail
  // with ERROR_BAD_ARGUMENTS.
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
}

TEST(VersionTest, TenIsPlayedByDefault) {
  const um::control::OsVersion version = um::control::os_version();
  EXPECT_EQ(version.major, 10u);
  EXPECT_EQ(version.minor, 0u);
  EXPECT_EQ(version.build, 19045u);
}

TEST(VersionTest, MajorAndMinorCompareAsOneNumber) {
  struct Case {
    um::control::OsVersion played;
    DWORD minor;
    BOOL met;
  };
  // Played 10.0 with a wanted 6.2 succeeds although 0 < 2, which field-by-field checking would
  // refuse; played 6.1 with a wanted 6.2 fails.
  for (const Case& c : {Case{{10, 0, 19045}, 2, TRUE}, Case{{6, 2, 9200}, 2, TRUE}, Case{{6, 1, 7601}, 2, FALSE},
                        Case{{6, 1, 7601}, 1, TRUE}, Case{{6, 0, 6002}, 1, FALSE}, Case{{6, 0, 6002}, 0, TRUE}}) {
    PlayedVersion played(c.played);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(at_least_6(c.minor), c.met) << c.played.major << "." << c.played.minor << " >= 6." << c.minor;
    // The last error is set only on failure, so a success leaves the cleared value.
    EXPECT_EQ(GetLastError(), c.met ? ERROR_SUCCESS : ERROR_OLD_WIN_VERSION);
  }
}

TEST(VersionTest, TheBuildIsComparedOnItsOwn) {
  PlayedVersion played({6, 1, 7601});
  OSVERSIONINFOEXW info{};
  info.dwBuildNumber = 7600;
  // 7601 > 7600 is met and 7601 < 7600 is not; the zero major and minor in info are ignored
  // because they are not requested.
  EXPECT_TRUE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER)));
  EXPECT_FALSE(VerifyVersionInfoW(&info, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS)));
}

TEST(VersionTest, AFieldWithoutAConditionOrAnUnknownFieldIsABadArgument) {
  OSVERSIONINFOEXW info{};
  struct Case {
    DWORD type;
    ULONGLONG mask;
  };
  // Three rows are covered: an empty type mask, a major version with no condition, and a type bit
  // outside the known fields.
  for (const Case& c : {Case{0, 0}, Case{VER_MAJORVERSION, 0}, Case{0x80, VerSetConditionMask(0, 0x80, VER_EQUAL)}}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(VerifyVersionInfoW(&info, c.type, c.mask)) << c.type;
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
  }
}

}  // namespace um_version_test
