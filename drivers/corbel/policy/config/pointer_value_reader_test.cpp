// The pointer-value reader: a pointer value naming the value that holds a blob, and a writer that
// moves the pointer and deletes values while a read is under way.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/registry.h"
#include "base/text.h"
#include "common/objects.h"
#include "common/string_buffers.h"
#include "config_store_internal.h"
#include "config_test_support.h"
#include "km/control/pool.h"

namespace {

using config_testing::blob_value_name;
using config_testing::Bytes;
using config_testing::ConfigTest;
using config_testing::delete_value;
using config_testing::point;
using config_testing::put_blob;

// The same pointer name in both encodings: the reader is given the UTF-16 one, while the test
// helpers point and delete_value take the narrow one.
constexpr char16_t kPointer[] = u"USN-TEST";
constexpr char kPointerName[] = "USN-TEST";

// What a test does just before one of the reader's queries: the value queried and the buffer
// length (16 for the size probe of the named value, its whole answer for the data query).
std::function<void(const std::string& value, ULONG length)> before_query;

// Installed as gConfigQueryValue for every test of this suite. It runs the test's hook before
// forwarding each query to ZwQueryValueKey, so whatever the hook changes in the registry is
// already seen by that very query. The name is rebuilt from Length rather than from a terminating
// zero.
NTSTATUS scripted_query(HANDLE key, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS info_class, PVOID info,
                        ULONG length, PULONG result_length) {
  if (before_query) {
    before_query(platform::to_utf8(std::u16string(name->Buffer, name->Length / sizeof(WCHAR))), length);
  }
  return ZwQueryValueKey(key, name, info_class, info, length, result_length);
}

// The reader's size probe of a named value passes a 16-byte buffer (a 12-byte answer head plus 4
// data bytes). Its data query passes the size the probe reported, which exceeds 16 for any blob of
// more than 4 bytes: a 1000-byte blob gives 1012.
bool is_data_query(ULONG length) { return length > 16; }

// Bytes seed, seed+1, … wrapping at 256, so blobs with different seeds or sizes compare unequal.
// For example, blob_of(104, 5) starts 5, 6, 7.
Bytes blob_of(size_t size, uint8_t seed) {
  Bytes blob(size);
  for (size_t n = 0; n < size; ++n) blob[n] = static_cast<uint8_t>(seed + n);
  return blob;
}

// What one read handed out.
struct ReadResult {
  NTSTATUS status = STATUS_SUCCESS;
  Bytes blob;
  std::string name;
  // True only when the reader cleared all three outputs, which read() presets to non-null values
  // so that leaving them untouched does not count.
  bool handed_out_nothing = false;
};

class ConfigPointerValueReaderTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    gConfigQueryValue = scripted_query;
  }
  void TearDown() override {
    gConfigQueryValue = ZwQueryValueKey;
    before_query = nullptr;
    ConfigTest::TearDown();
  }

  // Builds the previous name without a terminating zero (Length equals MaximumLength), since the
  // reader compares names by length and content only.
  ReadResult read(BOOLEAN non_paged = TRUE, const std::u16string* previous = nullptr) {
    UNICODE_STRING previous_name{};
    if (previous != nullptr) {
      previous_name.Buffer = const_cast<PWSTR>(previous->c_str());
      previous_name.Length = previous_name.MaximumLength = static_cast<USHORT>(previous->size() * sizeof(WCHAR));
    }
    // The sentinels are nonzero so that handed_out_nothing can tell outputs the reader reset from
    // outputs it never wrote.
    PVOID blob = reinterpret_cast<PVOID>(1);
    ULONG64 size = 1;
    UNICODE_STRING name{1, 1, reinterpret_cast<PWSTR>(1)};
    ReadResult result;
    result.status = Config_ReadConfigValueFromRegistry(non_paged, kPointer, previous ? &previous_name : nullptr, &blob,
                                                       &size, &name);
    result.handed_out_nothing = blob == nullptr && size == 0 && name.Buffer == nullptr && name.Length == 0;
    // The blob is copied, then released here; every test's live_blobs() check of zero depends on
    // this release.
    if (blob != nullptr) {
      const auto* bytes = static_cast<const UCHAR*>(blob);
      result.blob.assign(bytes, bytes + size);
      obj_release(blob);
    }
    if (name.Buffer != nullptr) {
      result.name = platform::to_utf8(std::u16string(name.Buffer, name.Length / sizeof(WCHAR)));
      ustr_free(&name);
    }
    return result;
  }
};

// One non-paged blob object is made for the one pass, and none stays alive once read() has
// released it. The named value's name comes back alongside the data.
TEST_F(ConfigPointerValueReaderTest, ReadsTheBlobThePointerNames) {
  const Bytes blob = blob_of(1000, 7);
  put_blob(blob_value_name(1), blob);
  point(kPointerName, blob_value_name(1));
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.blob, blob);
  EXPECT_EQ(result.name, blob_value_name(1));
  EXPECT_EQ(blob_allocations(), 1u);
  EXPECT_EQ(live_blobs(), 0u) << "released by the test";
  EXPECT_TRUE(lines_at("err ").empty());
}

// A paged read allocates under the "tArp" tag and adds nothing to blob_allocations().
TEST_F(ConfigPointerValueReaderTest, ReadsIntoPagedPoolWhenAsked) {
  put_blob(blob_value_name(1), blob_of(64, 1));
  point(kPointerName, blob_value_name(1));
  EXPECT_EQ(read(FALSE).status, STATUS_SUCCESS);
  EXPECT_EQ(km::control::pool_stats(km::pool_tag("tArp")).allocations, 1u);
  EXPECT_EQ(blob_allocations(), 0u);
}

// Pointer values of every length and type that the reader must take or refuse.
struct PointerCase {
  const char* why;
  platform::RegType type;
  std::string name;   // the characters stored
  bool terminated;    // with a terminating zero
  bool value_exists;  // the named value holds a blob
  NTSTATUS status;
  std::vector<std::string> errors;
};

// 38 characters are 76 bytes without the terminating zero and 78 with it. The reader takes 76 to
// 82 data bytes.
const std::string k38 = blob_value_name(1);  // "{...}", 38 characters

// The limits traced: 41 characters unterminated are exactly 82 bytes and fit. Terminated, they are
// 84 bytes, overflow the 94-byte answer at the first query and log (USN)1. 37 characters plus one
// odd byte are 75 bytes, below the minimum. A type other than REG_SZ is refused before the length
// matters. A pointer naming a missing value ends on the second pass without an error line.
std::vector<PointerCase> pointer_cases() {
  return {
      {"a GUID name with its terminating zero (78 bytes)", platform::RegType::Sz, k38, true, true, STATUS_SUCCESS, {}},
      {"a GUID name without it (76 bytes)", platform::RegType::Sz, k38, false, true, STATUS_SUCCESS, {}},
      {"41 characters (82 bytes), the most that fits",
       platform::RegType::Sz,
       k38 + "abc",
       false,
       true,
       STATUS_SUCCESS,
       {}},
      {"75 bytes",
       platform::RegType::Sz,
       k38.substr(0, 37) + "\x01",
       false,
       false,
       STATUS_INVALID_PARAMETER,
       {"ZwQueryValueKey(USN)2 failed: 0xC000000D"}},
      {"REG_EXPAND_SZ",
       platform::RegType::ExpandSz,
       k38,
       true,
       true,
       STATUS_INVALID_PARAMETER,
       {"ZwQueryValueKey(USN)2 failed: 0xC000000D"}},
      {"REG_BINARY",
       platform::RegType::Binary,
       k38,
       true,
       true,
       STATUS_INVALID_PARAMETER,
       {"ZwQueryValueKey(USN)2 failed: 0xC000000D"}},
      {"84 bytes: longer than the answer holds",
       platform::RegType::Sz,
       k38 + "abc",
       true,
       true,
       STATUS_BUFFER_OVERFLOW,
       {"ZwQueryValueKey(USN)1 failed: 0x80000005"}},
      {"a name whose value does not exist", platform::RegType::Sz, k38, true, false, STATUS_OBJECT_NAME_NOT_FOUND, {}},
  };
}

class ConfigPointerCaseTest : public ConfigPointerValueReaderTest, public testing::WithParamInterface<size_t> {};

TEST_P(ConfigPointerCaseTest, IsTakenOrRefused) {
  const PointerCase c = pointer_cases()[GetParam()];
  SCOPED_TRACE(c.why);
  std::u16string chars = platform::to_utf16(c.name);
  // "\x01" stands for an odd last byte.
  Bytes data(reinterpret_cast<const uint8_t*>(chars.data()),
             reinterpret_cast<const uint8_t*>(chars.data() + chars.size()));
  // The marker character's UTF-16 unit is two bytes. Dropping the last one leaves an odd total,
  // here 75.
  if (!chars.empty() && chars.back() == u'\x01') data.resize(data.size() - 1);
  // The terminating zero is one WCHAR, two zero bytes.
  if (c.terminated) data.insert(data.end(), {0, 0});
  ASSERT_EQ(platform::registry().put_value(kCorbelParametersKey, kPointer, c.type, data), platform::RegStatus::Ok);
  const Bytes blob = blob_of(40, 3);
  // The blob goes under the stored name itself, so in the 41-character case the value is named k38
  // plus "abc".
  if (c.value_exists) put_blob(c.name, blob);

  const ReadResult result = read();
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(lines_at("err "), c.errors);
  if (c.status == STATUS_SUCCESS) {
    EXPECT_EQ(result.blob, blob);
    EXPECT_EQ(result.name, c.name);
  } else {
    EXPECT_TRUE(result.handed_out_nothing);
  }
  // Success and failure alike must leave no blob object alive.
  EXPECT_EQ(live_blobs(), 0u);
}

// One instance per index into the case table.
INSTANTIATE_TEST_SUITE_P(Config, ConfigPointerCaseTest, testing::Range<size_t>(0, pointer_cases().size()));

// Without the pointer value, the very first query fails and is logged with the pointer query's
// tag.
TEST_F(ConfigPointerValueReaderTest, AMissingPointerValueFailsTheFirstQuery) {
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(result.handed_out_nothing);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"ZwQueryValueKey(USN)1 failed: 0xC0000034"}));
}

// Four data bytes fit the 16-byte probe, so the probe succeeds instead of reporting a size. The
// reader refuses such data before allocating anything.
TEST_F(ConfigPointerValueReaderTest, DataThatFitsFourBytesIsNoBlob) {
  put_blob(blob_value_name(1), blob_of(4, 0));
  point(kPointerName, blob_value_name(1));
  EXPECT_EQ(read().status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"ZwQueryValueKey(*USN)1 failed: 0xC000000D"}));
  EXPECT_EQ(blob_allocations(), 0u);
}

// Opening the Parameters key fails, and its status is returned with nothing handed out.
TEST_F(ConfigPointerValueReaderTest, WithoutTheParametersKeyNothingIsRead) {
  ASSERT_EQ(platform::registry().delete_tree(kCorbelParametersKey), platform::RegStatus::Ok);
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(result.handed_out_nothing);
}

// A null value_name is accepted, so each call differs only in the one required argument that is
// null.
TEST_F(ConfigPointerValueReaderTest, NullOutputsAreRefused) {
  PVOID blob = nullptr;
  ULONG64 size = 0;
  EXPECT_EQ(Config_ReadConfigValueFromRegistry(TRUE, kPointer, nullptr, nullptr, &size, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_ReadConfigValueFromRegistry(TRUE, kPointer, nullptr, &blob, nullptr, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Config_ReadConfigValueFromRegistry(TRUE, nullptr, nullptr, &blob, &size, nullptr),
            STATUS_INVALID_PARAMETER);
}

// The previous name matches right after the pointer query, so neither the probe nor an allocation
// happens.
TEST_F(ConfigPointerValueReaderTest, AnUnchangedPointerSkipsTheRead) {
  put_blob(blob_value_name(1), blob_of(64, 1));
  point(kPointerName, blob_value_name(1));
  const std::u16string previous = platform::to_utf16(blob_value_name(1));
  const ReadResult result = read(TRUE, &previous);
  EXPECT_EQ(result.status, kConfigValueUnchanged);
  EXPECT_TRUE(result.handed_out_nothing);
  EXPECT_EQ(blob_allocations(), 0u) << "the blob is not even read";
}

// The comparison is case-sensitive, so a previous name differing only in letter case counts as a
// change and the blob is read.
TEST_F(ConfigPointerValueReaderTest, TheUnchangedTestHonoursCase) {
  put_blob(blob_value_name(1), blob_of(64, 1));
  point(kPointerName, "{ABCDEF00-0000-0000-0000-000000000001}");
  put_blob("{ABCDEF00-0000-0000-0000-000000000001}", blob_of(64, 2));
  const std::u16string previous = u"{abcdef00-0000-0000-0000-000000000001}";
  EXPECT_EQ(read(TRUE, &previous).status, STATUS_SUCCESS);
}

// Without a previous name, each read makes its own object: two reads, two allocations.
TEST_F(ConfigPointerValueReaderTest, NoPreviousNameAlwaysReads) {
  put_blob(blob_value_name(1), blob_of(64, 1));
  point(kPointerName, blob_value_name(1));
  EXPECT_EQ(read().status, STATUS_SUCCESS);
  EXPECT_EQ(read().status, STATUS_SUCCESS);
  EXPECT_EQ(blob_allocations(), 2u);
}

// ---- A writer at work during the read

// The writer's move: the new blob under the next name, the pointer moved, the old value deleted.
void move_pointer(uint32_t from, uint32_t to, const Bytes& blob) {
  put_blob(blob_value_name(to), blob);
  point(kPointerName, blob_value_name(to));
  delete_value(blob_value_name(from));
}

// Trace: the probe of value 1 succeeds and a 5012-byte object is made. The writer then moves the
// pointer, and the data query finds value 1 gone. The requeried pointer names value 2, which
// differs from the name tried, so a second pass releases the first object and reads the 3000-byte
// blob.
TEST_F(ConfigPointerValueReaderTest, AValueThatVanishesBetweenTheTwoQueriesIsFollowedToItsSuccessor) {
  put_blob(blob_value_name(1), blob_of(5000, 1));
  point(kPointerName, blob_value_name(1));
  const Bytes newer = blob_of(3000, 2);
  before_query = [&](const std::string& value, ULONG length) {
    if (value == blob_value_name(1) && is_data_query(length)) move_pointer(1, 2, newer);
  };
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.blob, newer);
  EXPECT_EQ(result.name, blob_value_name(2));
  EXPECT_EQ(blob_allocations(), 2u) << "one object for each value";
  EXPECT_EQ(live_blobs(), 0u) << "the first pass's object went before the second was made";
  EXPECT_TRUE(lines_at("err ").empty());
}

// Here value 1 vanishes at the probe, before any object exists, so only the second pass allocates.
TEST_F(ConfigPointerValueReaderTest, AValueThatVanishesBeforeItsSizeIsKnownIsFollowedToItsSuccessor) {
  put_blob(blob_value_name(1), blob_of(100, 1));
  point(kPointerName, blob_value_name(1));
  const Bytes newer = blob_of(200, 2);
  before_query = [&](const std::string& value, ULONG length) {
    if (value == blob_value_name(1) && !is_data_query(length)) move_pointer(1, 2, newer);
  };
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.blob, newer);
  EXPECT_EQ(blob_allocations(), 1u);
}

// Each data query of value n moves the pointer to n+1, until value 5 is reached. The blob handed
// out is the one written on the move from 4 to 5: 104 bytes, seed 5.
TEST_F(ConfigPointerValueReaderTest, APointerThatKeepsMovingIsFollowedUntilItSettles) {
  put_blob(blob_value_name(1), blob_of(100, 1));
  point(kPointerName, blob_value_name(1));
  uint32_t current = 1;
  before_query = [&](const std::string& value, ULONG length) {
    if (current < 5 && value == blob_value_name(current) && is_data_query(length)) {
      move_pointer(current, current + 1, blob_of(100 + current, static_cast<uint8_t>(current + 1)));
      ++current;
    }
  };
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.name, blob_value_name(5));
  EXPECT_EQ(result.blob, blob_of(104, 5));
  EXPECT_EQ(live_blobs(), 0u);
}

// After the deletion the pointer still names value 1, the name the pass before tried, so the
// reader stops with STATUS_OBJECT_NAME_NOT_FOUND and logs nothing.
TEST_F(ConfigPointerValueReaderTest, AValueThatVanishesWhileThePointerStaysFailsTheRead) {
  put_blob(blob_value_name(1), blob_of(100, 1));
  point(kPointerName, blob_value_name(1));
  before_query = [&](const std::string& value, ULONG length) {
    if (value == blob_value_name(1) && is_data_query(length)) delete_value(blob_value_name(1));
  };
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_TRUE(result.handed_out_nothing);
  EXPECT_TRUE(lines_at("err ").empty());
  EXPECT_EQ(live_blobs(), 0u);
}

// The previous name is checked on every pass, not just the first. The requeried pointer naming
// value 1 ends the read as unchanged, and the object of the first pass is released rather than
// handed out.
TEST_F(ConfigPointerValueReaderTest, APointerMovedBackToThePreviousNameIsUnchanged) {
  put_blob(blob_value_name(1), blob_of(100, 1));
  put_blob(blob_value_name(2), blob_of(100, 2));
  point(kPointerName, blob_value_name(2));
  before_query = [&](const std::string& value, ULONG length) {
    if (value == blob_value_name(2) && is_data_query(length)) {
      point(kPointerName, blob_value_name(1));
      delete_value(blob_value_name(2));
    }
  };
  const std::u16string previous = platform::to_utf16(blob_value_name(1));
  const ReadResult result = read(TRUE, &previous);
  EXPECT_EQ(result.status, kConfigValueUnchanged);
  EXPECT_TRUE(result.handed_out_nothing);
  EXPECT_EQ(live_blobs(), 0u);
}

// The requery of the pointer fails, and the failure is logged with the pointer query's tag.
TEST_F(ConfigPointerValueReaderTest, APointerThatVanishesDuringTheRetryFailsTheRead) {
  put_blob(blob_value_name(1), blob_of(100, 1));
  point(kPointerName, blob_value_name(1));
  before_query = [&](const std::string& value, ULONG length) {
    if (value == blob_value_name(1) && is_data_query(length)) {
      delete_value(blob_value_name(1));
      delete_value(kPointerName);
    }
  };
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"ZwQueryValueKey(USN)1 failed: 0xC0000034"}));
  EXPECT_EQ(live_blobs(), 0u);
}

// The buffer was sized from the probe for 100 data bytes. The value grows to 101 before the data
// query, which then overflows. The reader does not retry this and logs the failure with the data
// query's tag.
TEST_F(ConfigPointerValueReaderTest, AValueThatGrowsBetweenTheTwoQueriesFailsTheSecond) {
  put_blob(blob_value_name(1), blob_of(100, 1));
  point(kPointerName, blob_value_name(1));
  before_query = [&](const std::string& value, ULONG length) {
    if (value == blob_value_name(1) && is_data_query(length)) put_blob(blob_value_name(1), blob_of(101, 1));
  };
  const ReadResult result = read();
  EXPECT_EQ(result.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_TRUE(result.handed_out_nothing);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"ZwQueryValueKey(*USN)2 failed: 0x80000005"}));
  EXPECT_EQ(live_blobs(), 0u);
}

// ---- Through a refresh

TEST_F(ConfigPointerValueReaderTest, ARefreshWhoseValueVanishedForGoodFailsAndSaysSo) {
  // The configuration blob is published under value 1, so the refresh's reader meets the deletion
  // during its data query of that value.
  config_testing::publish(config_testing::config_blob(3), 1);
  before_query = [&](const std::string& value, ULONG length) {
    if (value == blob_value_name(1) && is_data_query(length)) delete_value(blob_value_name(1));
  };
  // The refresh returns the reader's status, names the reader in its error line, and the active
  // features stay 0.
  EXPECT_EQ(Config_Refresh(), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(lines_at("err "), (std::vector<std::string>{"Config_ReadConfigValueFromRegistry failed: 0xC0000034"}));
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 0u);
}

TEST_F(ConfigPointerValueReaderTest, ARefreshFollowsAMovedPointer) {
  config_testing::publish(config_testing::config_blob(3), 1);
  before_query = [&](const std::string& value, ULONG length) {
    // Publishing under value 2 in the middle of the read moves the pointer. The refresh follows
    // it, and the active features then reflect the newer blob.
    if (value == blob_value_name(1) && is_data_query(length))
      config_testing::publish(config_testing::config_blob(4), 2);
  };
  EXPECT_EQ(Config_Refresh(), STATUS_SUCCESS);
  EXPECT_EQ(Config_Get_Active_Features(nullptr), 4u);
}

}  // namespace
