/*
 * Tests the vectored handler list and the hook that raises a record for each C++ throw. The
 * recording handlers copy each record they see into g_seen and answer from g_answer, so a test can
 * check the call order, the record's fields and the answer the raise gives. Every fixture removes
 * the handles it added in TearDown, because the list is shared by the whole process. The throw
 * tests add RecordingType at the end of the list, which reads the thrown type while the handlers
 * run, and then throw from known code.
 */
#include "um/exception.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "um/control/exceptions.h"
#include "um/module.h"

namespace um_exceptions_test {

// What the recording handlers saw, in call order, and what each answers.
struct Seen {
  int handler;
  // A copy, because the raiser's record lives on its stack. Word 2 of a C++ record points at throw
  // information that is gone once the handlers return.
  EXCEPTION_RECORD record;
  bool context_null;
};
std::vector<Seen> g_seen;
// Indexed by the N of Recording<N>. TearDown resets every entry to EXCEPTION_CONTINUE_SEARCH.
LONG g_answer[3] = {EXCEPTION_CONTINUE_SEARCH, EXCEPTION_CONTINUE_SEARCH, EXCEPTION_CONTINUE_SEARCH};

// Each N instantiates a distinct routine, so the list can hold three different handlers and the
// recorded N tells which one ran.
template <int N>
LONG Recording(PEXCEPTION_POINTERS pointers) {
  g_seen.push_back({N, *pointers->ExceptionRecord, pointers->ContextRecord == nullptr});
  return g_answer[N];
}

constexpr PVECTORED_EXCEPTION_HANDLER kHandlers[3] = {&Recording<0>, &Recording<1>, &Recording<2>};

// Each test removes what it added; the handlers of other code in the process (none in this
// executable) would be called too, after or before these.
class VectoredHandlerTest : public ::testing::Test {
 protected:
  // A handle the test already removed just gets 0 back, since handles are counted and never
  // reused.
  void TearDown() override {
    for (PVOID handle : added_) RemoveVectoredExceptionHandler(handle);
    g_seen.clear();
    for (LONG& answer : g_answer) answer = EXCEPTION_CONTINUE_SEARCH;
  }
  // A nonzero `first` inserts at the front of the list, zero at the back.
  PVOID Add(ULONG first, int handler) {
    PVOID handle = AddVectoredExceptionHandler(first, kHandlers[handler]);
    added_.push_back(handle);
    return handle;
  }
  static std::vector<int> CallOrder() {
    std::vector<int> order;
    for (const Seen& seen : g_seen) order.push_back(seen.handler);
    return order;
  }

  std::vector<PVOID> added_;
};

struct OrderCase {
  std::vector<std::pair<ULONG, int>> adds;  // (first, handler) in the order added
  std::vector<int> removed;                 // indexes into adds, removed before raising
  std::optional<int> continues;             // the handler answering EXCEPTION_CONTINUE_EXECUTION
  std::vector<int> expected_order;
  LONG expected_answer;
  const char* why;
};

class HandlerOrderTest : public VectoredHandlerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(HandlerOrderTest, HandlersRunInListOrder) {
  const OrderCase& c = GetParam();
  std::vector<PVOID> handles;
  for (const auto& [first, handler] : c.adds) handles.push_back(Add(first, handler));
  // Removal happens before the raise, and each handle must be found exactly once.
  for (int index : c.removed) EXPECT_EQ(RemoveVectoredExceptionHandler(handles[index]), 1u) << c.why;
  if (c.continues) g_answer[*c.continues] = EXCEPTION_CONTINUE_EXECUTION;
  // With no handler answering EXCEPTION_CONTINUE_EXECUTION, the walk reaches the end and the raise
  // answers EXCEPTION_CONTINUE_SEARCH.
  EXPECT_EQ(um::control::raise_exception(0xE0000001, nullptr), c.expected_answer) << c.why;
  EXPECT_EQ(CallOrder(), c.expected_order) << c.why;
}

// For "mixed": handler 0 added last gives [0], handler 1 added first gives [1,0], and handler 2
// added last gives [1,0,2].
INSTANTIATE_TEST_SUITE_P(
    Lists, HandlerOrderTest,
    ::testing::Values(OrderCase{{}, {}, std::nullopt, {}, EXCEPTION_CONTINUE_SEARCH, "no handler"},
                      OrderCase{{{0, 0}, {0, 1}, {0, 2}}, {}, std::nullopt, {0, 1, 2}, EXCEPTION_CONTINUE_SEARCH,
                                "added last: in the order added"},
                      OrderCase{{{1, 0}, {1, 1}, {1, 2}}, {}, std::nullopt, {2, 1, 0}, EXCEPTION_CONTINUE_SEARCH,
                                "added first: the latest first"},
                      OrderCase{{{0, 0}, {1, 1}, {0, 2}}, {}, std::nullopt, {1, 0, 2}, EXCEPTION_CONTINUE_SEARCH,
                                "mixed"},
                      OrderCase{{{0, 0}, {0, 1}, {0, 2}}, {1}, std::nullopt, {0, 2}, EXCEPTION_CONTINUE_SEARCH,
                                "a removed entry is skipped"},
                      OrderCase{{{0, 0}, {0, 0}}, {0}, std::nullopt, {0}, EXCEPTION_CONTINUE_SEARCH,
                                "one routine twice: removing one entry keeps the other"},
                      OrderCase{{{0, 0}, {0, 1}, {0, 2}}, {}, 1, {0, 1}, EXCEPTION_CONTINUE_EXECUTION,
                                "continuing execution ends the walk"}));

// Handles start at 0x10000 and count up, so none is null and 0x1234 is never issued. The second
// Add gets a new handle even though the first was removed.
TEST_F(VectoredHandlerTest, HandlesAreNeverNullNorReusedAndRemoveOnce) {
  EXPECT_EQ(AddVectoredExceptionHandler(1, nullptr), nullptr);
  PVOID first = Add(0, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(RemoveVectoredExceptionHandler(first), 1u);
  EXPECT_EQ(RemoveVectoredExceptionHandler(first), 0u);
  PVOID second = Add(0, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(RemoveVectoredExceptionHandler(nullptr), 0u);
  EXPECT_EQ(RemoveVectoredExceptionHandler(reinterpret_cast<PVOID>(0x1234)), 0u);
}

struct RaiseCase {
  DWORD code;
  std::vector<ULONG_PTR> words;
  const char* why;
};

class RaiseTest : public VectoredHandlerTest, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(RaiseTest, TheRecordCarriesCodeAddressAndWords) {
  const RaiseCase& c = GetParam();
  Add(0, 0);
  int here = 0;
  EXPECT_EQ(um::control::raise_exception(c.code, &here, c.words), EXCEPTION_CONTINUE_SEARCH);
  ASSERT_EQ(g_seen.size(), 1u) << c.why;
  const EXCEPTION_RECORD& record = g_seen[0].record;
  EXPECT_EQ(record.ExceptionCode, c.code) << c.why;
  // raise_exception zero-fills the record, so the flags and the chained record stay 0, and the
  // handlers get a null context.
  EXPECT_EQ(record.ExceptionFlags, 0u) << c.why;
  EXPECT_EQ(record.ExceptionRecord, nullptr) << c.why;
  EXPECT_EQ(record.ExceptionAddress, &here) << c.why;
  ASSERT_EQ(record.NumberParameters, c.words.size()) << c.why;
  for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(record.ExceptionInformation[i], c.words[i]) << c.why;
  EXPECT_TRUE(g_seen[0].context_null) << c.why;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RaiseTest,
    ::testing::Values(RaiseCase{EXCEPTION_ACCESS_VIOLATION, {1, 0x1000}, "a write access violation"},
                      RaiseCase{EXCEPTION_ACCESS_VIOLATION, {0, 0}, "a read access violation of address 0"},
                      RaiseCase{0xC0000094, {}, "integer division by zero: no words"},
                      RaiseCase{0xE0000001, std::vector<ULONG_PTR>(EXCEPTION_MAXIMUM_PARAMETERS, 7), "all fifteen"}));

// A record that cannot hold every word is not raised at all, and no handler runs.
TEST_F(VectoredHandlerTest, MoreThanFifteenWordsRaiseNothing) {
  Add(0, 0);
  const std::vector<ULONG_PTR> words(EXCEPTION_MAXIMUM_PARAMETERS + 1, 1);
  EXPECT_EQ(um::control::raise_exception(0xE0000001, nullptr, words), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_TRUE(g_seen.empty());
}

// The start of the mapping that holds the address. The records' module word is compared against
// it.
uintptr_t ModuleOf(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  EXPECT_NE(VirtualQuery(address, &region, sizeof(region)), 0u);
  return reinterpret_cast<uintptr_t>(region.AllocationBase);
}

// The thrown object, as a handler saw it. The throw information (the third word) is valid only while
// the handlers run, so its type is checked there (RecordingType), not in the copy kept afterwards.
const void* CheckCppRecord(const EXCEPTION_RECORD& record, uintptr_t thrower_module) {
  EXPECT_EQ(record.ExceptionCode, EXCEPTION_CPP);
  EXPECT_EQ(record.ExceptionFlags, EXCEPTION_NONCONTINUABLE);
  EXPECT_EQ(record.NumberParameters, 4u);
  EXPECT_EQ(record.ExceptionInformation[0], EXCEPTION_CPP_MAGIC);
  // Both the fourth word and the address must name the thrower's module, not that of the library
  // holding the hook.
  EXPECT_EQ(record.ExceptionInformation[3], thrower_module);
  EXPECT_EQ(ModuleOf(record.ExceptionAddress), thrower_module);
  return reinterpret_cast<const void*>(record.ExceptionInformation[1]);
}

// Records the thrown type while the handler runs, since the throw information lives only as long.
const std::type_info* g_thrown_type = nullptr;
// Only a C++ record carries throw information in word 2. Any other code is only recorded.
LONG RecordingType(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.ExceptionCode == EXCEPTION_CPP) {
    g_thrown_type = reinterpret_cast<const CxxThrowInfo*>(record.ExceptionInformation[2])->type;
  }
  return Recording<0>(pointers);
}

class ThrowHookTest : public VectoredHandlerTest {
 protected:
  // Pushed into added_ so that the base TearDown removes it. In these tests, g_seen entries from
  // this routine show as handler 0.
  void SetUp() override { added_.push_back(AddVectoredExceptionHandler(0, &RecordingType)); }
  void TearDown() override {
    g_thrown_type = nullptr;
    VectoredHandlerTest::TearDown();
  }
};

// A separate, non-inlined function gives a throw site whose code address has a known module (the
// test executable).
[[gnu::noinline]] void ThrowRuntimeError() { throw std::runtime_error("from the test"); }

TEST_F(ThrowHookTest, AThrowReachesTheHandlersBeforeItIsCaught) {
  const void* caught = nullptr;
  try {
    ThrowRuntimeError();
  } catch (const std::runtime_error& error) {
    // Seen before this handler ran, and only once.
    ASSERT_EQ(g_seen.size(), 1u);
    caught = &error;
  }
  // Word 1 is the exception object itself, the same object the catch clause bound by reference.
  const void* thrown = CheckCppRecord(g_seen[0].record, ModuleOf(reinterpret_cast<const void*>(&ThrowRuntimeError)));
  EXPECT_EQ(thrown, caught);
  ASSERT_NE(g_thrown_type, nullptr);
  EXPECT_EQ(*g_thrown_type, typeid(std::runtime_error));
}

// Set by the destructor of a local of the throwing frame, read by the handler.
bool g_unwound = false;
// Empty means the handler never ran, which a plain bool could not tell apart from "not yet
// unwound".
std::optional<bool> g_unwound_when_raised;
LONG RecordingUnwinding(PEXCEPTION_POINTERS) {
  g_unwound_when_raised = g_unwound;
  return EXCEPTION_CONTINUE_SEARCH;
}
struct MarksUnwinding {
  ~MarksUnwinding() { g_unwound = true; }
};
// The local's destructor runs only while the stack unwinds. A handler that saw g_unwound still
// false ran before the unwinding.
[[gnu::noinline]] void ThrowPastALocal() {
  MarksUnwinding local;
  throw std::runtime_error("past a local");
}

TEST_F(ThrowHookTest, HandlersRunBeforeTheStackUnwinds) {
  g_unwound = false;
  g_unwound_when_raised.reset();
  added_.push_back(AddVectoredExceptionHandler(0, &RecordingUnwinding));
  EXPECT_THROW(ThrowPastALocal(), std::runtime_error);
  EXPECT_TRUE(g_unwound);
  EXPECT_EQ(g_unwound_when_raised, std::optional<bool>(false));
}

// A sanitizer's interceptor of the throw routine (AddressSanitizer's, in this executable) stays
// the first definition the process finds, so its own handling of a throw still runs; ours is
// reached through it.
TEST_F(ThrowHookTest, ASanitizersInterceptorStaysInFront) {
  // RTLD_DEFAULT looks in the process's global search order, so an exported interceptor must be
  // the first __cxa_throw found there.
  void* const interceptor = dlsym(RTLD_DEFAULT, "__interceptor___cxa_throw");
  if (interceptor == nullptr) {
    GTEST_SKIP() << "no sanitizer intercepts __cxa_throw here";
  }
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "__cxa_throw"), interceptor);
  EXPECT_THROW(ThrowRuntimeError(), std::runtime_error);
  // Reached once through the interceptor's call of the next definition.
  EXPECT_EQ(g_seen.size(), 1u);
}

TEST_F(ThrowHookTest, AThrowInsideTheCppLibraryIsSeenWithItsModule) {
  std::vector<int> empty;
  // An empty vector makes at(3) throw std::out_of_range from code inside the C++ library.
  EXPECT_THROW(static_cast<void>(empty.at(3)), std::out_of_range);
  ASSERT_EQ(g_seen.size(), 1u);
  // std::vector::at throws from the library's std::__throw_out_of_range_fmt.
  const void* thrower = dlsym(RTLD_DEFAULT, "_ZSt24__throw_out_of_range_fmtPKcz");
  ASSERT_NE(thrower, nullptr);
  const uintptr_t library = ModuleOf(thrower);
  // This check makes sure the module check below can tell the library's module apart from the test
  // executable's.
  EXPECT_NE(library, ModuleOf(reinterpret_cast<const void*>(&ThrowRuntimeError)));
  CheckCppRecord(g_seen[0].record, library);
  ASSERT_NE(g_thrown_type, nullptr);
  EXPECT_EQ(*g_thrown_type, typeid(std::out_of_range));
}

TEST_F(ThrowHookTest, AHandlerContinuingExecutionDoesNotStopTheThrow) {
  // The hook ignores the handlers' answer and always forwards to the runtime's throw.
  g_answer[0] = EXCEPTION_CONTINUE_EXECUTION;
  EXPECT_THROW(ThrowRuntimeError(), std::runtime_error);
  EXPECT_EQ(g_seen.size(), 1u);
}

// A throw inside a handler is raised too, before the outer one goes on.
LONG ThrowingOnce(PEXCEPTION_POINTERS pointers) {
  Recording<1>(pointers);
  // Only on its first call, when g_seen holds only the outer throw's entry. The inner throw's own
  // call must not throw again, or the throws would never end.
  if (g_seen.size() == 1) {
    try {
      throw 7;
    } catch (int) {
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(ThrowHookTest, AThrowInsideAHandlerIsRaisedAndCaughtThere) {
  // Added at the front, so for each throw it runs before RecordingType (handler 0).
  added_.push_back(AddVectoredExceptionHandler(1, &ThrowingOnce));
  EXPECT_THROW(ThrowRuntimeError(), std::runtime_error);
  // The outer throw's first handler, the inner throw's two, then the outer throw's second.
  ASSERT_EQ(CallOrder(), (std::vector<int>{1, 1, 0, 0}));
  // Entries 1 and 2 carry the inner throw's int object; entries 0 and 3 carry the outer
  // runtime_error.
  EXPECT_EQ(g_seen[1].record.ExceptionInformation[1], g_seen[2].record.ExceptionInformation[1]);
  EXPECT_NE(g_seen[0].record.ExceptionInformation[1], g_seen[1].record.ExceptionInformation[1]);
  EXPECT_EQ(g_seen[0].record.ExceptionInformation[1], g_seen[3].record.ExceptionInformation[1]);
}

std::atomic<int> g_counted{0};
// Called from several threads at once, so the count is atomic.
LONG Counting(PEXCEPTION_POINTERS) {
  g_counted.fetch_add(1, std::memory_order_relaxed);
  return EXCEPTION_CONTINUE_SEARCH;
}
LONG Ignoring(PEXCEPTION_POINTERS) { return EXCEPTION_CONTINUE_SEARCH; }

TEST(VectoredHandlerConcurrencyTest, ThreadsThrowWhileTheListChanges) {
  constexpr int kThreads = 4;
  constexpr int kThrowsEach = 200;
  g_counted = 0;
  PVOID counting = AddVectoredExceptionHandler(0, &Counting);
  std::atomic<bool> done{false};
  // Keeps adding an entry at the front and removing it, so the list keeps being replaced while the
  // threads throw.
  std::thread changer([&done] {
    while (!done.load()) {
      PVOID handle = AddVectoredExceptionHandler(1, &Ignoring);
      RemoveVectoredExceptionHandler(handle);
    }
  });
  std::vector<std::thread> throwers;
  std::atomic<int> caught{0};
  for (int t = 0; t < kThreads; ++t) {
    throwers.emplace_back([&caught] {
      for (int i = 0; i < kThrowsEach; ++i) {
        try {
          throw std::runtime_error("thread");
        } catch (const std::runtime_error&) {
          caught.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thrower : throwers) thrower.join();
  // Set only after every thrower has finished, so the list kept changing throughout the throws.
  done = true;
  changer.join();
  // This handler is not owned by a fixture, so it is removed here. Getting 1 back shows it
  // survived every replacement of the list.
  EXPECT_EQ(RemoveVectoredExceptionHandler(counting), 1u);
  EXPECT_EQ(caught.load(), kThreads * kThrowsEach);
  // Each of the 4 × 200 = 800 throws reached the counting handler exactly once.
  EXPECT_EQ(g_counted.load(), kThreads * kThrowsEach);
}

}  // namespace um_exceptions_test
