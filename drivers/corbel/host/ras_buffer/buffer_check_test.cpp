/*
 * Drives RasBuffer_Check and RasBuffer_Size with buffers made by BufferBuilder. Sound buffers of
 * varied layout must pass and report their built length. Each fault the testing helpers inject
 * must give its own verdict in two layouts. Short, null and wrapping inputs must come back
 * truncated. The fault table is tied to all_faults(), so a fault added without a case fails, and
 * the last test ties the fuzz target's seed files to the builder's samples.
 */
#include "ras_buffer/buffer_check.h"

#include <gtest/gtest.h>

#include "records/ras_buffers.h"
#include "testing/records/faults.h"
#include "testing/support/fuzz_seeds.h"

namespace {

using ras_records::BufferBuilder;
using ras_records::Bytes;
using ras_records::numbered_guid;
using ras_testing::all_faults;
using ras_testing::BufferFault;

// The vector's length is the readable size, so the check sees exactly the built bytes.
RasBufferVerdict check(const Bytes& buffer) { return RasBuffer_Check(buffer.data(), buffer.size()); }

BufferBuilder two_entries() {
  return BufferBuilder()
      .entry(numbered_guid(1), u"Office VPN", u"vpn.example.org")
      .entry(numbered_guid(2), u"Dial-up", u"555");
}

TEST(RasBufferCheck, SoundBuffersOfEveryShapePass) {
  struct Case {
    const char* what;
    Bytes buffer;
  };
  const Case cases[] = {
      {"no entries", BufferBuilder().build()},
      {"two entries", two_entries().build()},
      {"texts without a NUL, an empty string", BufferBuilder().entry(numbered_guid(1), u"n", u"", false).build()},
      {"texts of 0 and 1 bytes", BufferBuilder().entry_bytes(numbered_guid(1), {}, {0x41}).build()},
      {"entries at odd offsets, the index after them, strings before names",
       two_entries().gap(3).index_last().string_first().build()},
      {"an entry of its fixed part alone", BufferBuilder().entry_bytes(numbered_guid(1), {}, {}).build()},
      {"data size 0 with a count: the header alone", two_entries().no_data().build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.buffer), RAS_BUFFER_SOUND);
    // The size read from the header must equal the built length, also when the count is nonzero
    // and only the header was built.
    EXPECT_EQ(RasBuffer_Size(c.buffer.data()), c.buffer.size());
  }
}

TEST(RasBufferCheck, EachFaultOfTheBuilderIsRefusedForWhatItBreaks) {
  struct Case {
    BufferFault fault;
    RasBufferVerdict verdict;
  };
  const Case cases[] = {
      {BufferFault::IndexBeyondEnd, RAS_BUFFER_INDEX_OUTSIDE},
      {BufferFault::IndexCountWraps, RAS_BUFFER_INDEX_OUTSIDE},
      {BufferFault::EntryBeyondEnd, RAS_BUFFER_ENTRY_OUTSIDE},
      {BufferFault::EntryOffsetWraps, RAS_BUFFER_ENTRY_OUTSIDE},
      {BufferFault::EntryTooShort, RAS_BUFFER_ENTRY_TOO_SHORT},
      {BufferFault::NameBeyondEntry, RAS_BUFFER_TEXT_OUTSIDE},
      {BufferFault::StringOffsetWraps, RAS_BUFFER_TEXT_OUTSIDE},
  };
  // Without this guard, a fault added to the helpers would go untested here.
  ASSERT_EQ(std::size(cases), all_faults().size()) << "every fault has its case";
  for (const Case& c : cases) {
    // Each fault is tried on the plain layout and again with a 1-byte gap, the index after the
    // entries and strings before names, so no verdict depends on layout.
    for (const BufferBuilder& builder : {two_entries(), two_entries().gap(1).index_last().string_first()}) {
      SCOPED_TRACE(static_cast<int>(c.fault));
      const RasBufferVerdict verdict = check(ras_testing::broken(builder, c.fault));
      EXPECT_EQ(verdict, c.verdict) << RasBuffer_VerdictText(verdict);
    }
  }
}

// The text area is the entry's own: a name that runs into the next entry, though inside the data,
// is outside.
TEST(RasBufferCheck, ATextReachingIntoTheNextEntryIsOutside) {
  Bytes buffer = two_entries().build();
  // In the plain layout the first entry follows the header and its two index items.
  const size_t first_entry = sizeof(RASConnectionsHeader) + 2 * sizeof(RASConnectionsIndexItem);
  // Adding 2 to the low byte of the little-endian string length adds one character, running past
  // the first entry's text area while staying inside the data.
  buffer[first_entry + offsetof(RASConnectionEntry, string_length)] += 2;
  EXPECT_EQ(check(buffer), RAS_BUFFER_TEXT_OUTSIDE);
}

TEST(RasBufferCheck, FewerBytesThanTheHeaderAndItsDataAreTruncated) {
  const Bytes buffer = two_entries().build();
  // The three cases are one byte short of header plus data, one byte short of the header alone,
  // and a null buffer with any size.
  EXPECT_EQ(RasBuffer_Check(buffer.data(), buffer.size() - 1), RAS_BUFFER_TRUNCATED);
  EXPECT_EQ(RasBuffer_Check(buffer.data(), sizeof(RASConnectionsHeader) - 1), RAS_BUFFER_TRUNCATED);
  EXPECT_EQ(RasBuffer_Check(nullptr, 4096), RAS_BUFFER_TRUNCATED);
  // A data size near 2^32 is summed whole: in 32 bits the buffer's size would wrap to 15 bytes.
  Bytes wrapping(sizeof(RASConnectionsHeader));
  wrapping[0] = wrapping[1] = wrapping[2] = wrapping[3] = 0xFF;
  // Writing four 0xFF bytes here is what makes RasBuffer_Size return 0xFFFFFFFF + 16.
  EXPECT_EQ(RasBuffer_Size(wrapping.data()), 0x10000000FULL);
  // The 16 readable bytes fall far short of the summed size, so the check refuses without reading
  // past the header.
  EXPECT_EQ(check(wrapping), RAS_BUFFER_TRUNCATED);
}

// The fuzz target's seeds are the builder's samples. With NP_UPDATE_RAS_BUFFER_SEEDS=1 in the
// environment the test writes them instead.
TEST(RasBufferBuilder, TheFuzzSeedsAreTheSampleBuffers) {
  // The files with the .buffer suffix in the seed directory must match sample_buffers(), or are
  // rewritten when the variable is set.
  testing_support::expect_seeds_are_samples(RAS_BUFFER_SEED_DIR, ".buffer", "NP_UPDATE_RAS_BUFFER_SEEDS",
                                            ras_testing::sample_buffers());
}

}  // namespace
