// Stored regular expressions: matches and their spans, the header check shared by the readers,
// the serialization helpers, the recursion limit, and PCRE's memory coming from Corbel's pool.

#include "policy/signatures/regex/regex_glue.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corbel/regex.h"
#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "content/compiled_patterns.h"
#include "testing/content/fuzz_samples.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using content_making::compile_pattern;

// Two pool tags are counted here: `kTpna` for PCRE's general allocations and `kTpns` for its stack
// allocator, as the later tests check through `pool_stats`.
constexpr ULONG kTpna = km::pool_tag("tpna");
constexpr ULONG kTpns = km::pool_tag("tpns");

// Writes the value in host byte order at byte `at`, with no bounds check: the caller keeps `at` +
// 2 (or + 4) within the vector.
void put_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }
void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// The size in the line is the size handed to the reader, not the vector's, so a damaged size shows
// up as given, e.g. "Invalid RE (size: 0)".
std::string invalid_line(size_t size) { return "Invalid RE (size: " + std::to_string(size) + ")"; }

class RegexGlueTest : public corbel_testing::CorbelTest {
 protected:
  size_t invalid_lines() const {
    size_t count = 0;
    // Counts lines with the prefix whatever size they carry, so any refusal shows up in the count.
    for (const std::string& line : debug_lines()) count += line.find("Invalid RE") != std::string::npos;
    return count;
  }

  // Always passes execution options 0 and turns the BOOL result into bool. A null `span` is passed
  // on as is.
  bool match(const std::vector<uint8_t>& pattern, const std::string& subject, SigMatchSpan* span = nullptr) {
    return SRE_Match_Simple(pattern.data(), pattern.size(), 0, subject.data(), static_cast<ULONG>(subject.size()),
                            span) != FALSE;
  }
};

struct MatchCase {
  const char* pattern;
  int compile_options;
  std::string subject;
  bool matches;
  // `start` and `end` are checked only when `matches` is true. The end is one past the last
  // matched byte.
  ULONG start;
  ULONG end;
};

TEST_F(RegexGlueTest, MatchesGiveTheFirstSpanAndNoMatchLogsNothing) {
  // Worked case: in "abcccde", "bcccd" covers bytes 1..5, giving start 1 and end 6. In the HOST
  // case, "HOST:" begins at 3 and "example.com" ends before "\r" at 21. The empty pattern on the
  // empty subject matches with span 0,0.
  const MatchCase cases[] = {
      {"b(c+)d", 0, "abcccde", true, 1, 6},
      {"^GET /(\\w+)", 0, "GET /index HTTP/1.1", true, 0, 10},
      {"(?i)host:\\s*(\\S+)", 0, "xx HOST:  example.com\r\n", true, 3, 21},
      {"select.+from", PCRE_CASELESS, "SELECT * FROM t", true, 0, 13},
      {"\\x00\\xff", 0, std::string("a\0\xff", 3), true, 1, 3},
      {"(a)\\1", 0, "xaay", true, 1, 3},  // a back reference: the vector of 3 is too small, PCRE allocates
      {"needle", 0, "haystack", false, 0, 0},
      {"^abc$", 0, "abcd", false, 0, 0},
      {"x", 0, "", false, 0, 0},
      {"", 0, "", true, 0, 0},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    clear_debug_lines();
    const std::vector<uint8_t> pattern = compile_pattern(c.pattern, c.compile_options);
    // Sentinel values: when there is no match, the span must be left untouched, which is checked
    // through `start` below.
    SigMatchSpan span{0xAAAA, 0xBBBB};
    EXPECT_EQ(match(pattern, c.subject, &span), c.matches);
    if (c.matches) {
      EXPECT_EQ(span.start, c.start);
      EXPECT_EQ(span.end, c.end);
    } else {
      EXPECT_EQ(span.start, 0xAAAAu);
    }
    // A plain no match writes no "Invalid RE" line. That line is kept for refused patterns.
    EXPECT_EQ(invalid_lines(), 0u);
  }
  // A null span only reports the match.
  const std::vector<uint8_t> pattern = compile_pattern("b+");
  EXPECT_TRUE(match(pattern, "abbb", nullptr));
}

TEST_F(RegexGlueTest, ExecutionOptionsAreHandedToPcre) {
  const std::vector<uint8_t> pattern = compile_pattern("^b");
  const std::string subject = "ab";
  // "^b" cannot match in "ab" since b is not at the start. With PCRE_NOTBOL, even "b" alone fails
  // because ^ is not allowed to match at the subject's start.
  EXPECT_FALSE(SRE_Match_Simple(pattern.data(), pattern.size(), 0, subject.data(), 2, nullptr));
  EXPECT_FALSE(SRE_Match_Simple(pattern.data(), pattern.size(), PCRE_NOTBOL, "b", 1, nullptr));
  EXPECT_TRUE(SRE_Match_Simple(pattern.data(), pattern.size(), 0, "b", 1, nullptr));
  // An option PCRE does not know is its error, so no match.
  EXPECT_FALSE(SRE_Match_Simple(pattern.data(), pattern.size(), 0x80000000u, "b", 1, nullptr));
}

// One damaged header, what each reader makes of it.
struct HeaderCase {
  const char* name;
  // A case may change the bytes, the size handed to the readers, or both. The changed size is what
  // every reader below receives.
  void (*damage)(std::vector<uint8_t>& pattern, size_t& given_size);
  // `SRE_Match_Simple` gives no code: it answers FALSE and logs one "Invalid RE" line instead.
  int code;  // of pcre_re_load_from and pcre_validate_and_use_inmem_serialized
};

const HeaderCase kHeaderCases[] = {
    {"sizeBelowTheHeader", [](std::vector<uint8_t>&, size_t& size) { size = kPcreHeaderSize - 1; }, -2},
    {"emptySize", [](std::vector<uint8_t>&, size_t& size) { size = 0; }, -2},
    {"badMagic", [](std::vector<uint8_t>& p, size_t&) { put_u32(p, kPcreMagicOffset, 0x45524350); }, -4},
    {"sizeFieldAboveTheSize",
     [](std::vector<uint8_t>& p, size_t& size) { put_u32(p, kPcreSizeOffset, static_cast<uint32_t>(size) + 1); }, -14},
    {"sizeCutBelowTheSizeField", [](std::vector<uint8_t>&, size_t& size) { size -= 1; }, -14},
    {"tablePointer", [](std::vector<uint8_t>& p, size_t&) { p[kPcreTablesOffset + 3] = 0x7F; }, -14},
    {"tablePointerHighByte", [](std::vector<uint8_t>& p, size_t&) { p[kPcreTablesOffset + 7] = 0xFF; }, -14},
    {"nameTablePastTheSize",
     [](std::vector<uint8_t>& p, size_t&) {
       // 0x4000 names × 4 bytes = 65536 bytes of name table, far past the size of a short compiled
       // pattern.
       put_u16(p, kPcreNameCountOffset, 0x4000);
       put_u16(p, kPcreNameEntrySizeOffset, 4);
     },
     -14},
    {"nameEntriesPastTheSize",
     [](std::vector<uint8_t>& p, size_t&) {
       // One entry of 0xFFFF bytes makes the name entries run past the pattern's size.
       put_u16(p, kPcreNameCountOffset, 1);
       put_u16(p, kPcreNameEntrySizeOffset, 0xFFFF);
     },
     -14},
    {"nameTableInTheHeader", [](std::vector<uint8_t>& p, size_t&) { put_u16(p, kPcreNameTableOffsetOffset, 8); }, -14},
    {"codeStartsAtTheSize",
     [](std::vector<uint8_t>& p, size_t&) {
       // Reads the pattern's own size field and makes that the name table offset, so the table
       // would begin exactly at the end of the pattern.
       uint32_t size = 0;
       std::memcpy(&size, p.data() + kPcreSizeOffset, 4);
       put_u16(p, kPcreNameTableOffsetOffset, static_cast<uint16_t>(size));
     },
     -14},
};

TEST_F(RegexGlueTest, DamagedHeadersAreRefusedByEveryReader) {
  for (const HeaderCase& c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    // A fresh pattern for each case, so one case's damage never carries into the next.
    std::vector<uint8_t> pattern = compile_pattern("ab(c|d)+e");
    size_t size = pattern.size();
    c.damage(pattern, size);
    clear_debug_lines();
    SigMatchSpan span{7, 7};
    EXPECT_FALSE(SRE_Match_Simple(pattern.data(), size, 0, "abcde", 5, &span));
    // Exactly one refusal line, carrying the damaged size.
    EXPECT_EQ(count_lines(invalid_line(size)), 1u);
    EXPECT_EQ(span.start, 7u);

    // A non-null sentinel: a refused load must leave the out pointer as it was.
    VOID* loaded = reinterpret_cast<VOID*>(0x1);
    EXPECT_EQ(pcre_re_load_from(static_cast<ULONG>(size), pattern.data(), &loaded), c.code);
    EXPECT_EQ(loaded, reinterpret_cast<VOID*>(0x1));
    const VOID* used = nullptr;
    EXPECT_EQ(pcre_validate_and_use_inmem_serialized(static_cast<ULONG>(size), pattern.data(), &used), c.code);
    EXPECT_EQ(used, nullptr);
    // A null out pointer still gets the header checked and gets the same code.
    EXPECT_EQ(pcre_validate_and_use_inmem_serialized(static_cast<ULONG>(size), pattern.data(), nullptr), c.code);
  }
}

TEST_F(RegexGlueTest, NullPatternsAreRefused) {
  EXPECT_FALSE(SRE_Match_Simple(nullptr, 100, 0, "a", 1, nullptr));
  // The log carries the claimed size 100 even though there is no pattern behind it.
  EXPECT_EQ(count_lines(invalid_line(100)), 1u);
  VOID* loaded = nullptr;
  const std::vector<uint8_t> pattern = compile_pattern("a");
  EXPECT_EQ(pcre_re_load_from(100, nullptr, &loaded), -2);
  // A null out pointer for load is refused with the same code as a null pattern.
  EXPECT_EQ(pcre_re_load_from(static_cast<ULONG>(pattern.size()), pattern.data(), nullptr), -2);
  EXPECT_EQ(pcre_validate_and_use_inmem_serialized(100, nullptr, nullptr), -2);
  // The serialization size of a null pattern is 0, with no other failure signal.
  EXPECT_EQ(pcre_re_get_serialization_size(nullptr), 0u);
}

TEST_F(RegexGlueTest, ValidateUsesTheBytesInPlace) {
  std::vector<uint8_t> pattern = compile_pattern("a+b");
  const size_t exact = pattern.size();
  // 16 extra bytes after the pattern: validation and matching accept a size larger than the
  // pattern.
  pattern.resize(exact + 16, 0xEE);  // a stored value may be longer than the pattern
  for (size_t size : {exact, exact + 16}) {
    const VOID* used = nullptr;
    EXPECT_EQ(pcre_validate_and_use_inmem_serialized(static_cast<ULONG>(size), pattern.data(), &used), 0);
    // Validation hands back the caller's own pointer, so nothing is copied and the bytes must
    // outlive their use.
    EXPECT_EQ(used, pattern.data());
    EXPECT_EQ(pcre_validate_and_use_inmem_serialized(static_cast<ULONG>(size), pattern.data(), nullptr), 0);
    EXPECT_TRUE(SRE_Match_Simple(pattern.data(), size, 0, "xaab", 4, nullptr));
  }
  // The serialization size comes from the pattern itself, so the 16 padding bytes are not counted.
  EXPECT_EQ(pcre_re_get_serialization_size(pattern.data()), exact);
}

TEST_F(RegexGlueTest, LoadCopiesIntoCorbelsPool) {
  const std::vector<uint8_t> pattern = compile_pattern("(foo|bar)baz");
  // A successful load adds exactly one live block under `kTpna`. `pcre_call_free` removes it, and
  // freeing null does nothing.
  const km::control::TagStats before = km::control::pool_stats(kTpna);
  VOID* loaded = nullptr;
  ASSERT_EQ(pcre_re_load_from(static_cast<ULONG>(pattern.size()), pattern.data(), &loaded), 0);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(km::control::pool_stats(kTpna).live_blocks, before.live_blocks + 1);
  EXPECT_EQ(std::memcmp(loaded, pattern.data(), pattern.size()), 0);
  EXPECT_EQ(pcre_re_get_serialization_size(loaded), pattern.size());
  SigMatchSpan span{};
  EXPECT_TRUE(SRE_Match_Simple(loaded, pattern.size(), 0, "xxbarbaz", 8, &span));
  // In "xxbarbaz", "barbaz" starts at 2 and ends at 8.
  EXPECT_EQ(span.start, 2u);
  EXPECT_EQ(span.end, 8u);
  pcre_call_free(loaded);
  pcre_call_free(nullptr);
  EXPECT_EQ(km::control::pool_stats(kTpna).live_blocks, before.live_blocks);
}

TEST_F(RegexGlueTest, LoadWithoutMemoryAnswersNoMemory) {
  const std::vector<uint8_t> pattern = compile_pattern("abc");
  // The first `kTpna` allocation fails. Load then answers the no-memory code and clears the out
  // pointer, unlike the header failures, which leave it untouched.
  km::control::fail_nth_allocation(kTpna, 1);
  VOID* loaded = reinterpret_cast<VOID*>(0x1);
  EXPECT_EQ(pcre_re_load_from(static_cast<ULONG>(pattern.size()), pattern.data(), &loaded), -6);
  EXPECT_EQ(loaded, nullptr);
  EXPECT_EQ(count_lines("mem_alloc_variable(vaPCRENonPaged failed: 0xC000009A"), 1u);
}

TEST_F(RegexGlueTest, SaveCopiesExactlyThePattern) {
  const std::vector<uint8_t> pattern = compile_pattern("[a-z]{2,5}@");
  // 0xAA padding shows that save writes the pattern's bytes and nothing after them.
  std::vector<uint8_t> buffer(pattern.size() + 32, 0xAA);
  EXPECT_EQ(pcre_re_save_to(pattern.data(), static_cast<ULONG>(buffer.size()), buffer.data()), 0);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), buffer.begin()));
  for (size_t i = pattern.size(); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xAA) << i;

  std::vector<uint8_t> exact(pattern.size());
  EXPECT_EQ(pcre_re_save_to(pattern.data(), static_cast<ULONG>(exact.size()), exact.data()), 0);
  EXPECT_EQ(exact, pattern);

  // One byte too small: save refuses with the no-memory code and writes nothing.
  std::vector<uint8_t> small(pattern.size() - 1, 0xAA);
  EXPECT_EQ(pcre_re_save_to(pattern.data(), static_cast<ULONG>(small.size()), small.data()), -6);
  EXPECT_EQ(small, std::vector<uint8_t>(pattern.size() - 1, 0xAA));

  std::vector<uint8_t> with_tables = pattern;
  // A non-zero byte in the tables field is refused by save with the same code the header cases
  // expect for the table pointer.
  with_tables[kPcreTablesOffset] = 0x10;
  EXPECT_EQ(pcre_re_save_to(with_tables.data(), static_cast<ULONG>(buffer.size()), buffer.data()), -14);
  EXPECT_EQ(pcre_re_save_to(nullptr, 100, buffer.data()), -2);
  EXPECT_EQ(pcre_re_save_to(pattern.data(), static_cast<ULONG>(buffer.size()), nullptr), -2);
}

TEST_F(RegexGlueTest, AMatchPastTheRecursionLimitIsNoMatch) {
  // `limit` comes from the glue. With a limit of 1000, for example, `shallow` has 250 'a's and
  // `deep` has 4100 before the 'c'.
  const ULONG limit = RegexGlue_RecursionLimit();
  ASSERT_GT(limit, 1u);
  const std::vector<uint8_t> pattern = compile_pattern("(a|b)*c");
  // Each repetition of the group is one more level of PCRE's recursion.
  const std::string shallow = std::string(limit / 4, 'a') + "c";
  const std::string deep = std::string(limit * 4 + 100, 'a') + "c";
  SigMatchSpan span{};
  EXPECT_TRUE(match(pattern, shallow, &span));
  EXPECT_EQ(span.end, shallow.size());
  clear_debug_lines();
  // Going past the limit is reported as no match, not as an invalid pattern.
  EXPECT_FALSE(match(pattern, deep));
  EXPECT_EQ(invalid_lines(), 0u);
  // 200000 'b's exceed the limit whatever its value.
  const std::string very_deep = std::string(200000, 'b') + "c";
  EXPECT_FALSE(match(pattern, very_deep));
}

TEST_F(RegexGlueTest, PcreMemoryComesFromTheNonPagedAllocator) {
  // The back references make PCRE allocate from `kTpna`, while its stack allocator stays unused.
  const std::vector<uint8_t> pattern = compile_pattern("(a)(b)\\2\\1");
  const km::control::TagStats before = km::control::pool_stats(kTpna);
  const km::control::TagStats stack_before = km::control::pool_stats(kTpns);
  SigMatchSpan span{};
  EXPECT_TRUE(match(pattern, "xabba", &span));
  EXPECT_EQ(span.start, 1u);
  const km::control::TagStats after = km::control::pool_stats(kTpna);
  EXPECT_GT(after.allocations, before.allocations);
  EXPECT_EQ(after.live_blocks, before.live_blocks);
  EXPECT_EQ(km::control::pool_stats(kTpns).allocations, stack_before.allocations);

  // Without that memory the match ends as no match, with the allocator's line.
  km::control::fail_nth_allocation(kTpna, 1);
  EXPECT_FALSE(match(pattern, "xabba"));
  EXPECT_EQ(count_lines("mem_alloc_variable(vaPCRENonPaged failed: 0xC000009A"), 1u);
}

TEST_F(RegexGlueTest, StackAllocatorLogsItsFailure) {
  km::control::fail_nth_allocation(kTpns, 1);
  // With the first `kTpns` allocation failing, the stack allocator returns null and logs its line.
  EXPECT_EQ(pcre_stack_malloc(64), nullptr);
  EXPECT_EQ(count_lines("mem_alloc_variable(vaPCRENonPagedStack failed: 0xC000009A"), 1u);
  void* block = pcre16_stack_malloc(64);
  ASSERT_NE(block, nullptr);
  // The next allocation succeeds. `pcre16_stack_malloc` counts under the same tag as the 8-bit
  // one.
  EXPECT_EQ(km::control::pool_stats(kTpns).live_blocks, 1u);
  pcre16_stack_free(block);
  pcre_stack_free(nullptr);
  EXPECT_EQ(km::control::pool_stats(kTpns).live_blocks, 0u);
}

using RegexGlueLifetimeTest = corbel_testing::CorbelStoppedTest;

TEST_F(RegexGlueLifetimeTest, AllocatorVariablesAreSetAtStartAndRestoredAtUnload) {
  // The pointers are captured before start so that `DllUnload` can be checked to restore each one.
  void* (*const malloc_before)(size_t) = pcre_malloc;
  void (*const free_before)(void*) = pcre_free;
  void* (*const stack_before)(size_t) = pcre_stack_malloc;
  void* (*const malloc16_before)(size_t) = pcre16_malloc;
  ASSERT_EQ(corbel_testing::start_corbel(), STATUS_SUCCESS);
  EXPECT_NE(pcre_malloc, malloc_before);
  // After start, the 16-bit allocator variables are the same functions as the 8-bit ones, and both
  // callouts are null.
  EXPECT_EQ(pcre16_malloc, pcre_malloc);
  EXPECT_EQ(pcre16_free, pcre_free);
  EXPECT_EQ(pcre16_stack_malloc, pcre_stack_malloc);
  EXPECT_EQ(pcre16_stack_free, pcre_stack_free);
  EXPECT_EQ(pcre_callout, nullptr);
  EXPECT_EQ(pcre16_callout, nullptr);
  void* block = pcre16_malloc(10);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(km::control::pool_stats(kTpna).live_blocks, 1u);
  pcre16_free(block);
  // Unload puts back every pointer captured before start.
  EXPECT_EQ(DllUnload(), STATUS_SUCCESS);
  EXPECT_EQ(pcre_malloc, malloc_before);
  EXPECT_EQ(pcre_free, free_before);
  EXPECT_EQ(pcre_stack_malloc, stack_before);
  EXPECT_EQ(pcre16_malloc, malloc16_before);
}

TEST(RegexGlueSeedTest, FuzzSeedsAreTheSamples) {
  // The seed files with each extension in each directory are compared with the samples the content
  // helpers generate.
  testing_support::expect_seeds_are_samples(REGEX_HEADER_SEED_DIR, ".pattern", "NP_UPDATE_REGEX_SEEDS",
                                            content_testing::sample_compiled_patterns());
  testing_support::expect_seeds_are_samples(REGEX_COMPILE_SEED_DIR, ".input", "NP_UPDATE_REGEX_SEEDS",
                                            content_testing::sample_regex_inputs());
}

TEST(RegexGlueSeedTest, InputsAreReadAsTheyAreMade) {
  // The options byte 0x03 reads back as PCRE_CASELESS | PCRE_MULTILINE, and the embedded zero in
  // the subject survives.
  const std::vector<uint8_t> input = content_testing::make_regex_input(0x03, "a(b)", std::string("x\0y", 3));
  const content_testing::RegexFuzzInput read = content_testing::read_regex_input(input.data(), input.size());
  EXPECT_EQ(read.compile_options, PCRE_CASELESS | PCRE_MULTILINE);
  EXPECT_EQ(read.pattern, "a(b)");
  EXPECT_EQ(read.subject, std::string_view("x\0y", 3));
  // An options byte followed only by "a" gives pattern "a" and an empty subject.
  const uint8_t bare[] = {0x00, 'a'};
  EXPECT_EQ(content_testing::read_regex_input(bare, 2).pattern, "a");
  EXPECT_TRUE(content_testing::read_regex_input(bare, 2).subject.empty());
}

}  // namespace
