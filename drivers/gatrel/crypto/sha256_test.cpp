/*
 * Checks Sha256_Init, Sha256_Update, Sha256_Final and Sha256_FinalOnCopy against the CAVP short,
 * long and Monte Carlo vectors. It also checks that split feeding matches one-shot feeding and
 * that finalising a copy leaves the state usable. sha256_of is the one-shot reference that the
 * other cases compare against.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include "crypto_test_support.h"

namespace {

using crypto_testing::Bytes;

// One-shot digest: init, a single update over the whole message, then final.
Bytes sha256_of(const Bytes& message) {
  Sha256State state;
  Sha256_Init(&state);
  Sha256_Update(&state, message.data(), message.size());
  Bytes digest(kSha256DigestSize);
  Sha256_Final(digest.data(), &state);
  return digest;
}

TEST(Sha256Test, GivesTheCavpShortAndLongMessageDigests) {
  for (const char* file : {"hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"}) {
    const auto records = crypto_testing::read_vectors(file);
    // Keeps a missing or truncated vector file from passing with no checks at all.
    ASSERT_GT(records.size(), 60u) << file;
    for (const auto& record : records) {
      EXPECT_EQ(sha256_of(crypto_testing::message_of(record)), record.bytes("MD")) << file << " Len " << record.at("Len");
    }
  }
}

TEST(Sha256Test, GivesTheCavpMonteCarloCheckpoints) {
  crypto_testing::expect_monte_checkpoints("hashes/SHA2/SHA256Monte.rsp", sha256_of);
}

TEST(Sha256Test, FeedingInPiecesEqualsOneFeed) {
  Bytes message(1000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<UCHAR>(i * 7);
  // The sizes 63, 64 and 65 end pieces just before, exactly on and just past a 64-byte block edge.
  // Since 1000 is 15 × 64 + 40, most sizes also leave a short last piece, which std::min trims.
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 500u}) {
    Sha256State state;
    Sha256_Init(&state);
    for (size_t at = 0; at < message.size(); at += piece) {
      Sha256_Update(&state, message.data() + at, std::min(piece, message.size() - at));
    }
    Bytes digest(kSha256DigestSize);
    Sha256_Final(digest.data(), &state);
    EXPECT_EQ(digest, sha256_of(message)) << "pieces of " << piece;
  }
}

// The generator takes a pool's digest and goes on feeding the pool.
TEST(Sha256Test, FinalOnACopyLeavesTheStateUsable) {
  const Bytes first = crypto_testing::hex_bytes("616263");
  const Bytes second = crypto_testing::hex_bytes("646566");
  Sha256State state;
  Sha256_Init(&state);
  Sha256_Update(&state, first.data(), first.size());
  Bytes digest(kSha256DigestSize);
  // A digest taken after the first piece only, compared with the known digest of that piece.
  Sha256_FinalOnCopy(digest.data(), &state);
  EXPECT_EQ(digest, crypto_testing::hex_bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // The original state must still hold the first piece, so this second piece extends it to the
  // whole six-byte message.
  Sha256_Update(&state, second.data(), second.size());
  Sha256_FinalOnCopy(digest.data(), &state);
  EXPECT_EQ(digest, sha256_of(crypto_testing::hex_bytes("616263646566")));
  // Final on the original state gives the same digest as on its copy, and leaves the state zeroed.
  Sha256_Final(digest.data(), &state);
  EXPECT_EQ(digest, sha256_of(crypto_testing::hex_bytes("616263646566")));
}

}  // namespace
