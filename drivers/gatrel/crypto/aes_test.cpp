/*
 * Checks the AES block functions against published known answers: the three FIPS-197 Appendix C
 * examples and the CAVP ECB response files for each key size. Each case goes through expect_block,
 * which expands an encryption and a decryption schedule from the key, checks the round count both
 * setups return, and runs the block both into another buffer and in place. A last test checks that
 * a handful of other key sizes make both key setups answer zero rounds and write zero into the
 * schedule.
 */
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto_test_support.h"

namespace {

using crypto_testing::Bytes;
using crypto_testing::hex_bytes;

// One known-answer block: hex key, plaintext and ciphertext, the round count both key setups must
// return, and a label for the failure trace.
struct BlockCase {
  const char* key;
  const char* plaintext;
  const char* ciphertext;
  ULONG rounds;
  const char* why;
};

const BlockCase kFips197AppendixC[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a", 10,
     "C.1, AES-128"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191", 12, "C.2, AES-192"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089", 14, "C.3, AES-256"},
};

// Encrypts and decrypts one block both into another buffer and in place.
void expect_block(const Bytes& key, const Bytes& plaintext, const Bytes& ciphertext, ULONG rounds) {
  // The key size in bits comes from the decoded key's length, so a 24-byte key asks for 192 bits
  // and must give 12 rounds.
  const ULONG bits = static_cast<ULONG>(key.size() * 8);
  AesKey encrypt_key;
  AesKey decrypt_key;
  ASSERT_EQ(Aes_SetEncryptKey(key.data(), bits, &encrypt_key), rounds);
  ASSERT_EQ(Aes_SetDecryptKey(key.data(), bits, &decrypt_key), rounds);
  Bytes out(kAesBlockSize);
  Aes_EncryptBlock(&encrypt_key, plaintext.data(), out.data());
  EXPECT_EQ(out, ciphertext);
  Aes_DecryptBlock(&decrypt_key, ciphertext.data(), out.data());
  EXPECT_EQ(out, plaintext);
  // The in-place pass gives the same buffer as input and output, and must still give the known
  // answer both ways.
  Bytes in_place = plaintext;
  Aes_EncryptBlock(&encrypt_key, in_place.data(), in_place.data());
  EXPECT_EQ(in_place, ciphertext);
  Aes_DecryptBlock(&decrypt_key, in_place.data(), in_place.data());
  EXPECT_EQ(in_place, plaintext);
}

TEST(AesTest, GivesTheFips197AppendixCExamples) {
  for (const BlockCase& c : kFips197AppendixC) {
    SCOPED_TRACE(c.why);
    expect_block(hex_bytes(c.key), hex_bytes(c.plaintext), hex_bytes(c.ciphertext), c.rounds);
  }
}

// The CAVP known answers: every S-box entry (GFSbox, KeySbox) and every bit of key and of text
// (VarKey, VarTxt), for each key size.
TEST(AesTest, GivesTheCavpEcbKnownAnswers) {
  for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt"}) {
    for (const char* bits : {"128", "192", "256"}) {
      const std::string file = std::string("ciphers/AES/ECB/ECB") + kind + bits + ".rsp";
      const auto records = crypto_testing::read_vectors(file);
      ASSERT_FALSE(records.empty()) << file;
      // Rounds follow the key size: 128 / 32 + 6 = 10, 192 / 32 + 6 = 12, 256 / 32 + 6 = 14, the
      // same counts the Appendix C cases list.
      const ULONG rounds = std::stoul(bits) / 32 + 6;
      for (const auto& record : records) {
        // The trace names the file, the section and the record's COUNT, since COUNT alone repeats
        // across sections.
        SCOPED_TRACE(file + " " + record.section + " " + record.at("COUNT"));
        expect_block(record.bytes("KEY"), record.bytes("PLAINTEXT"), record.bytes("CIPHERTEXT"), rounds);
      }
    }
  }
}

TEST(AesTest, AKeyOfAnotherSizeAnswersNoRounds) {
  const Bytes key(32, 0x11);
  for (ULONG bits : {0u, 64u, 127u, 129u, 255u, 512u}) {
    AesKey schedule;
    // Rounds start at 99 so the check below shows the setup itself wrote 0 into the schedule
    // rather than leaving the field alone.
    schedule.rounds = 99;
    EXPECT_EQ(Aes_SetEncryptKey(key.data(), bits, &schedule), 0u) << bits;
    EXPECT_EQ(schedule.rounds, 0u);
    schedule.rounds = 99;
    EXPECT_EQ(Aes_SetDecryptKey(key.data(), bits, &schedule), 0u) << bits;
    EXPECT_EQ(schedule.rounds, 0u);
  }
}

}  // namespace
