/*
 * Tests HRXEx and LogInsertHRXEx against a counted error object placed on the thread. Success
 * codes must return S_OK, clear the trace and keep the held error object, while failures throw and
 * take the thread's error object unless told to skip it. Copies and assignments must each hold
 * their own reference. The first back-trace entry must point into the function whose call failed.
 * The log text must join the error text, the trace and the hexadecimal code.
 */
#include "um_common/hrxex.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/um_common/counted_error_info.h"
#include "um_common/crt_format.h"
#include "um_common/log_record.h"

namespace hrxex_trace {

// External names, so that dladdr finds them in the test executable's exported symbols. Each keeps
// its frame: never inlined, and never left by a sibling call (CMakeLists.txt).
[[gnu::noinline]] void FailThroughConstructor() { HRXEx failure(E_ACCESSDENIED); }
// Four frames are skipped (CaptureBackTrace, Throw, ThrowIfFailed, AtlThrow), so the first trace
// entry is the return address of the AtlThrow call inside this function.
[[gnu::noinline]] void FailThroughAtlThrow() { AtlThrow(E_FAIL); }

}  // namespace hrxex_trace

namespace {

using um_common_testing::CountedErrorInfo;
using um_common_testing::ThreadErrorInfoReset;

// An error object for the thread and the test; the thread's slot is emptied before it goes.
class HRXExTest : public ::testing::Test {
 protected:
  // SetErrorInfo takes its own reference, so info_ counts 2 while the thread holds it; a later
  // GetErrorInfo moves that reference to its caller and empties the slot.
  void PutOnThread() { ASSERT_EQ(SetErrorInfo(0, &info_), S_OK); }

  // Starts with the test's own reference, so every test that balances its references ends at 1.
  CountedErrorInfo info_{u"The store is locked"};
  // Declared after info_ so that it is destroyed first, since members are destroyed in reverse
  // order.
  ThreadErrorInfoReset reset_;
};

struct SuccessCase {
  HRESULT code;
  const char* why;
};

class HRXExSuccessTest : public HRXExTest, public ::testing::WithParamInterface<SuccessCase> {};

TEST_P(HRXExSuccessTest, ThrowIfFailedReturnsZeroAndClearsTheTrace) {
  HRXEx kept(S_OK);
  // Non-null entries, so the test can see that the success path clears them.
  std::fill(std::begin(kept.backTrace), std::end(kept.backTrace), &info_);
  info_.AddRef();
  kept.errorInfo = &info_;
  // The success path returns before ReleaseErrorInfo, so the reference taken above stays, and
  // kept's destructor releases it.
  EXPECT_EQ(kept.ThrowIfFailed(GetParam().code), S_OK) << GetParam().why;
  EXPECT_EQ(kept.code, GetParam().code);
  EXPECT_TRUE(std::all_of(std::begin(kept.backTrace), std::end(kept.backTrace), [](void* p) { return !p; }));
  EXPECT_EQ(kept.errorInfo, &info_) << "the error object stays";
}

// SUCCEEDED holds for every non-negative HRESULT; 0x7FFFFFFF is the largest of them.
INSTANTIATE_TEST_SUITE_P(Codes, HRXExSuccessTest,
                         ::testing::Values(SuccessCase{S_OK, "zero"}, SuccessCase{S_FALSE, "a positive success"},
                                           SuccessCase{0x7FFFFFFF, "the largest success"}));

TEST_F(HRXExTest, ConstructingFromSuccessGivesAnEmptyObject) {
  HRXEx kept(S_FALSE);
  EXPECT_EQ(kept.code, S_FALSE);
  EXPECT_EQ(kept.errorInfo, nullptr);
  EXPECT_TRUE(std::all_of(std::begin(kept.backTrace), std::end(kept.backTrace), [](void* p) { return !p; }));
}

TEST_F(HRXExTest, ConstructingFromAFailureThrowsHoldingTheThreadsErrorObject) {
  PutOnThread();
  try {
    // References: 1 for the test, plus 1 for the thread (2). GetErrorInfo moves the thread's
    // reference to the object under construction, and throwing *this copies it (3). The
    // constructor's catch then releases the original's (2), and leaving the handler destroys the
    // thrown copy (1).
    HRXEx failure(E_INVALIDARG);
    FAIL() << "no exception";
  } catch (const HRXEx& caught) {
    EXPECT_EQ(caught.code, E_INVALIDARG);
    EXPECT_EQ(caught.errorInfo, &info_);
    // The test's and the thrown object's: the object under construction let its own go.
    EXPECT_EQ(info_.references(), 2u);
  }
  EXPECT_EQ(info_.references(), 1u);
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE) << "the thread's error object went to the exception";
}

TEST_F(HRXExTest, AFailureWithoutAThreadErrorObjectHoldsNone) {
  try {
    // With no error object on the thread, GetErrorInfo does not return S_OK, and ThrowIfFailed
    // sets errorInfo back to null.
    HRXEx failure(E_ACCESSDENIED);
    FAIL() << "no exception";
  } catch (const HRXEx& caught) {
    EXPECT_EQ(caught.code, E_ACCESSDENIED);
    EXPECT_EQ(caught.errorInfo, nullptr);
  }
}

TEST_F(HRXExTest, ThrowIfFailedSkippingTheErrorObjectLeavesItOnTheThread) {
  PutOnThread();
  CountedErrorInfo older(u"older");
  HRXEx kept(S_OK);
  older.AddRef();
  kept.errorInfo = &older;
  // ThrowIfFailed releases the held error object before it checks skipErrorInfo, so older drops to
  // 1 even though nothing new is taken.
  EXPECT_THROW(kept.ThrowIfFailed(E_FAIL, true), HRXEx);
  EXPECT_EQ(kept.errorInfo, nullptr);
  EXPECT_EQ(older.references(), 1u) << "the error object held before is released";
  EXPECT_EQ(info_.references(), 2u) << "the thread keeps its own";
}

TEST_F(HRXExTest, AtlThrowWithSuccessReturns) {
  PutOnThread();
  // AtlThrow builds an HRXEx from S_OK and calls ThrowIfFailed, and a success code returns before
  // GetErrorInfo is reached.
  EXPECT_NO_THROW(AtlThrow(S_OK));
  EXPECT_NO_THROW(AtlThrow(S_FALSE));
  EXPECT_EQ(info_.references(), 2u) << "the thread's error object stays";
}

TEST_F(HRXExTest, AtlThrowWithAFailureThrowsItsCode) {
  PutOnThread();
  try {
    AtlThrow(E_OUTOFMEMORY);
    FAIL() << "no exception";
  } catch (const HRXEx& caught) {
    EXPECT_EQ(static_cast<uint32_t>(caught.code), 0x8007000Eu);
    EXPECT_EQ(caught.errorInfo, &info_);
  }
  EXPECT_EQ(info_.references(), 1u);
}

TEST_F(HRXExTest, ACopyAndItsOriginalEachReleaseTheirOwnReference) {
  auto original = std::make_unique<HRXEx>(S_OK);
  info_.AddRef();
  original->errorInfo = &info_;
  original->code = E_FAIL;
  original->backTrace[0] = &info_;
  // The copy constructor AddRefs the shared error object: 1 for the test, 1 for the original and 1
  // for the copy make 3.
  auto copy = std::make_unique<HRXEx>(*original);
  EXPECT_EQ(info_.references(), 3u);
  EXPECT_EQ(copy->code, E_FAIL);
  EXPECT_EQ(copy->backTrace[0], &info_);
  original.reset();
  EXPECT_EQ(info_.references(), 2u) << "the copy keeps the error object alive";
  EXPECT_EQ(copy->errorInfo, &info_);
  copy.reset();
  EXPECT_EQ(info_.references(), 1u);
}

TEST_F(HRXExTest, AssignmentTakesItsOwnReferenceAndDropsTheOldOne) {
  CountedErrorInfo older(u"older");
  HRXEx target(S_OK);
  older.AddRef();
  target.errorInfo = &older;
  {
    HRXEx source(S_OK);
    info_.AddRef();
    source.errorInfo = &info_;
    source.code = E_ACCESSDENIED;
    // operator= AddRefs the source's object before it releases its own, so info_ goes 2 to 3 and
    // older goes 2 to 1.
    target = source;
    EXPECT_EQ(info_.references(), 3u);
    EXPECT_EQ(older.references(), 1u);
  }
  EXPECT_EQ(info_.references(), 2u);
  EXPECT_EQ(target.code, E_ACCESSDENIED);
  HRXEx& alias = target;
  // The self-check returns at once; without it, the release would come after the AddRef and leave
  // the count unchanged anyway.
  target = alias;
  EXPECT_EQ(info_.references(), 2u) << "assigning an object to itself changes nothing";
  EXPECT_EQ(target.errorInfo, &info_);
}

// The first return address lies in the function whose call failed; dladdr names the function that
// holds it (one byte back, in case the call was the function's last instruction).
void* FunctionHolding(void* returnAddress) {
  Dl_info symbol{};
  // A return of 0 means no loaded object holds the address; null then fails the comparison below.
  // dli_saddr is the start of the nearest symbol at or below the address.
  if (dladdr(static_cast<char*>(returnAddress) - 1, &symbol) == 0) {
    return nullptr;
  }
  return symbol.dli_saddr;
}

struct TraceCase {
  void (*fail)();
  const char* why;
};

class HRXExTraceTest : public HRXExTest, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(HRXExTraceTest, TraceStartsInTheFailingFunction) {
  try {
    GetParam().fail();
    FAIL() << "no exception";
  } catch (const HRXEx& caught) {
    // Stops before dladdr when nothing was captured, as when RtlCaptureStackBackTrace could not be
    // resolved and the trace stayed all null.
    ASSERT_NE(caught.backTrace[0], nullptr);
    EXPECT_EQ(FunctionHolding(caught.backTrace[0]), reinterpret_cast<void*>(GetParam().fail)) << GetParam().why;
    // The caller's frame follows.
    EXPECT_NE(caught.backTrace[1], nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, HRXExTraceTest,
                         ::testing::Values(TraceCase{&hrxex_trace::FailThroughConstructor, "constructor"},
                                           TraceCase{&hrxex_trace::FailThroughAtlThrow, "AtlThrow"}));

struct InsertCase {
  const char16_t* description;  // null: the exception holds no error object
  std::vector<uintptr_t> trace;
  HRESULT code;
  std::u16string expected;
  const char* why;
};

class LogInsertHRXExTest : public HRXExTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(LogInsertHRXExTest, AppendsTextTraceAndCode) {
  const InsertCase& c = GetParam();
  // Built even when the exception gets no error object, so the reference check below still has a
  // count of 1 to compare.
  CountedErrorInfo described(c.description != nullptr ? c.description : u"");
  HRXEx failure(S_OK);
  failure.code = c.code;
  for (size_t i = 0; i < c.trace.size(); ++i) {
    failure.backTrace[i] = reinterpret_cast<void*>(c.trace[i]);
  }
  if (c.description != nullptr) {
    described.AddRef();
    failure.errorInfo = &described;
  }
  CLogRecord record;
  record << u"BuildReport failed: ";
  EXPECT_EQ(&LogInsertHRXEx(record, failure), &record);
  EXPECT_EQ(record.text(), u"BuildReport failed: " + c.expected) << c.why;
  // LogInsertHRXEx hands the exception's error object to GetErrorText and frees the returned BSTR
  // through UniqueBstr. A count left at 2 means no reference leaked.
  EXPECT_EQ(described.references(), c.description != nullptr ? 2u : 1u) << "the call's reference is released";
}

// Each address is written as 0X and 16 upper-case digits, so 0x1000 becomes 0X0000000000001000. In
// the Short case the trace stops at its null entry, so 0x30 is never printed. A success code
// prints 0x0.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, LogInsertHRXExTest,
    ::testing::Values(
        InsertCase{u"Access to the store failed\x7F[EIP: 0X0000000000000001]",
                   {0x1000, 0x7ff6a1b2c3d4},
                   E_ACCESSDENIED,
                   u"Access to the store failed\x7F[EIP: 0X0000000000001000,0X00007FF6A1B2C3D4] 0x80070005",
                   "the description is cut before its own back trace"},
        InsertCase{nullptr,
                   {},
                   E_FAIL,
                   u"Unspecified error\x7F[EIP: ] 0x80004005",
                   "no error object, no trace: the code's text"},
        InsertCase{u"\x7FOnly a trace",
                   {0x10},
                   E_FAIL,
                   u"Unspecified error\x7F[EIP: 0X0000000000000010] 0x80004005",
                   "nothing before U+007F falls back to the code's text"},
        InsertCase{u"",
                   {},
                   static_cast<HRESULT>(0x80041234),
                   u"<Unknown error>\x7F[EIP: ] 0x80041234",
                   "an empty description and no text for the code"},
        InsertCase{u"Full",
                   {1, 2, 3, 4, 5},
                   E_INVALIDARG,
                   u"Full\x7F[EIP: 0X0000000000000001,0X0000000000000002,0X0000000000000003,0X0000000000000004,"
                   u"0X0000000000000005] 0x80070057",
                   "five addresses"},
        InsertCase{u"Short",
                   {0x10, 0, 0x30},
                   E_FAIL,
                   u"Short\x7F[EIP: 0X0000000000000010] 0x80004005",
                   "the trace ends at its first null entry"},
        InsertCase{u"Kept", {}, S_OK, u"Kept\x7F[EIP: ] 0x0", "a success code"}));

// The exception holds no error object, so the text comes from the thread's error object. Its
// reference is released afterwards: info_ ends at 1 and the slot is empty.
TEST_F(HRXExTest, LogInsertHRXExTakesTheThreadsErrorObjectWhenTheExceptionHasNone) {
  PutOnThread();
  HRXEx failure(S_OK);
  failure.code = E_FAIL;
  CLogRecord record;
  LogInsertHRXEx(record, failure);
  EXPECT_EQ(record.text(), u"The store is locked\x7F[EIP: ] 0x80004005");
  EXPECT_EQ(info_.references(), 1u);
  IErrorInfo* left = nullptr;
  EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
}

TEST_F(HRXExTest, LogInsertHRXExOfAThrownExceptionListsItsTrace) {
  try {
    hrxex_trace::FailThroughAtlThrow();
    FAIL() << "no exception";
  } catch (const HRXEx& caught) {
    CLogRecord record;
    LogInsertHRXEx(record, caught);
    // Rebuilt the way BackTraceText builds it, from the entries that were actually captured, since
    // the addresses differ from run to run.
    std::u16string expected = u"Unspecified error\x7F[EIP: ";
    for (void* address : caught.backTrace) {
      if (address == nullptr) {
        break;
      }
      expected += um_common::FormatAddress(address) + u",";
    }
    // The last comma becomes the closing bracket, as BackTraceText does when at least one address
    // was captured.
    expected.back() = u']';
    EXPECT_EQ(record.text(), expected + u" 0x80004005");
  }
}

}  // namespace
