/*
 * Tests which text GetErrorText picks: a given error object's description up to its trace, else
 * the thread's object, else the code's message, else the placeholder. It also checks that each
 * object's reference count ends as it started, apart from the thread's reference, which
 * GetErrorText takes over.
 */
#include "um_common/error_text.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/counted_error_info.h"
#include "testing/um_common/taken_text.h"
#include "um/control/com.h"
#include "um_common/hrxex.h"

namespace {

using um_common_testing::CountedErrorInfo;
using um_common_testing::TakenText;
using um_common_testing::ThreadErrorInfoReset;

class ErrorTextTest : public testing_support::UserModeTest {};

// A code that no message source has.
constexpr HRESULT kNowhere = static_cast<HRESULT>(0x80041234);

// One row: the given object's description, the code passed with it, the text expected back, and
// the reason shown when it fails.
struct DescriptionCase {
  const char16_t* description;
  HRESULT code;
  const char16_t* text;
  const char* why;
};

class ErrorTextDescriptionTest : public testing_support::UserModeTest,
                                 public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(ErrorTextDescriptionTest, GivenObjectsDescriptionUpToItsTrace) {
  CountedErrorInfo info(GetParam().description);
  EXPECT_EQ(TakenText(GetErrorText(GetParam().code, &info)), GetParam().text) << GetParam().why;
  EXPECT_EQ(info.references(), 1u) << "the caller keeps its reference, and only it";
}

INSTANTIATE_TEST_SUITE_P(
    Descriptions, ErrorTextDescriptionTest,
    ::testing::Values(DescriptionCase{u"Disk full", E_FAIL, u"Disk full", "a plain description"},
                      DescriptionCase{u"Disk full\x7F[EIP: 0X0000000000000001] 0x80004005", E_FAIL, u"Disk full",
                                      "cut at U+007F"},
                      DescriptionCase{u"a\x7F"
                                      u"b\x7F"
                                      u"c",
                                      E_FAIL, u"a", "cut at the first U+007F"},
                      DescriptionCase{u"\x7F[EIP: ]", E_INVALIDARG, u"The parameter is incorrect.",
                                      "nothing before the trace: the code's text, without its line end"},
                      DescriptionCase{u"\x7F[EIP: ]", kNowhere, u"<Unknown error>",
                                      "nothing before the trace and no text for the code"},
                      DescriptionCase{u"", E_FAIL, u"Unspecified error", "an empty description"},
                      DescriptionCase{u"", kNowhere, u"<Unknown error>", "an empty description, no text"}));

TEST_F(ErrorTextTest, WithoutAnObjectTakesTheThreadsAndLeavesItWithout) {
  CountedErrorInfo info(u"Registry key missing");
  ThreadErrorInfoReset reset;
  ASSERT_EQ(SetErrorInfo(0, &info), S_OK);
  // With no object given, the thread's object is taken: after the call the thread holds none and
  // the count is back to the test's own single reference.
  EXPECT_EQ(TakenText(GetErrorText(E_FAIL, nullptr)), u"Registry key missing");
  EXPECT_EQ(info.references(), 1u);
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
}

TEST_F(ErrorTextTest, AGivenObjectLeavesTheThreadsInPlace) {
  CountedErrorInfo onThread(u"on the thread");
  CountedErrorInfo given(u"given");
  ThreadErrorInfoReset reset;
  ASSERT_EQ(SetErrorInfo(0, &onThread), S_OK);
  EXPECT_EQ(TakenText(GetErrorText(E_FAIL, &given)), u"given");
  // The thread's object keeps both the test's reference and the one SetErrorInfo gave the thread.
  EXPECT_EQ(onThread.references(), 2u);
}

TEST_F(ErrorTextTest, NoObjectAnywhereIsTheCodesText) {
  EXPECT_EQ(TakenText(GetErrorText(E_INVALIDARG, nullptr)), u"The parameter is incorrect.");
  EXPECT_EQ(TakenText(GetErrorText(kNowhere, nullptr)), u"<Unknown error>");
}

TEST_F(ErrorTextTest, ATextThatCannotBeAllocatedIsOutOfMemory) {
  // The next BSTR allocation fails, whichever of GetErrorText's steps makes it; the test expects
  // that to surface as an HRXEx carrying E_OUTOFMEMORY.
  um::control::fail_next_bstr_allocations(1);
  try {
    BSTR text = GetErrorText(E_FAIL, nullptr);
    // Reached only if nothing was thrown; frees the text before the test fails.
    SysFreeString(text);
    FAIL() << "no exception";
  } catch (const HRXEx& failure) {
    EXPECT_EQ(failure.code, E_OUTOFMEMORY);
  }
  // Turns injected failures off again so later allocations succeed.
  um::control::fail_next_bstr_allocations(0);
}

}  // namespace
