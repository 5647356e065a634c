/*
 * Holds the HMAC contexts to published RFC vectors for each digest method. Also checks that an
 * over-long key matches its digest used as the key. Other tests feed copies of a keyed template,
 * in a caller's block or allocated, and expect one-shot results. The rest cover refused arguments
 * and blocks, contexts never keyed, and allocation failures at each point. They also check that
 * clean-up leaves no key bytes in the memory it releases.
 */
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>

#include "cpu_features.h"
#include "crypto_alloc.h"
#include "crypto_test_support.h"
#include "km/control/pool.h"
#include "testing/common/mem_test_support.h"

namespace {

using crypto_testing::Bytes;
using crypto_testing::hex_bytes;
using crypto_testing::hmac_of;

struct RfcCase {
  const char* name;
  const DigestMethod* method;
  const char* file;
  // The record count expected in the file, so a short read fails instead of passing on fewer
  // vectors.
  size_t vectors;
};

const RfcCase kRfcCases[] = {
    {"Md5Rfc2202", &gDigestMd5, "HMAC/rfc-2202-md5.txt", 7},
    {"Sha1GenericRfc2202", &gDigestSha1Generic, "HMAC/rfc-2202-sha1.txt", 7},
    {"Sha1UnrolledRfc2202", &gDigestSha1Unrolled, "HMAC/rfc-2202-sha1.txt", 7},
    {"Sha1Ssse3Rfc2202", &gDigestSha1Ssse3, "HMAC/rfc-2202-sha1.txt", 7},
    {"Sha256Rfc4231", &gDigestSha256, "HMAC/rfc-4231-sha256.txt", 6},
};

void PrintTo(const RfcCase& c, std::ostream* os) { *os << c.name; }

class HmacRfcTest : public mem_testing::MemUtilsTest, public ::testing::WithParamInterface<RfcCase> {
 protected:
  void SetUp() override {
    // ECX bit 9 of CPUID leaf 1 is the SSSE3 flag. The skip comes before the base SetUp, so no
    // memory checks are armed for a skipped case.
    if (GetParam().method == &gDigestSha1Ssse3 && (crypto_cpuid_leaf1_ecx() & (1u << 9)) == 0) {
      GTEST_SKIP() << "no SSSE3 here";
    }
    MemUtilsTest::SetUp();
  }
};

TEST_P(HmacRfcTest, GivesThePublishedMacs) {
  const auto records = crypto_testing::read_vectors(GetParam().file);
  ASSERT_EQ(records.size(), GetParam().vectors);
  for (const auto& record : records) {
    EXPECT_EQ(hmac_of(GetParam().method, record.bytes("Key"), crypto_testing::message_of(record)),
              record.bytes("MD"))
        << "key of " << record.at("Key").size() / 2 << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Records, HmacRfcTest, ::testing::ValuesIn(kRfcCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

using HmacTest = mem_testing::MemUtilsTest;

const Bytes kMessage = hex_bytes("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579");

TEST_F(HmacTest, AKeyLongerThanABlockEqualsItsDigestAsKey) {
  for (const DigestMethod* method : {&gDigestMd5, &gDigestSha1Unrolled, &gDigestSha256}) {
    // Every length exceeds the 64-byte block, so Hmac_Init takes the hashing branch. Key bytes
    // wrap, for example i = 100 gives 300, stored as 44.
    for (size_t length : {65u, 80u, 200u}) {
      Bytes key(length);
      for (size_t i = 0; i < length; ++i) key[i] = static_cast<UCHAR>(i * 3);
      EXPECT_EQ(hmac_of(method, key, kMessage), hmac_of(method, crypto_testing::digest_of(method, key), kMessage))
          << "digest of " << method->digest_size << " bytes, key of " << length;
    }
  }
}

// The packet digests key HMAC once and feed each message to a copy.
TEST_F(HmacTest, ATemplateCopiedIntoABlockThenFedEqualsOneShot) {
  const Bytes key = hex_bytes("0102030405060708090a0b0c0d0e0f10111213141516171819");
  for (const DigestMethod* method : {&gDigestMd5, &gDigestSha1Unrolled, &gDigestSha256}) {
    HmacContext keyed = {};
    ASSERT_NE(Hmac_Init(&keyed, key.data(), key.size(), method), nullptr);
    alignas(8) UCHAR block[400];
    for (int message = 0; message < 3; ++message) {
      // The size passed is exactly what the copy needs, so one block serves all three messages:
      // each clean-up clears it and the next copy rewrites it.
      HmacContext* copy = Hmac_CopyInto(&keyed, block, kHmacCopyOverhead + 2 * method->state_size);
      ASSERT_EQ(copy, reinterpret_cast<HmacContext*>(block));
      const Bytes data(100 + message, static_cast<UCHAR>(message));
      crypto_testing::hmac_update(copy, data);
      Bytes mac(method->digest_size);
      ASSERT_EQ(Hmac_Final(copy, mac.data(), nullptr), 1);
      EXPECT_EQ(mac, hmac_of(method, key, data));
      Hmac_Cleanup(copy);
      // An in-block copy's clean-up clears exactly copy_size bytes, which is the range compared
      // here.
      EXPECT_EQ(Bytes(block, block + kHmacCopyOverhead + 2 * method->state_size),
                Bytes(kHmacCopyOverhead + 2 * method->state_size, 0))
          << "the copy's key material stays in the caller's block";
    }
    Hmac_Cleanup(&keyed);
  }
}

TEST_F(HmacTest, ACopyOfACopyEqualsOneShot) {
  const Bytes key(20, 0x0b);
  HmacContext keyed = {};
  ASSERT_NE(Hmac_Init(&keyed, key.data(), key.size(), &gDigestSha256), nullptr);
  HmacContext* first = Hmac_CopyAlloc(&keyed);
  ASSERT_NE(first, nullptr);
  // The template is cleaned up before the copies are used, so each copy must depend on nothing it
  // was taken from.
  Hmac_Cleanup(&keyed);
  alignas(8) UCHAR block[400];
  HmacContext* second = Hmac_CopyInto(first, block, sizeof(block));
  ASSERT_NE(second, nullptr);
  // The second copy was taken from an allocated copy and outlives it.
  Hmac_Cleanup(first);
  crypto_testing::hmac_update(second, kMessage);
  Bytes mac(32);
  ASSERT_EQ(Hmac_Final(second, mac.data(), nullptr), 1);
  EXPECT_EQ(mac, hmac_of(&gDigestSha256, key, kMessage));
  Hmac_Cleanup(second);
}

struct RefusedBlockCase {
  SIZE_T offset;
  SIZE_T size_less;
  const char* why;
};

const RefusedBlockCase kRefusedBlocks[] = {
    {0, 1, "one byte short of the two states and the contexts"},
    {0, 0x7FFF, "far too small"},
    {4, 0, "not 8-byte aligned"},
};

TEST_F(HmacTest, ABlockTooSmallOrMisalignedIsRefusedAndUntouched) {
  const Bytes key(16, 0x22);
  HmacContext keyed = {};
  ASSERT_NE(Hmac_Init(&keyed, key.data(), key.size(), &gDigestSha1Unrolled), nullptr);
  const SIZE_T needed = kHmacCopyOverhead + 2 * gDigestSha1Unrolled.state_size;
  for (const RefusedBlockCase& c : kRefusedBlocks) {
    SCOPED_TRACE(c.why);
    alignas(8) UCHAR block[512];
    memset(block, 0xEE, sizeof(block));
    // Guards against unsigned underflow: 0x7FFF exceeds `needed`, so the size becomes 0 rather
    // than wrapping.
    const SIZE_T size = c.size_less > needed ? 0 : needed - c.size_less;
    EXPECT_EQ(Hmac_CopyInto(&keyed, block + c.offset, size), nullptr);
    // The whole 512-byte buffer is compared, so a refusal that wrote anything before failing would
    // show.
    EXPECT_EQ(Bytes(block, block + sizeof(block)), Bytes(sizeof(block), 0xEE));
  }
  EXPECT_EQ(Hmac_CopyInto(&keyed, nullptr, 4096), nullptr);
  Hmac_Cleanup(&keyed);
}

TEST_F(HmacTest, AContextNeverKeyedIsNeitherFinishedNorCopied) {
  HmacContext context = {};
  Bytes mac(64);
  alignas(8) UCHAR block[400];
  EXPECT_EQ(Hmac_Final(&context, mac.data(), nullptr), 0);
  EXPECT_EQ(Hmac_CopyInto(&context, block, sizeof(block)), nullptr);
  EXPECT_EQ(Hmac_CopyAlloc(&context), nullptr);
  // Clean-up of a zeroed context must return without harm.
  Hmac_Cleanup(&context);
}

TEST_F(HmacTest, BadArgumentsToInitAreRefused) {
  const Bytes key(16, 0x33);
  HmacContext context = {};
  EXPECT_EQ(Hmac_Init(&context, key.data(), key.size(), nullptr), nullptr);
  // A null key is only accepted with length 0.
  EXPECT_EQ(Hmac_Init(&context, nullptr, 5, &gDigestMd5), nullptr);
  ASSERT_NE(Hmac_Init(&context, key.data(), key.size(), &gDigestMd5), nullptr);
  alignas(8) UCHAR block[400];
  HmacContext* copy = Hmac_CopyInto(&context, block, sizeof(block));
  ASSERT_NE(copy, nullptr);
  // The copy has kHmacCopyInBlock, so Hmac_Init refuses it before touching the copy's states.
  EXPECT_EQ(Hmac_Init(copy, key.data(), key.size(), &gDigestSha256), nullptr) << "a copy's states are not its own";
  Hmac_Cleanup(copy);
  Hmac_Cleanup(&context);
}

TEST_F(HmacTest, AnEmptyKeyIsAKey) {
  // A null key of length 0 is valid and goes through the same pad path as any short key.
  EXPECT_EQ(hmac_of(&gDigestSha256, {}, {}),
            hex_bytes("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// Hmac_Init allocates the long key's digest state, then the inner and the outer state, all from
// the smallest size class.
TEST_F(HmacTest, AFailedAllocationInInitLeavesACleanContextAndNothingHeld) {
  const Bytes key(100, 0x44);
  // Failing the first, second or third allocation covers the long key's digest state, then the
  // inner state, then the outer state.
  for (uint64_t failing : {1u, 2u, 3u}) {
    SCOPED_TRACE(failing);
    HmacContext context = {};
    // The 100-byte key is longer than a block, so the first allocation is block_key's digest
    // state.
    km::control::fail_nth_allocation(km::pool_tag("tb01"), failing);
    EXPECT_EQ(Hmac_Init(&context, key.data(), key.size(), &gDigestSha256), nullptr);
    EXPECT_EQ(context.method, nullptr);
    EXPECT_EQ(context.inner.state, nullptr);
    // Each failure point must end with the states null, whatever was set up before it.
    EXPECT_EQ(context.outer.state, nullptr);
  }
}

TEST_F(HmacTest, AFailedCopyAllocationGivesNoneAndTheTemplateStays) {
  const Bytes key(16, 0x55);
  HmacContext keyed = {};
  ASSERT_NE(Hmac_Init(&keyed, key.data(), key.size(), &gDigestSha256), nullptr);
  km::control::fail_allocations(km::pool_tag("tb05"), true);  // 64 + 2 * 104 bytes
  EXPECT_EQ(Hmac_CopyAlloc(&keyed), nullptr);
  // After the failed copy the template must still give correct MACs, so Hmac_CopyAlloc left it
  // untouched.
  km::control::fail_allocations(km::pool_tag("tb05"), false);
  HmacContext* copy = Hmac_CopyAlloc(&keyed);
  ASSERT_NE(copy, nullptr);
  crypto_testing::hmac_update(copy, kMessage);
  Bytes mac(32);
  ASSERT_EQ(Hmac_Final(copy, mac.data(), nullptr), 1);
  EXPECT_EQ(mac, hmac_of(&gDigestSha256, key, kMessage));
  Hmac_Cleanup(copy);
  Hmac_Cleanup(&keyed);
}

// A copy from the library's allocator holds the absorbed key: the block handed out next after
// its clean-up must hold none of it.
TEST_F(HmacTest, AnAllocatedCopyIsClearedBeforeItIsFreed) {
  const Bytes key(16, 0x66);
  HmacContext keyed = {};
  ASSERT_NE(Hmac_Init(&keyed, key.data(), key.size(), &gDigestMd5), nullptr);
  HmacContext* copy = Hmac_CopyAlloc(&keyed);
  ASSERT_NE(copy, nullptr);
  const SIZE_T size = kHmacCopyOverhead + 2 * gDigestMd5.state_size;
  Hmac_Cleanup(copy);
  PVOID reused = crypto_state_alloc(size);
  // The test relies on the allocator reusing the freed block; if it does not, the assertion stops
  // the test rather than comparing unrelated memory.
  ASSERT_EQ(reused, static_cast<PVOID>(copy)) << "the allocator did not hand the same block out again";
  EXPECT_EQ(Bytes(static_cast<UCHAR*>(reused), static_cast<UCHAR*>(reused) + size), Bytes(size, 0));
  crypto_state_free(reused, size);
  Hmac_Cleanup(&keyed);
}

}  // namespace
