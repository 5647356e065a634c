/*
 * Tests the digest records and contexts. A parameterised suite checks MD5, the three SHA-1 records
 * and SHA-256 for their sizes, published message digests, CAVP Monte Carlo checkpoints, feeding in
 * pieces, and a freed state coming back cleared; the SSSE3 record is skipped where the processor
 * lacks SSSE3. Context tests cover keeping or replacing the state, a failed allocation and a null
 * method, and check that the SHA-1 records agree around block edges. The last test drives
 * Digest_Sha1ForProcessor's choice through the testing hook.
 */
#include "crypto/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "cpu_features.h"
#include "crypto_alloc.h"
#include "crypto_test_support.h"
#include "digest_internal.h"
#include "km/control/pool.h"
#include "testing/common/mem_test_support.h"

namespace {

using crypto_testing::Bytes;

// The same bit Digest_Sha1ForProcessor checks, so the tests know which record it should pick.
bool processor_has_ssse3() { return (crypto_cpuid_leaf1_ecx() & (1u << 9)) != 0; }

struct DigestRecordCase {
  const char* name;
  const DigestMethod* method;
  const char* message_files[2];  // files of Len/Msg/MD records
  const char* monte_file;        // or null
  // Digest length in bytes that the record must report.
  ULONG digest_size;
};

const DigestRecordCase kDigestRecords[] = {
    {"Md5", &gDigestMd5, {"hashes/MD5/rfc-1321.txt", nullptr}, nullptr, 16},
    {"Sha1Generic",
     &gDigestSha1Generic,
     {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"},
     "hashes/SHA1/SHA1Monte.rsp",
     20},
    {"Sha1Unrolled",
     &gDigestSha1Unrolled,
     {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"},
     "hashes/SHA1/SHA1Monte.rsp",
     20},
    {"Sha1Ssse3",
     &gDigestSha1Ssse3,
     {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"},
     "hashes/SHA1/SHA1Monte.rsp",
     20},
    {"Sha256",
     &gDigestSha256,
     {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"},
     "hashes/SHA2/SHA256Monte.rsp",
     32},
};

void PrintTo(const DigestRecordCase& c, std::ostream* os) { *os << c.name; }

class DigestRecordTest : public mem_testing::MemUtilsTest, public ::testing::WithParamInterface<DigestRecordCase> {
 protected:
  void SetUp() override {
    // Checked before the fixture's own SetUp, so a skipped case sets up nothing.
    if (GetParam().method == &gDigestSha1Ssse3 && !processor_has_ssse3()) {
      GTEST_SKIP() << "no SSSE3 here";
    }
    MemUtilsTest::SetUp();
  }
  const DigestMethod* method() const { return GetParam().method; }
};

TEST_P(DigestRecordTest, HasTheSizesOfItsAlgorithm) {
  EXPECT_EQ(method()->digest_size, GetParam().digest_size);
  EXPECT_EQ(method()->block_size, 64u);
}

TEST_P(DigestRecordTest, GivesThePublishedDigests) {
  for (const char* file : GetParam().message_files) {
    if (file == nullptr) continue;
    const auto records = crypto_testing::read_vectors(file);
    // At least 7 records, so a missing or short file cannot pass with no checks.
    ASSERT_GE(records.size(), 7u) << file;
    for (const auto& record : records) {
      // message_of trims Msg to Len / 8 bytes, so a record with Len 0 digests an empty message
      // even though its Msg is "00".
      EXPECT_EQ(crypto_testing::digest_of(method(), crypto_testing::message_of(record)), record.bytes("MD"))
          << file << " Len " << record.at("Len");
    }
  }
}

TEST_P(DigestRecordTest, GivesTheCavpMonteCarloCheckpoints) {
  if (GetParam().monte_file == nullptr) {
    GTEST_SKIP() << "no Monte Carlo vectors for this digest";
  }
  DigestContext context = {};
  // One context serves all 100 × 1000 digests: each Digest_Init in the lambda finds the same
  // method, keeps the state and only resets it.
  ASSERT_EQ(Digest_Init(&context, method()), 1);
  crypto_testing::expect_monte_checkpoints(GetParam().monte_file, [&](const Bytes& message) {
    Bytes digest(method()->digest_size);
    Digest_Init(&context, method());
    method()->update(context.state, message.data(), message.size());
    method()->final(digest.data(), context.state);
    return digest;
  });
  Digest_Cleanup(&context);
}

TEST_P(DigestRecordTest, FeedingInPiecesEqualsOneFeed) {
  Bytes message(1000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<UCHAR>(i * 13 + 1);
  const Bytes whole = crypto_testing::digest_of(method(), message);
  // Pieces below, at and across the 64-byte block; 999 leaves a single byte for the last call,
  // exercising each branch of digest_absorb.
  for (size_t piece : {1u, 7u, 55u, 64u, 65u, 999u}) {
    DigestContext context = {};
    ASSERT_EQ(Digest_Init(&context, method()), 1);
    for (size_t at = 0; at < message.size(); at += piece) {
      // The last piece is cut to what remains: with pieces of 7 it is 1000 − 994 = 6 bytes.
      method()->update(context.state, message.data() + at, std::min(piece, message.size() - at));
    }
    Bytes digest(method()->digest_size);
    method()->final(digest.data(), context.state);
    Digest_Cleanup(&context);
    EXPECT_EQ(digest, whole) << "pieces of " << piece;
  }
}

// A state holds key material while it serves an HMAC: once freed, the block the allocator hands
// out next must hold none of it.
TEST_P(DigestRecordTest, TheStateIsClearedBeforeItIsFreed) {
  DigestContext context = {};
  ASSERT_EQ(Digest_Init(&context, method()), 1);
  const Bytes secret(40, 0xA5);
  // Forty bytes stay pending in the state's 64-byte block, so message bytes are still in the state
  // at cleanup.
  method()->update(context.state, secret.data(), secret.size());
  const PVOID freed = context.state;
  Digest_Cleanup(&context);
  EXPECT_EQ(context.method, nullptr);
  EXPECT_EQ(context.state, nullptr);
  PVOID reused = crypto_state_alloc(method()->state_size);
  // Relies on the allocator handing out the block just freed for the same size; if it does not,
  // the test stops here.
  ASSERT_EQ(reused, freed) << "the allocator did not hand the same block out again";
  EXPECT_EQ(Bytes(static_cast<UCHAR*>(reused), static_cast<UCHAR*>(reused) + method()->state_size),
            Bytes(method()->state_size, 0));
  crypto_state_free(reused, method()->state_size);
}

INSTANTIATE_TEST_SUITE_P(Records, DigestRecordTest, ::testing::ValuesIn(kDigestRecords),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

using DigestContextTest = mem_testing::MemUtilsTest;

TEST_F(DigestContextTest, KeepsItsStateForTheSameMethodAndReplacesItForAnother) {
  DigestContext context = {};
  ASSERT_EQ(Digest_Init(&context, &gDigestSha1Unrolled), 1);
  // Same method again: Digest_Init only reinitialises, so the state pointer stays.
  const PVOID first = context.state;
  ASSERT_EQ(Digest_Init(&context, &gDigestSha1Unrolled), 1);
  EXPECT_EQ(context.state, first);
  ASSERT_EQ(Digest_Init(&context, &gDigestSha256), 1);
  EXPECT_EQ(context.method, &gDigestSha256);
  Bytes digest(32);
  // Nothing was fed after the switch, so this is the SHA-256 of the empty message.
  gDigestSha256.final(digest.data(), context.state);
  EXPECT_EQ(digest, crypto_testing::hex_bytes("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  Digest_Cleanup(&context);
}

TEST_F(DigestContextTest, AFailedAllocationLeavesACleanContextAndNothingHeld) {
  DigestContext context = {};
  ASSERT_EQ(Digest_Init(&context, &gDigestMd5), 1);
  km::control::fail_nth_allocation(km::pool_tag("tb01"), 1);  // the states fit the smallest size class
  EXPECT_EQ(Digest_Init(&context, &gDigestSha256), 0);
  EXPECT_EQ(context.method, nullptr);
  EXPECT_EQ(context.state, nullptr);
  Digest_Cleanup(&context);
  EXPECT_EQ(Digest_Init(&context, &gDigestSha256), 1);
  Digest_Cleanup(&context);
}

TEST_F(DigestContextTest, ANullMethodFailsAndACleanContextCleansUpToNothing) {
  DigestContext context = {};
  EXPECT_EQ(Digest_Init(&context, nullptr), 0);
  // Cleaning a context that holds nothing must leave it empty.
  Digest_Cleanup(&context);
  EXPECT_EQ(context.method, nullptr);
}

// Lengths around the block edges: 55 is the longest tail that leaves room for the length in its
// own block, 56 the shortest that needs another.
TEST_F(DigestContextTest, TheThreeSha1RecordsAgreeAroundTheBlockEdges) {
  std::vector<const DigestMethod*> records = {&gDigestSha1Generic, &gDigestSha1Unrolled};
  if (processor_has_ssse3()) records.push_back(&gDigestSha1Ssse3);
  // Besides 55 and 56, lengths 63 to 65 and 119 to 128 cross the edges of one and of two blocks.
  for (size_t length : {0u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    Bytes message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<UCHAR>(0xFF - i);
    // The generic record is the reference each of the others must match.
    const Bytes expected = crypto_testing::digest_of(&gDigestSha1Generic, message);
    for (const DigestMethod* record : records) {
      EXPECT_EQ(crypto_testing::digest_of(record, message), expected) << "length " << length;
    }
  }
}

class Sha1ChoiceTest : public ::testing::Test {
 protected:
  // Resets the switch so later tests see the processor's choice.
  void TearDown() override { digest_sha1_force_plain_for_testing(false); }
};

TEST_F(Sha1ChoiceTest, FollowsSsse3AndTheSwitchForcesThePlainRecordBothWays) {
  digest_sha1_force_plain_for_testing(false);
  const DigestMethod* by_processor = processor_has_ssse3() ? &gDigestSha1Ssse3 : &gDigestSha1Unrolled;
  EXPECT_EQ(Digest_Sha1ForProcessor(), by_processor);
  // The hook returns the previous setting, false after the reset above, and drops the cached
  // choice.
  EXPECT_FALSE(digest_sha1_force_plain_for_testing(true));
  EXPECT_EQ(Digest_Sha1ForProcessor(), &gDigestSha1Unrolled);
  // The second call returns the choice now cached.
  EXPECT_EQ(Digest_Sha1ForProcessor(), &gDigestSha1Unrolled);
  EXPECT_TRUE(digest_sha1_force_plain_for_testing(false));
  EXPECT_EQ(Digest_Sha1ForProcessor(), by_processor);
}

}  // namespace
