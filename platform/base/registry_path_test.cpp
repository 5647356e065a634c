/*
 * Table-driven check of canonical_key_path. Each case gives a spelling, the expected kernel-form
 * path (or nullopt when the spelling must be refused) and a reason that is printed when the case
 * fails. Every accepted result must also map to itself. testing_support::PrintTo is brought in so
 * that failures can show the UTF-16 paths.
 */
#include <gtest/gtest.h>

#include "base/registry.h"
#include "base/text.h"
#include "base_test_support.h"

namespace platform {
namespace {

using testing_support::PrintTo;

// `why` is streamed into the failure message, so it must be a literal or otherwise outlive the
// test.
struct PathCase {
  std::u16string path;
  std::optional<std::u16string> canonical;
  const char* why;
};

class CanonicalKeyPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(CanonicalKeyPath, MapsEverySpellingToTheKernelForm) {
  const PathCase& c = GetParam();
  EXPECT_EQ(canonical_key_path(c.path), c.canonical) << c.why;
  // A refused spelling has no canonical form whose fixed point could be checked.
  if (c.canonical) {
    EXPECT_EQ(canonical_key_path(*c.canonical), c.canonical) << "canonical form is a fixed point";
  }
}

// Only root spellings are normalized; names below them keep their case and may hold any text
// except NUL, CR, LF and unpaired surrogates. An empty name, as left by a trailing or doubled
// backslash, is refused. The NUL case is built with an explicit length of 8 so the NUL stays
// inside the string.
INSTANTIATE_TEST_SUITE_P(
    Registry, CanonicalKeyPath,
    ::testing::Values(
        PathCase{u"\\Registry\\Machine\\System", u"\\Registry\\Machine\\System", "kernel form"},
        PathCase{u"\\REGISTRY\\MACHINE\\System", u"\\Registry\\Machine\\System", "root spelling is normalized"},
        PathCase{u"\\Registry\\Machine\\sYsTeM", u"\\Registry\\Machine\\sYsTeM",
                 "other components keep the caller's case"},
        PathCase{u"\\Registry\\Machine", u"\\Registry\\Machine", "a root alone"},
        PathCase{u"\\Registry\\User\\S-1-5-18", u"\\Registry\\User\\S-1-5-18", "user root"},
        PathCase{u"HKLM\\Software", u"\\Registry\\Machine\\Software", "short machine root"},
        PathCase{u"hklm\\Software", u"\\Registry\\Machine\\Software", "roots ignore case"},
        PathCase{u"HKEY_LOCAL_MACHINE\\Software", u"\\Registry\\Machine\\Software", "long machine root"},
        PathCase{u"HKU\\.DEFAULT", u"\\Registry\\User\\.DEFAULT", "short users root"},
        PathCase{u"HKEY_USERS", u"\\Registry\\User", "long users root alone"},
        PathCase{u"HKCU\\Console", u"\\Registry\\User\\.DEFAULT\\Console", "current user is the default profile"},
        PathCase{u"HKEY_CURRENT_USER", u"\\Registry\\User\\.DEFAULT", "current user alone"},
        PathCase{u"HKLM\\a/b", u"\\Registry\\Machine\\a/b", "'/' is part of a name"},
        PathCase{u"HKLM\\Caf\u00E9", u"\\Registry\\Machine\\Caf\u00E9", "non-ASCII names"},
        PathCase{u"HKLM\\", std::nullopt, "trailing backslash"},
        PathCase{u"HKLM\\Software\\", std::nullopt, "trailing backslash after a name"},
        PathCase{u"HKLM\\\\Software", std::nullopt, "doubled backslash"},
        PathCase{u"\\HKLM\\Software", std::nullopt, "the short roots take no leading backslash"},
        PathCase{u"HKLMX\\Software", std::nullopt, "a root must end at a backslash"},
        PathCase{u"\\Registry", std::nullopt, "\\Registry itself is not a key of the store"},
        PathCase{u"\\Registry\\Other", std::nullopt, "unknown kernel root"},
        PathCase{u"HKEY_CLASSES_ROOT\\x", std::nullopt, "unsupported root"},
        PathCase{u"Software\\x", std::nullopt, "relative path"}, PathCase{u"", std::nullopt, "empty"},
        PathCase{std::u16string(u"HKLM\\a\0b", 8), std::nullopt, "NUL in a name"},
        PathCase{u"HKLM\\a\nb", std::nullopt, "line break in a name"},
        PathCase{u"HKLM\\a" + std::u16string(1, 0xD800), std::nullopt, "unpaired surrogate"}));

}  // namespace
}  // namespace platform
