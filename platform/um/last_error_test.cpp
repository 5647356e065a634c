/*
 * Checks the last error and the HRESULT macros. A later SetLastError replaces an earlier one. A
 * new thread starts at ERROR_SUCCESS, and what it sets does not reach the thread that started it.
 * HRESULT_FROM_WIN32 maps codes as the table lists, and SUCCEEDED and FAILED go by sign alone.
 * Tests that set a code put ERROR_SUCCESS back, so it does not carry into later tests on the same
 * thread.
 */
#include "um/last_error.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(LastErrorTest, KeepsWhatWasSetLast) {
  SetLastError(ERROR_ALREADY_EXISTS);
  SetLastError(ERROR_MORE_DATA);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

TEST(LastErrorTest, EachThreadHasItsOwn) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  // Both start at values the other thread must overwrite, so the checks fail if its body never
  // ran.
  DWORD seen_by_other = 1;
  DWORD other_after_set = 0;
  std::thread other([&] {
    seen_by_other = GetLastError();
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    other_after_set = GetLastError();
  });
  other.join();
  EXPECT_EQ(seen_by_other, ERROR_SUCCESS);
  EXPECT_EQ(other_after_set, ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  SetLastError(ERROR_SUCCESS);
}

struct HresultCase {
  DWORD error;
  HRESULT expected;
};

class HresultFromWin32Test : public ::testing::TestWithParam<HresultCase> {};

TEST_P(HresultFromWin32Test, MapsAsWindowsDoes) {
  EXPECT_EQ(HRESULT_FROM_WIN32(GetParam().error), GetParam().expected);
}

// A nonzero Win32 code keeps its low 16 bits and gains the failure bit and FACILITY_WIN32 above
// them, so ERROR_MORE_DATA becomes 0x800700EA.
INSTANTIATE_TEST_SUITE_P(Codes, HresultFromWin32Test,
                         ::testing::Values(HresultCase{ERROR_SUCCESS, S_OK},
                                           HresultCase{ERROR_FILE_NOT_FOUND, static_cast<HRESULT>(0x80070002)},
                                           HresultCase{ERROR_INVALID_PARAMETER, E_INVALIDARG},
                                           HresultCase{ERROR_NOT_ENOUGH_MEMORY, static_cast<HRESULT>(0x80070008)},
                                           HresultCase{ERROR_MORE_DATA, static_cast<HRESULT>(0x800700EA)},
                                           // an HRESULT passes unchanged
                                           HresultCase{static_cast<DWORD>(E_FAIL), E_FAIL}));

// HRESULT_CODE keeps the low 16 bits, which takes E_INVALIDARG back to ERROR_INVALID_PARAMETER.
TEST(HresultTest, SucceededAndFailedLookAtTheSignOnly) {
  EXPECT_TRUE(SUCCEEDED(S_OK));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_FALSE(FAILED(S_FALSE));
  EXPECT_TRUE(FAILED(E_OUTOFMEMORY));
  EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), static_cast<HRESULT>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
}

}  // namespace
