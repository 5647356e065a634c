/*
 * Tests ExpandEnvironmentStringsW and SetEnvironmentVariableW on variables the fixture sets before
 * each test and removes after. Expansion cases trace how %-delimited names are replaced or kept as
 * written. Other tests cover the size protocol, refused arguments, and a variable keeping its
 * first spelling.
 */
#include "um/environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "um/last_error.h"

namespace um_environment_test {

// Sets the variables the cases expand and removes them afterwards; their names are unlikely to
// be in the test's own environment.
class EnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SetEnvironmentVariableW(u"NpTestDir", u"C:\\Data"));
    ASSERT_TRUE(SetEnvironmentVariableW(u"NP_TEST_NAME", u"caf\u00E9"));
    // An empty value still defines the variable, so %NP_TEST_EMPTY% expands to nothing.
    ASSERT_TRUE(SetEnvironmentVariableW(u"NP_TEST_EMPTY", u""));
    SetLastError(ERROR_SUCCESS);
  }
  void TearDown() override {
    // A null value removes the variable; results are not checked, since removing an absent one
    // also succeeds.
    SetEnvironmentVariableW(u"NpTestDir", nullptr);
    SetEnvironmentVariableW(u"NP_TEST_NAME", nullptr);
    SetEnvironmentVariableW(u"NP_TEST_EMPTY", nullptr);
  }

  static std::u16string expand(const char16_t* source) {
    WCHAR buffer[128];
    const DWORD units = ExpandEnvironmentStringsW(source, buffer, 128);
    EXPECT_GT(units, 0u);
    // The count includes the terminator, so units - 1 is the text's length; a failed call gives an
    // empty string.
    return std::u16string(buffer, units > 0 ? units - 1 : 0);
  }
};

struct ExpandCase {
  const char* name;
  const char16_t* source;
  const char16_t* expanded;
};

class ExpandEnvironmentTest : public EnvironmentTest, public ::testing::WithParamInterface<ExpandCase> {};

TEST_P(ExpandEnvironmentTest, ExpandsDefinedReferencesOnly) {
  EXPECT_EQ(expand(GetParam().source), GetParam().expanded);
}

// In ScanGoesOnAfterAnUndefinedOne the undefined first pair is copied as written and the scan
// resumes after its closing %, leaving NpTestDir% with a lone %, which stays too. %% is an empty
// name and is kept; in LonePercentStays " of " sits between the two % signs and is not defined.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandEnvironmentTest,
    ::testing::Values(
        ExpandCase{"NoReference", u"C:\\Plain", u"C:\\Plain"}, ExpandCase{"Empty", u"", u""},
        ExpandCase{"Defined", u"%NpTestDir%\\Logs", u"C:\\Data\\Logs"},
        ExpandCase{"NameWithoutCase", u"%nptestdir%|%NP_test_name%", u"C:\\Data|caf\u00E9"},
        ExpandCase{"DefinedAsEmpty", u"[%NP_TEST_EMPTY%]", u"[]"},
        ExpandCase{"UndefinedStaysAsWritten", u"%NP_TEST_UNDEFINED%\\x", u"%NP_TEST_UNDEFINED%\\x"},
        ExpandCase{"ScanGoesOnAfterAnUndefinedOne", u"%NP_TEST_UNDEFINED%NpTestDir%", u"%NP_TEST_UNDEFINED%NpTestDir%"},
        ExpandCase{"UndefinedThenDefined", u"%NP_TEST_UNDEFINED%%NpTestDir%", u"%NP_TEST_UNDEFINED%C:\\Data"},
        ExpandCase{"DoublePercentStays", u"100%% %NpTestDir%", u"100%% C:\\Data"},
        ExpandCase{"LonePercentStays", u"50% of %NpTestDir", u"50% of %NpTestDir"},
        ExpandCase{"Repeated", u"%NpTestDir%%NpTestDir%", u"C:\\DataC:\\Data"}),
    [](const ::testing::TestParamInfo<ExpandCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(EnvironmentTest, SizeProtocolCountsTheTerminator) {
  const char16_t* source = u"%NpTestDir%";  // "C:\Data": 7 units and the terminator
  EXPECT_EQ(ExpandEnvironmentStringsW(source, nullptr, 0), 8u);
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // A size of 7 is one short, so the needed count comes back and the buffer is untouched.
  EXPECT_EQ(ExpandEnvironmentStringsW(source, buffer, 7), 8u);
  EXPECT_EQ(buffer[0], u'#') << "nothing written when it does not fit";
  EXPECT_EQ(ExpandEnvironmentStringsW(source, buffer, 8), 8u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Data");
}

TEST_F(EnvironmentTest, InvalidArguments) {
  WCHAR buffer[4];
  EXPECT_EQ(ExpandEnvironmentStringsW(nullptr, buffer, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_SUCCESS);
  // A null destination is allowed only with size 0, the call that asks for the size.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"x", nullptr, 4), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"", u"A=B"}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SetEnvironmentVariableW(name, u"v"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}

TEST_F(EnvironmentTest, SettingAgainKeepsTheFirstSpellingAndRemovingEndsIt) {
  ASSERT_TRUE(SetEnvironmentVariableW(u"NPTESTDIR", u"D:\\Other"));
  EXPECT_EQ(expand(u"%NpTestDir%"), u"D:\\Other");
  // NPTESTDIR matched NpTestDir without case and reused its name, so no second variable exists;
  // getenv compares names exactly.
  EXPECT_STREQ(std::getenv("NpTestDir"), "D:\\Other") << "the variable kept its spelling";
  EXPECT_EQ(std::getenv("NPTESTDIR"), nullptr);
  // Removal also finds the variable in any case.
  ASSERT_TRUE(SetEnvironmentVariableW(u"nptestdir", nullptr));
  EXPECT_EQ(expand(u"%NpTestDir%"), u"%NpTestDir%");
  EXPECT_TRUE(SetEnvironmentVariableW(u"NpTestDir", nullptr)) << "removing what is not set succeeds";
}

}  // namespace um_environment_test
