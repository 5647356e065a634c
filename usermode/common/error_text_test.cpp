#include "um_common/error_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "counted_error_info.h"
#include "um/control/com.h"
#include "um_common/hrxex.h"

namespace {

using um_common_testing::CountedErrorInfo;
using um_common_testing::ThreadErrorInfoReset;

struct FreeErrorText {
  void operator()(OLECHAR* text) const { SysFreeString(text); }
};

std::u16string Taken(BSTR text) {
  std::unique_ptr<OLECHAR, FreeErrorText> owned(text);
  EXPECT_NE(text, nullptr);
  return std::u16string(text, SysStringLen(text));
}

TEST(ErrorTextTest, NoMessageSourceGivesTheEmptyText) { EXPECT_EQ(Taken(GetMessageText(E_FAIL)), u""); }

struct DescriptionCase {
  const char16_t* description;
  const char16_t* text;
  const char* why;
};

class ErrorTextDescriptionTest : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ErrorTextDescriptionTest, GivenObjectsDescriptionUpToItsTrace) {
  CountedErrorInfo info(GetParam().description);
  EXPECT_EQ(Taken(GetErrorText(E_FAIL, &info)), GetParam().text) << GetParam().why;
  EXPECT_EQ(info.references(), 1u) << "the caller keeps its reference, and only it";
}

INSTANTIATE_TEST_SUITE_P(Descriptions, ErrorTextDescriptionTest,
                         ::testing::Values(DescriptionCase{u"Disk full", u"Disk full", "a plain description"},
                                           DescriptionCase{u"Disk full\x7F[EIP: 0X0000000000000001] 0x80004005",
                                                           u"Disk full", "cut at U+007F"},
                                           DescriptionCase{u"a\x7F"
                                                           u"b\x7F"
                                                           u"c",
                                                           u"a", "cut at the first U+007F"},
                                           DescriptionCase{u"\x7F[EIP: ]", u"<Unknown error>",
                                                           "nothing before the trace"},
                                           DescriptionCase{u"", u"<Unknown error>", "an empty description"}));

TEST(ErrorTextTest, WithoutAnObjectTakesTheThreadsAndLeavesItWithout) {
  CountedErrorInfo info(u"Registry key missing");
  ThreadErrorInfoReset reset;
  ASSERT_EQ(SetErrorInfo(0, &info), S_OK);
  EXPECT_EQ(Taken(GetErrorText(E_FAIL, nullptr)), u"Registry key missing");
  EXPECT_EQ(info.references(), 1u);
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
}

TEST(ErrorTextTest, AGivenObjectLeavesTheThreadsInPlace) {
  CountedErrorInfo onThread(u"on the thread");
  CountedErrorInfo given(u"given");
  ThreadErrorInfoReset reset;
  ASSERT_EQ(SetErrorInfo(0, &onThread), S_OK);
  EXPECT_EQ(Taken(GetErrorText(E_FAIL, &given)), u"given");
  EXPECT_EQ(onThread.references(), 2u);
}

TEST(ErrorTextTest, NoObjectAnywhereIsAnUnknownError) {
  EXPECT_EQ(Taken(GetErrorText(static_cast<HRESULT>(0x80070002), nullptr)), u"<Unknown error>");
}

TEST(ErrorTextTest, ATextThatCannotBeAllocatedIsOutOfMemory) {
  um::control::fail_next_bstr_allocations(1);
  try {
    BSTR text = GetErrorText(E_FAIL, nullptr);
    SysFreeString(text);
    FAIL() << "no exception";
  } catch (const HRXEx& failure) {
    EXPECT_EQ(failure.code, E_OUTOFMEMORY);
  }
  um::control::fail_next_bstr_allocations(0);
}

}  // namespace
