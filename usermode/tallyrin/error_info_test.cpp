/*
 * Tests the error-description helpers and the per-thread error table. Parameter tables drive
 * FormatBackTrace and SetErrorInfoText, and their expected strings show each layout.
 * SetErrorFromHRXEx is checked through a caught HRXEx: afterwards the thread should have no error
 * object and the global table should hold it. The ThreadErrorTable tests use CountedErrorInfo to
 * check reference counts exactly as objects are handed over, replaced, cleared and released with
 * the table, ending with eight threads writing at once.
 */
#include "tallyrin/error_info.h"

#include <gtest/gtest.h>

#include <barrier>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/um/user_mode_fixture.h"
#include "testing/um_common/counted_error_info.h"
#include "testing/um_common/taken_text.h"
#include "um/control/modules.h"
#include "um/module.h"

namespace tallyrin_error_info_test {

using um_common_testing::CountedErrorInfo;
using um_common_testing::TakenText;
using um_common_testing::ThreadErrorInfoReset;

// The message text the tests expect SetErrorInfoText to take from E_INVALIDARG.
constexpr std::u16string_view kInvalidArgText = u"The parameter is incorrect.";
// A code that no message source has.
constexpr HRESULT kNowhere = static_cast<HRESULT>(0x80041234);

// Turns an integer into an address so the expected trace text can be written out digit by digit.
void* Address(uintptr_t value) { return reinterpret_cast<void*>(value); }

// An error object as CreateErrorInfo makes it, with a description; the caller owns its reference.
IErrorInfo* NewErrorInfo(const std::u16string& description) {
  ICreateErrorInfo* created = nullptr;
  EXPECT_EQ(CreateErrorInfo(&created), S_OK);
  // Copied because SetDescription takes a non-const buffer.
  std::u16string text = description;
  created->SetDescription(text.data());
  IErrorInfo* errorInfo = nullptr;
  EXPECT_EQ(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&errorInfo)), S_OK);
  // Releasing created leaves the returned pointer holding the only reference.
  created->Release();
  return errorInfo;
}

std::u16string DescriptionOf(IErrorInfo* errorInfo) {
  BSTR description = nullptr;
  // A failed read is a test failure here, whereas the library's DescriptionOf reads it as empty.
  EXPECT_EQ(errorInfo->GetDescription(&description), S_OK);
  return TakenText(description);
}

// The thread's error object, taken from it.
IErrorInfo* TakeThreadErrorInfo() {
  IErrorInfo* errorInfo = nullptr;
  // GetErrorInfo also clears the thread's object, so a second call yields null; S_FALSE, meaning
  // none, maps to null.
  return GetErrorInfo(0, &errorInfo) == S_OK ? errorInfo : nullptr;
}

class ErrorInfoTest : public testing_support::UserModeTest {
 protected:
  ThreadErrorInfoReset reset_;
};

// ---- back traces -------------------------------------------------------------------------------------

struct TraceCase {
  const char* name;
  std::vector<void*> addresses;
  // The count passed, which may be less than the number of addresses.
  size_t count;
  std::u16string text;
};

class FormatBackTraceTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(FormatBackTraceTest, AsALoggedExceptionCarriesIt) {
  EXPECT_EQ(TakenText(FormatBackTrace(GetParam().addresses.data(), GetParam().count)), GetParam().text);
}

// No addresses, a zero count and a null first address all give the same empty bracket. Each
// address prints as 0X and sixteen hex digits, with commas between. The list stops at the first
// null or after count addresses, whichever comes first.
INSTANTIATE_TEST_SUITE_P(Traces, FormatBackTraceTest,
                         ::testing::Values(TraceCase{"None", {}, 0, u"\x7F[EIP: ]"},
                                           TraceCase{"CountZero", {Address(1)}, 0, u"\x7F[EIP: ]"},
                                           TraceCase{"FirstNull", {nullptr, Address(2)}, 2, u"\x7F[EIP: ]"},
                                           TraceCase{"One", {Address(0xAB)}, 1, u"\x7F[EIP: 0X00000000000000AB]"},
                                           TraceCase{"UpToTheFirstNull",
                                                     {Address(1), Address(0x7FFE12345678), nullptr, Address(4)},
                                                     4,
                                                     u"\x7F[EIP: 0X0000000000000001,0X00007FFE12345678]"},
                                           TraceCase{"AtMostCount",
                                                     {Address(1), Address(2), Address(3)},
                                                     2,
                                                     u"\x7F[EIP: 0X0000000000000001,0X0000000000000002]"}),
                         [](const ::testing::TestParamInfo<TraceCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- error object descriptions -------------------------------------------------------------------------

// Where the description starts from: no object, the thread's or a given one, with its description.
enum class Source { kNone, kThread, kGiven, kGivenWithoutCreateErrorInfo };

struct LayoutCase {
  const char* name;
  Source source;
  // The description the source object starts with; unused for kNone.
  std::u16string old;
  HRESULT code;
  // When set, a two-address trace is passed and traceText is expected after description.
  bool withTrace;
  std::u16string description;
};

class SetErrorInfoTextTest : public ErrorInfoTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SetErrorInfoTextTest, Layouts) {
  const LayoutCase& c = GetParam();
  void* const trace[] = {Address(0x10), Address(0x20)};
  const std::u16string traceText = u"\x7F[EIP: 0X0000000000000010,0X0000000000000020]";
  // Built for every case so that given can point at it for kGivenWithoutCreateErrorInfo; it lives
  // until the test ends.
  CountedErrorInfo counted(c.old);
  IErrorInfo* given = nullptr;
  if (c.source == Source::kThread) {
    IErrorInfo* onThread = NewErrorInfo(c.old);
    ASSERT_EQ(SetErrorInfo(0, onThread), S_OK);
    // SetErrorInfo keeps its own reference, so the test's can go.
    onThread->Release();
  } else if (c.source == Source::kGiven) {
    given = NewErrorInfo(c.old);
  } else if (c.source == Source::kGivenWithoutCreateErrorInfo) {
    given = &counted;
  }

  // A count of 0 appends no trace even though trace holds addresses.
  EXPECT_EQ(SetErrorInfoText(c.code, given, trace, c.withTrace ? 2 : 0), c.code);

  // Taking the object also leaves the thread empty for the next case.
  IErrorInfo* set = TakeThreadErrorInfo();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(DescriptionOf(set), c.withTrace ? c.description + traceText : c.description);
  if (c.source == Source::kGiven) {
    // A given object that takes descriptions is rewritten in place and set on the thread, not
    // copied.
    EXPECT_EQ(set, given) << "the given object itself";
    given->Release();
  }
  if (c.source == Source::kGivenWithoutCreateErrorInfo) {
    EXPECT_NE(set, given) << "replaced by one that takes a description";
    // SetErrorInfoText's AddRef on the given object has been released again, and the replacement
    // holds no reference to it.
    EXPECT_EQ(counted.references(), 1u) << "the caller keeps its reference, and only it";
  }
  set->Release();
}

// The code's text comes first, then the thread's text as 'text|old|'. With kNowhere the code text
// is empty, so the separator leads: '|disk full|'. An empty old text adds no separator. A given
// object keeps only its own text, and an empty given one ends up as the trace alone.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, SetErrorInfoTextTest,
    ::testing::Values(
        LayoutCase{"NoneTheCodesText", Source::kNone, u"", E_INVALIDARG, false, std::u16string(kInvalidArgText)},
        LayoutCase{"NoneTheCodesTextAndTrace", Source::kNone, u"", E_INVALIDARG, true, std::u16string(kInvalidArgText)},
        LayoutCase{"NoneNoText", Source::kNone, u"", kNowhere, false, u""},
        LayoutCase{"ThreadsTextAfterTheCodes", Source::kThread, u"disk full", E_INVALIDARG, false,
                   std::u16string(kInvalidArgText) + u"|disk full|"},
        LayoutCase{"ThreadsTextAfterTheCodesAndTrace", Source::kThread, u"disk full", E_INVALIDARG, true,
                   std::u16string(kInvalidArgText) + u"|disk full|"},
        LayoutCase{"ThreadsTextWithoutTheCodes", Source::kThread, u"disk full", kNowhere, false, u"|disk full|"},
        LayoutCase{"ThreadsEmptyIsTheCodesText", Source::kThread, u"", E_INVALIDARG, false,
                   std::u16string(kInvalidArgText)},
        LayoutCase{"GivenKeepsItsText", Source::kGiven, u"disk full", E_INVALIDARG, false, u"disk full"},
        LayoutCase{"GivenKeepsItsTextAndTrace", Source::kGiven, u"disk full", E_INVALIDARG, true, u"disk full"},
        LayoutCase{"GivenEmptyOnlyTheTrace", Source::kGiven, u"", E_INVALIDARG, true, u""},
        LayoutCase{"GivenWithoutCreateErrorInfo", Source::kGivenWithoutCreateErrorInfo, u"disk full", E_INVALIDARG,
                   true, u"disk full"}),
    [](const ::testing::TestParamInfo<LayoutCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ErrorInfoTest, AGivenObjectReplacesTheThreadsWithoutReadingIt) {
  IErrorInfo* onThread = NewErrorInfo(u"on the thread");
  ASSERT_EQ(SetErrorInfo(0, onThread), S_OK);
  CountedErrorInfo given(u"given");
  // Null addresses with a count of 0: no trace is appended.
  SetErrorInfoText(E_FAIL, &given, nullptr, 0);
  IErrorInfo* set = TakeThreadErrorInfo();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(DescriptionOf(set), u"given");
  EXPECT_EQ(DescriptionOf(onThread), u"on the thread");
  set->Release();
  // onThread still holds the test's reference, which was not released after SetErrorInfo.
  onThread->Release();
}

// ---- the exception and the thread's record -------------------------------------------------------------

[[gnu::noinline]] void FailWithInvalidArg() { HRXEx failure(E_INVALIDARG); }

// Leaves the library's record of the calling thread without an error object when the scope ends.
struct ThreadRecordReset {
  // Clears this thread's record in the global table and releases the object it held, so later
  // tests inherit no reference.
  ~ThreadRecordReset() { SetThreadErrorRecord(S_OK, nullptr); }
};

struct ExceptionCase {
  const char* name;
  // The thread's error object when the exception is thrown, which the exception takes.
  std::optional<std::u16string> onThread;
  // The expected description before the exception's trace.
  std::u16string description;
};

class SetErrorFromHRXExTest : public ErrorInfoTest, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(SetErrorFromHRXExTest, TheRecordHoldsTheObjectTheThreadNone) {
  // Declared first so it is destroyed last, after everything the catch block checks.
  const ThreadRecordReset resetRecord;
  if (GetParam().onThread) {
    IErrorInfo* onThread = NewErrorInfo(*GetParam().onThread);
    ASSERT_EQ(SetErrorInfo(0, onThread), S_OK);
    onThread->Release();
  }
  try {
    FailWithInvalidArg();
    FAIL() << "no exception";
  } catch (const HRXEx& failure) {
    ASSERT_NE(failure.backTrace[0], nullptr);
    EXPECT_EQ(SetErrorFromHRXEx(failure), E_INVALIDARG);
    // SetErrorFromHRXEx moved the object off the thread and into the table.
    EXPECT_EQ(TakeThreadErrorInfo(), nullptr) << "the thread is left without an error object";
    const std::optional<ThreadErrorRecord> record = g_threadErrorTable.Find(GetCurrentThreadId());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->code, E_INVALIDARG);
    ASSERT_NE(record->errorInfo, nullptr);
    const std::u16string description = DescriptionOf(record->errorInfo);
    // The full kBackTraceLength is passed, as SetErrorFromHRXEx does, so both sides render the
    // same trace.
    const std::u16string trace = um_common::BackTraceText(failure.backTrace, HRXEx::kBackTraceLength);
    EXPECT_EQ(description, GetParam().description + trace);
    // Only when the exception carried an object is the record expected to hold that very object.
    if (failure.errorInfo != nullptr) {
      EXPECT_EQ(record->errorInfo, failure.errorInfo);
    }
  }
}

// WithoutAnObject gets a new object described by the code's text. WithTheThreadsObject keeps 'disk
// full' without the code's text, because the exception took the thread's object and a given object
// keeps its description.
INSTANTIATE_TEST_SUITE_P(
    Exceptions, SetErrorFromHRXExTest,
    ::testing::Values(ExceptionCase{"WithoutAnObject", std::nullopt, std::u16string(kInvalidArgText)},
                      ExceptionCase{"WithTheThreadsObject", u"disk full", u"disk full"}),
    [](const ::testing::TestParamInfo<ExceptionCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(ErrorInfoTest, SetThreadErrorRecordIsTheLibrarysTable) {
  const ThreadRecordReset resetRecord;
  // NewErrorInfo's reference stays with the test; the extra AddRef is the one Set consumes.
  IErrorInfo* errorInfo = NewErrorInfo(u"kept");
  errorInfo->AddRef();
  EXPECT_EQ(SetThreadErrorRecord(E_FAIL, errorInfo), E_FAIL);
  const std::optional<ThreadErrorRecord> record = g_threadErrorTable.Find(GetCurrentThreadId());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, E_FAIL);
  EXPECT_EQ(record->errorInfo, errorInfo);
  // The table's reference keeps the object alive until resetRecord, destroyed last, clears the
  // record.
  errorInfo->Release();
}

// Hands the test's own extra reference over, as a caller of Set does.
IErrorInfo* HandedOver(CountedErrorInfo& errorInfo) {
  errorInfo.AddRef();
  return &errorInfo;
}

TEST_F(ErrorInfoTest, ARecordIsReplacedInPlaceWithReferencesBalanced) {
  // Each CountedErrorInfo starts with the test's own reference, so a count of 2 below means the
  // test's plus the table's.
  CountedErrorInfo first(u"first");
  CountedErrorInfo second(u"second");
  ThreadErrorTable table;
  // The Find(7) calls below rely on Set keying the record by this ID.
  um::control::set_current_thread_id(7);
  EXPECT_EQ(table.Set(E_FAIL, HandedOver(first)), E_FAIL);
  // Handed over makes 2, Set's AddRef makes 3, and releasing the adopted reference on return
  // leaves 2.
  EXPECT_EQ(first.references(), 2u);

  EXPECT_EQ(table.Set(E_INVALIDARG, HandedOver(second)), E_INVALIDARG);
  EXPECT_EQ(first.references(), 1u) << "the old object released";
  EXPECT_EQ(second.references(), 2u);

  // Set takes no new reference for the same object and releases the one handed over, so the count
  // stays 2.
  EXPECT_EQ(table.Set(E_UNEXPECTED, HandedOver(second)), E_UNEXPECTED);
  EXPECT_EQ(second.references(), 2u) << "the same object again: one reference";
  std::optional<ThreadErrorRecord> record = table.Find(7);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, E_UNEXPECTED);
  EXPECT_EQ(record->errorInfo, &second);

  // Setting null releases the object but keeps the record, now with S_OK and no object.
  EXPECT_EQ(table.Set(S_OK, nullptr), S_OK);
  EXPECT_EQ(second.references(), 1u);
  record = table.Find(7);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->code, S_OK);
  EXPECT_EQ(record->errorInfo, nullptr);
}

TEST_F(ErrorInfoTest, RecordsOfSeveralThreadsAreKeptApartAndReleasedWithTheTable) {
  CountedErrorInfo seven(u"seven");
  CountedErrorInfo eight(u"eight");
  {
    ThreadErrorTable table;
    um::control::set_current_thread_id(7);
    table.Set(E_FAIL, HandedOver(seven));
    um::control::set_current_thread_id(8);
    table.Set(E_INVALIDARG, HandedOver(eight));
    um::control::set_current_thread_id(9);
    // A null object still creates a record for thread 9.
    table.Set(E_UNEXPECTED, nullptr);

    um::control::set_current_thread_id(7);
    // Seven again: its record is replaced in place and its count is unchanged.
    table.Set(E_ABORT, HandedOver(seven));
    const std::optional<ThreadErrorRecord> recordOf7 = table.Find(7);
    const std::optional<ThreadErrorRecord> recordOf8 = table.Find(8);
    ASSERT_TRUE(recordOf7.has_value() && recordOf8.has_value());
    EXPECT_EQ(recordOf7->code, E_ABORT);
    EXPECT_EQ(recordOf7->errorInfo, &seven);
    EXPECT_EQ(recordOf8->code, E_INVALIDARG);
    EXPECT_EQ(recordOf8->errorInfo, &eight);
    // No Set ran under ID 10, so it has no record.
    EXPECT_FALSE(table.Find(10).has_value());
    EXPECT_EQ(seven.references(), 2u);
    EXPECT_EQ(eight.references(), 2u);
  }
  EXPECT_EQ(seven.references(), 1u) << "released when the table goes";
  EXPECT_EQ(eight.references(), 1u);
}

TEST(ThreadErrorTableTest, ConcurrentThreadsEachKeepTheirOwnRecord) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // A deque keeps each element where it is as more are added, which matters because the table
  // stores them by address.
  std::deque<CountedErrorInfo> objects;
  for (int i = 0; i < kThreads; ++i) objects.emplace_back(u"thread");
  // Real thread IDs, written by each thread before the barrier and read only after join.
  std::vector<DWORD> ids(kThreads);
  {
    ThreadErrorTable table;
    // All eight threads start their Set loops together so they contend for the table's lock.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ids[i] = GetCurrentThreadId();
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
          // Even rounds hand over the object and odd rounds clear it. Round 199 is odd, so the
          // loop ends with the record cleared and the final Set below decides it.
          table.Set(static_cast<HRESULT>(0x80040000 + round), round % 2 == 0 ? HandedOver(objects[i]) : nullptr);
        }
        table.Set(static_cast<HRESULT>(0x80050000 + i), HandedOver(objects[i]));
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
      const std::optional<ThreadErrorRecord> record = table.Find(ids[i]);
      ASSERT_TRUE(record.has_value());
      EXPECT_EQ(record->code, static_cast<HRESULT>(0x80050000 + i));
      EXPECT_EQ(record->errorInfo, &objects[i]);
      // The test's reference plus the table's: none leaked across the hundred hand-overs.
      EXPECT_EQ(objects[i].references(), 2u);
    }
  }
  // Destroying the table released each remaining reference.
  for (const CountedErrorInfo& object : objects) EXPECT_EQ(object.references(), 1u);
}

}  // namespace tallyrin_error_info_test
