/*
 * Tests MDLChain_GetDataBuffered over chains built from text pieces, mapped through non-paged pool
 * or only locked. Chain owns the strings and the MDLs and frees the MDLs when it goes. A table of
 * ranges is run over both kinds of chain. It checks the status, the bytes, and whether the result
 * points into one MDL or into the caller's buffer. Further tests check which MDLs get mapped and
 * with what priority, a failed mapping, an empty MDL, and refused arguments.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "km/control/mdl.h"
#include "km/mdl.h"
#include "km/status.h"
#include "support/library_extensions.h"
#include "vconn/vconn.h"
#include "vconn_test_support.h"

namespace {

using MdlChainTest = vconn_module_testing::PacketAllocatorTest;

// A chain of MDLs over pieces of text, mapped (non-paged pool) or locked but not mapped yet.
class Chain {
 public:
  // The pieces are moved in first, so each MDL describes the member's own storage. That storage
  // stays in place because the vector is never resized afterwards.
  Chain(std::vector<std::string> pieces, bool mapped) : pieces_(std::move(pieces)) {
    PMDL previous = nullptr;
    for (std::string& piece : pieces_) {
      PMDL mdl = IoAllocateMdl(piece.data(), static_cast<ULONG>(piece.size()), FALSE, FALSE, nullptr);
      if (mapped) {
        MmBuildMdlForNonPagedPool(mdl);
      } else {
        // Only the locked flag is set, so the function has to map this MDL itself. is_mapped then
        // reports whether it did.
        mdl->MdlFlags = MDL_PAGES_LOCKED;  // as a probe-and-lock leaves it
      }
      (previous != nullptr ? previous->Next : first_) = mdl;
      previous = mdl;
      mdls_.push_back(mdl);
    }
  }
  ~Chain() {
    for (PMDL mdl : mdls_) IoFreeMdl(mdl);
  }
  // A copy would free the same MDLs twice.
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  PMDL first() const { return first_; }
  bool is_mapped(size_t index) const { return (mdls_[index]->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0; }
  const char* piece(size_t index) const { return pieces_[index].data(); }

 private:
  std::vector<std::string> pieces_;
  std::vector<PMDL> mdls_;
  PMDL first_ = nullptr;
};

struct RangeCase {
  ULONG64 offset;
  ULONG64 length;
  NTSTATUS status;
  std::string bytes;  // what the range holds (or, after a failure, what was copied first)
  int in_mdl;         // the MDL the result points into, or -1 for the caller's buffer
};

// The pieces cover bytes 0–3, 4–7 and 8–9. {3, 6} spans all three MDLs and is copied. {8, 3} runs
// past byte 9: "ij" is copied, then NOT_FOUND. {0, 0} maps nothing and returns the buffer with
// success.
const RangeCase kRanges[] = {
    {1, 2, STATUS_SUCCESS, "bc", 0},           {4, 4, STATUS_SUCCESS, "efgh", 1},
    {8, 2, STATUS_SUCCESS, "ij", 2},           {2, 4, STATUS_SUCCESS, "cdef", -1},
    {3, 6, STATUS_SUCCESS, "defghi", -1},      {0, 10, STATUS_SUCCESS, "abcdefghij", -1},
    {0, 0, STATUS_SUCCESS, "", -1},            {8, 3, STATUS_NOT_FOUND, "ij", -1},
    {20, 1, STATUS_NOT_FOUND, "", -1},
};

TEST_F(MdlChainTest, EachRangeOfMappedAndUnmappedChains) {
  for (bool mapped : {true, false}) {
    for (const RangeCase& c : kRanges) {
      SCOPED_TRACE(testing::Message() << (mapped ? "mapped" : "unmapped") << " [" << c.offset << ", +" << c.length << ")");
      Chain chain({"abcd", "efgh", "ij"}, mapped);
      std::string buffer(c.length, '\0');
      PVOID data = nullptr;
      EXPECT_EQ(MDLChain_GetDataBuffered(chain.first(), c.offset, c.length, buffer.data(), &data), c.status);
      if (c.in_mdl >= 0) {
        // in_mdl × 4 is the start of that MDL, as the pieces before it hold 4 bytes each.
        EXPECT_EQ(data, chain.piece(c.in_mdl) + (c.offset - (c.in_mdl * 4)));
      } else {
        EXPECT_EQ(data, buffer.data());
      }
      EXPECT_EQ(std::string(static_cast<const char*>(data), c.bytes.size()), c.bytes);
    }
  }
}

TEST_F(MdlChainTest, OnlyTheMdlsTheRangeTouchesAreMappedAndWithTheDriversFlags) {
  Chain chain({"abcd", "efgh", "ij", "kl"}, false);
  char buffer[3];
  PVOID data = nullptr;
  // Bytes 7–9 touch MDL 1 and MDL 2. MDL 0 ends at 4, not past 7, and the walk stops before MDL 3
  // because it starts at the end, 10.
  ASSERT_EQ(MDLChain_GetDataBuffered(chain.first(), 7, 3, buffer, &data), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, 3), "hij");
  EXPECT_FALSE(chain.is_mapped(0));
  EXPECT_TRUE(chain.is_mapped(1));
  EXPECT_TRUE(chain.is_mapped(2));
  EXPECT_FALSE(chain.is_mapped(3));
  EXPECT_EQ(km::control::last_mdl_mapping_priority(), NormalPagePriority | MdlMappingFlags());
}

TEST_F(MdlChainTest, AFailedMappingIsReportedWhileMappedMdlsNeedNone) {
  // With mappings failing, the unmapped chain gets STATUS_INSUFFICIENT_RESOURCES. The mapped one
  // still succeeds because its MDLs already have a system address.
  km::control::fail_mdl_mappings(true);
  Chain unmapped({"abcd", "efgh"}, false);
  Chain mapped({"abcd", "efgh"}, true);
  char buffer[4];
  PVOID data = nullptr;
  EXPECT_EQ(MDLChain_GetDataBuffered(unmapped.first(), 2, 4, buffer, &data), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(MDLChain_GetDataBuffered(mapped.first(), 2, 4, buffer, &data), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  // Restored so that later tests can map.
  km::control::fail_mdl_mappings(false);
}

TEST_F(MdlChainTest, AnEmptyMdlInsideTheRangeIsSkipped) {
  // The empty MDL starts and ends at 2, so the check that it has bytes skips it without a mapping.
  Chain chain({"ab", "", "cd"}, false);
  char buffer[4];
  PVOID data = nullptr;
  ASSERT_EQ(MDLChain_GetDataBuffered(chain.first(), 0, 4, buffer, &data), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_FALSE(chain.is_mapped(1));
}

TEST_F(MdlChainTest, BadArgumentsAreRefusedWithoutTouchingTheChain) {
  Chain chain({"abcd", "efgh"}, false);
  char buffer[4];
  PVOID data = nullptr;
  EXPECT_EQ(MDLChain_GetDataBuffered(chain.first(), 0, 4, buffer, nullptr), STATUS_INVALID_PARAMETER);
  // 2 plus ~0 wraps around to 1, below the offset, so the call is refused before any MDL is
  // touched.
  EXPECT_EQ(MDLChain_GetDataBuffered(chain.first(), 2, ~ULONG64{0}, buffer, &data), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(chain.is_mapped(0));
  // A range in one MDL needs no buffer; one across two cannot be returned without it.
  EXPECT_EQ(MDLChain_GetDataBuffered(chain.first(), 4, 2, nullptr, &data), STATUS_SUCCESS);
  EXPECT_EQ(std::string(static_cast<const char*>(data), 2), "ef");
  // Bytes 2–5 cross from MDL 0 into MDL 1, so they must be copied, and with no buffer the call is
  // refused.
  EXPECT_EQ(MDLChain_GetDataBuffered(chain.first(), 2, 4, nullptr, &data), STATUS_INVALID_PARAMETER);
}

}  // namespace
